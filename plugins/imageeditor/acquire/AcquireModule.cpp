#include "AcquireModule.h"

#include <cstring>

#include "devlib/LineConversions.h"
#include "devlib/Registers.h"
#include "legacy/COrx2Card.h"
#include "pihost/PluginUtilities.h"
#include "ryx/win32.h"

using namespace imagehost;

namespace acquire {
namespace {

constexpr uint32_t kCaptureMs = 100;
constexpr uint32_t kSettleMs = 60;
constexpr uint32_t kRestoreSettleMs = 30;
constexpr int32_t kComponentLineBytes = 7680;  // 3840 components: a line of up to 1920 pixels
constexpr uint16_t kAnyDeviceType = 15;

struct LineLayout {
  uint32_t pixels;
  uint32_t words;  // packed 10-bit words per frame line
};

// The frame sizes the module knows; others have no document size.
bool LayoutFor(uint32_t frameLines, LineLayout* layout) {
  switch (frameLines) {
    case 486:
    case 576: *layout = {720, 480}; return true;
    case 720: *layout = {1280, 864}; return true;
    case 1080: *layout = {1920, 1280}; return true;
    default: return false;
  }
}

void Fail(ImportGlobals* g, unsigned message) {
  ShowErrorString(message);
  g->result = kErrorAlreadyShown;
}

// 0 when the card may be used, else the string that says why not. A board this generation of the classes has
// no memory layout for is left as it is: no frame of it could be read.
unsigned WhyUnusable(const legacy::COrx2Card& card) {
  if (!card.IsOpen()) return kStringNoBoard;
  return card.IsSupportedModel() ? 0 : kStringUnsupportedModel;
}

// Rows to the host: the record's transfer fields, then advanceState.
HostError SendRowsToHost(ImportGlobals* g, void* buffer, int16_t row, int16_t columns, int16_t hiPlane,
                         int16_t colBytes, int32_t rowBytes) {
  AcquireRecord* r = g->hostRecord;
  if (!pihost::RequireAdvanceStateSuite(r->advanceState)) return kUserCancelled;
  r->data = buffer;
  r->theRect = {row, 0, static_cast<int16_t>(row + 1), columns};
  r->loPlane = 0;
  r->hiPlane = hiPlane;
  r->colBytes = colBytes;
  r->rowBytes = rowBytes;
  r->planeBytes = 1;
  r->rowsAccepted = 0;
  const HostError e = r->advanceState();
  r->data = nullptr;
  return e;
}

void EndImage(ImportGlobals* g) {
  g->hostRecord->data = nullptr;
  g->hostRecord->theRect = {0, 0, 0, 0};
}

// Host buffers for one delivery, released whatever happens.
struct DeliveryBuffers {
  const BufferProcs* procs;
  BufferID ids[3] = {};
  uint8_t* lines[3] = {};
  explicit DeliveryBuffers(const BufferProcs* p) : procs(p) {}
  ~DeliveryBuffers() {
    for (BufferID id : ids) pihost::BufferRelease(procs, id);
  }
  HostError Allocate(int index, int32_t size) {
    if (HostError e = pihost::BufferNew(procs, size, &ids[index])) return e;
    lines[index] = static_cast<uint8_t*>(pihost::BufferAccess(procs, ids[index]));
    if (!lines[index]) return kOutOfMemory;
    std::memset(lines[index], 0, static_cast<size_t>(size));
    return kNoError;
  }
};

// Sources 0 and 1: packed 10-bit 4:2:2 lines to R, G, B rows.
void DeliverVideoFrame(ImportGlobals* g, const uint8_t* frame) {
  LineLayout l;
  if (!LayoutFor(g->frameLines, &l)) return Fail(g, kStringUnsupportedFormat);
  DeliveryBuffers b(g->hostRecord->bufferProcs);
  for (auto [index, size] : {std::pair{0, int32_t(l.words * 4)}, {1, kComponentLineBytes}, {2, int32_t(l.pixels * 3)}}) {
    if (HostError e = b.Allocate(index, size)) {
      g->result = e;
      return;
    }
  }
  auto* raw = reinterpret_cast<uint32_t*>(b.lines[0]);
  auto* components = reinterpret_cast<uint16_t*>(b.lines[1]);
  uint8_t* rgb = b.lines[2];
  const size_t lineBytes = l.words * 4;
  auto convert = [&](uint32_t line) {
    std::memcpy(raw, frame + line * lineBytes, lineBytes);
    Unpack10BitYCbCrLine(raw, components, l.pixels);
    YCbCr422LineToRGB(components, rgb, l.pixels);
  };
  const auto columns = static_cast<int16_t>(l.pixels);
  for (uint32_t i = 0; i < g->frameLines; i += 2) {
    convert(i);
    HostError e = SendRowsToHost(g, rgb, static_cast<int16_t>(i), columns, 2, 3, static_cast<int32_t>(l.pixels * 3));
    if (e == kNoError && i + 1 < g->frameLines) {
      if (g->acquisitionMode == kModeFrame) convert(i + 1);  // field mode sends line i again
      e = SendRowsToHost(g, rgb, static_cast<int16_t>(i + 1), columns, 2, 3, static_cast<int32_t>(l.pixels * 3));
    }
    if (e != kNoError) {
      g->result = e;
      return;
    }
  }
  EndImage(g);
}

// Source 2: channel 1 holds 32-bit B, G, R, key pixels; the host gets planes R, G, B and the key, four bytes a
// column.
void DeliverKeyedFrame(ImportGlobals* g, const uint8_t* frame) {
  LineLayout l;
  if (!LayoutFor(g->frameLines, &l)) return Fail(g, kStringUnsupportedFormat);
  DeliveryBuffers b(g->hostRecord->bufferProcs);
  if (HostError e = b.Allocate(0, static_cast<int32_t>(l.pixels * 4))) {
    g->result = e;
    return;
  }
  uint8_t* line = b.lines[0];
  const size_t lineBytes = l.pixels * 4;
  auto copy = [&](uint32_t n) {
    const uint8_t* src = frame + n * lineBytes;
    for (uint32_t x = 0; x < l.pixels; ++x) {
      line[4 * x + 0] = src[4 * x + 2];
      line[4 * x + 1] = src[4 * x + 1];
      line[4 * x + 2] = src[4 * x + 0];
      line[4 * x + 3] = src[4 * x + 3];
    }
  };
  const auto columns = static_cast<int16_t>(l.pixels);
  const auto rowBytes = static_cast<int32_t>(lineBytes);
  for (uint32_t i = 0; i < g->frameLines; i += 2) {
    copy(i);
    HostError e = SendRowsToHost(g, line, static_cast<int16_t>(i), columns, 3, 4, rowBytes);
    if (e == kNoError && i + 1 < g->frameLines) {
      if (g->acquisitionMode == kModeFrame) copy(i + 1);
      e = SendRowsToHost(g, line, static_cast<int16_t>(i + 1), columns, 3, 4, rowBytes);
    }
    if (e != kNoError) {
      g->result = e;
      return;
    }
  }
  EndImage(g);
}

// ---- selectors

void AcquireAbout(const AboutRecord* about) { pihost::ShowAboutMessage(about, kStringAbout); }

void AcquirePrepare(ImportGlobals* g) {
  AcquireRecord* r = g->hostRecord;
  r->maxData = 0;
  if (!pihost::RequireBufferSuite(r->bufferProcs)) {
    g->result = kUserCancelled;
    return;
  }
  r->wantFinalize = 1;
  ResetImportGlobals(g);
  ReadImportList(g);
  g->boardCount = legacy::CountBoards();
  g->board = 0;
  // Board 0 may be a model this generation does not know while the board the user wants is another: that is
  // told only when such a board is chosen (start), and board 0 is left alone meanwhile.
  if (unsigned why = SetUpCaptureRouting(g); why == kStringNoBoard) Fail(g, why);
}

void AcquireStart(ImportGlobals* g) {
  AcquireRecord* r = g->hostRecord;
  if (!pihost::RequireBufferSuite(r->bufferProcs)) {
    g->result = kUserCancelled;
    return;
  }
  g->imported = 0;
  r->acquireAgain = 0;
  ResetImportGlobals(g);
  if (!ReadNextImportEntry(g) && !g->showDialog) {
    // The host asked again for an entry the recorded list counted but did not hold: the replay is over.
    g->result = kUserCancelled;
    return;
  }
  if (g->showDialog) {
    if (!ShowImportDialog(g)) {
      g->showDialog = 0;
      CloseImportListReader(g);
      g->result = kOutOfMemory;
      return;
    }
    if (!RunImportDialog(g)) {
      g->showDialog = 0;
      CloseImportDialog(g);
      CloseImportListReader(g);
      g->result = kUserCancelled;
      return;
    }
    g->imported = 1;
    if (!r->canFinalize) {
      g->showDialog = 0;
      CloseImportDialog(g);
      CloseImportListReader(g);
    }
  }
  legacy::COrx2Card card(g->board, false, kAnyDeviceType);
  uint32_t lines = 0;
  LineLayout l;
  if (unsigned why = WhyUnusable(card)) return Fail(g, why);
  if (!card.GetActiveFrameHeight(&lines) || !LayoutFor(lines, &l)) return Fail(g, kStringUnsupportedFormat);
  g->frameLines = lines;
  r->imageSize.rows = static_cast<int16_t>(lines);
  r->imageSize.columns = static_cast<int16_t>(l.pixels);
  r->imageMode = kImageModeRGB;
  r->depth = 8;
  r->planes = g->captureSource == kSourceKeyed ? 4 : 3;
  r->imageHRes = r->imageVRes = pihost::RatioToFixed(72, 1);
  r->data = nullptr;
}

void AcquireContinue(ImportGlobals* g) {
  legacy::COrx2Card card(g->board, false, kAnyDeviceType);
  if (unsigned why = WhyUnusable(card)) return Fail(g, why);
  uint32_t r9 = 0, r10 = 0, r11 = 0, o1 = 0, o2 = 0, p1 = 0, p2 = 0;
  card.ReadVidProcControl(&r9);
  card.ReadVidProcXptControl(&r10);
  card.ReadMixerCoeficient(&r11);
  card.GetOutputFrame(1, &o1);
  card.GetOutputFrame(2, &o2);
  card.GetPCIAccessFrame(1, &p1);
  card.GetPCIAccessFrame(2, &p2);

  legacy::Channel channel = 1;
  switch (g->captureSource) {
    case kSourceInput1:
      card.SetReferenceSource(kReferenceInput1);
      card.SetCh1KeyCapture(0);
      card.SetFrameBufferFormat(1, kFbf10BitYCbCr);
      card.SetInputFrame(1, o1);
      card.SetPCIAccessFrame(1, o1, true);
      card.SetChannelMode(1, kChannelModeCapture);
      card.Sleep(kCaptureMs);
      card.SetChannelMode(1, kChannelModeDisplay);
      card.Sleep(kSettleMs);
      card.WriteVidProcXptControl(r10 & ~0xFu);
      break;
    case kSourceInput2:
      card.SetReferenceSource(kReferenceInput2);
      card.SetCh1KeyCapture(0);
      // The frame is read as packed 10-bit lines, so the channel must hold them.
      card.SetFrameBufferFormat(2, kFbf10BitYCbCr);
      card.SetPCIAccessFrame(2, o2, true);
      card.SetInputFrame(2, o2);
      card.SetChannelMode(2, kChannelModeCapture);
      card.Sleep(kCaptureMs);
      card.SetChannelMode(2, kChannelModeDisplay);
      card.Sleep(kSettleMs);
      card.WriteVidProcXptControl((r10 & ~0xF0u) | 0x10);
      channel = 2;
      break;
    default: {
      // Both channels' frames number the board's one set of stores: where the two show the same store,
      // input 2 goes into the store after channel 1's rather than over channel 1's picture. The key itself
      // reaches channel 1's pixels through its key capture.
      const uint32_t count = card.Memory().frame_count;
      const uint32_t keyStore = o2 != o1 || count < 2 ? o2 : (o1 + 1) % count;
      card.SetReferenceSource(kReferenceInput1);
      card.SetPCIAccessFrame(1, o1, true);
      card.SetInputFrame(1, o1);
      card.SetPCIAccessFrame(2, keyStore, true);
      card.SetInputFrame(2, keyStore);
      card.SetCh1KeyCapture(1);
      card.SetFrameBufferFormat(1, kFbf8BitBGRA);
      card.SetChannelMode(1, kChannelModeCapture);
      card.SetChannelMode(2, kChannelModeCapture);
      card.Sleep(kCaptureMs);
      card.SetChannelMode(1, kChannelModeDisplay);
      card.SetChannelMode(2, kChannelModeDisplay);
      card.Sleep(kSettleMs);
      card.WriteVidProcXptControl((r10 & ~0xFFu) | 0x10);
      break;
    }
  }

  uint8_t* frame = nullptr;
  LineLayout l{};
  const uint64_t frameBytes = LayoutFor(g->frameLines, &l)
                                  ? uint64_t{g->frameLines} * (g->captureSource == kSourceKeyed ? l.pixels : l.words) * 4
                                  : 0;
  if (!card.GetPCIAccessFrameAddress(channel, &frame)) {
    Fail(g, kStringNoBoard);
  } else if (frameBytes == 0 || frameBytes > card.Memory().frame_size) {
    // A frame larger than the board's frame stores (an HD standard set on an SD board): nothing is read past
    // the frame.
    Fail(g, kStringUnsupportedFormat);
  } else if (g->captureSource == kSourceKeyed) {
    DeliverKeyedFrame(g, frame);
  } else {
    DeliverVideoFrame(g, frame);
  }

  card.SetPCIAccessFrame(1, p1, true);
  card.SetPCIAccessFrame(2, p2, true);
  card.WriteVidProcControl(r9);
  card.WriteVidProcXptControl(r10);
  card.WriteMixerCoeficient(r11);
}

void AcquireFinish(ImportGlobals* g) {
  AcquireRecord* r = g->hostRecord;
  r->acquireAgain = g->imported;
  RecordImportEntry(g);
  if (!r->canFinalize) {
    WriteImportList(g);
    // No finalize will come to put the board back once the run is over.
    if (!r->acquireAgain) RestoreCaptureRouting(g);
  }
}

void AcquireFinalize(ImportGlobals* g) {
  g->showDialog = 0;
  CloseImportDialog(g);
  WriteImportList(g);
  RestoreCaptureRouting(g);
}

}  // namespace

void InitImportGlobals(ImportGlobals* g) {
  *g = ImportGlobals{};
  g->firstUse = 1;
  g->showDialog = 1;
}

void ResetImportGlobals(ImportGlobals* g) {
  if (!g->firstUse) return;
  g->dialog = nullptr;
  g->importCount = 0;
  g->aspectConversion = 0;
  g->acquisitionMode = kModeFrame;
  g->captureSource = kSourceInput1;
  g->board = 0;
  g->imported = 0;
  g->pendingEntries = 0;
  g->listReader = nullptr;
  for (Handle& h : g->importList) h = nullptr;
  g->firstUse = 0;
}

void ShowErrorString(unsigned id) {
  char text[257] = {};
  char caption[129] = {};
  pihost::LoadModuleString(id, text, sizeof text);
  pihost::LoadModuleString(kStringCaption, caption, sizeof caption);
  MessageBoxA(nullptr, text, caption, MB_ICONERROR);
}

unsigned SetUpCaptureRouting(ImportGlobals* g) {
  // Saving over a routing still in place would lose the board's own settings.
  if (g->routingActive) RestoreCaptureRouting(g);
  legacy::COrx2Card card(g->board, false, kAnyDeviceType);
  if (unsigned why = WhyUnusable(card)) return why;
  card.ReadVidProcControl(&g->savedVidProcControl);
  card.ReadVidProcXptControl(&g->savedVidProcXptControl);
  card.ReadMixerCoeficient(&g->savedMixerCoefficient);
  card.GetReferenceSource(&g->savedReferenceSource);
  uint32_t r9 = g->savedVidProcControl, r10 = g->savedVidProcXptControl;
  switch (g->captureSource) {
    case kSourceInput1:
      card.SetReferenceSource(kReferenceInput1);
      r9 = (r9 & ~0x3Fu) | 5;
      r10 = (r10 & ~0xFu) | 2;
      break;
    case kSourceInput2:
      card.SetReferenceSource(kReferenceInput2);
      r9 &= ~0x3C0u;
      r10 = (r10 & ~0xF0u) | 0x30;
      break;
    default:
      card.SetReferenceSource(kReferenceInput1);
      card.SetFrameBufferFormat(2, kFbf10BitYCbCr);
      card.SetInputFrame(2, 7);
      r9 = ((r9 & ~0x3Fu) | 5) & ~0x3C0u;
      r10 = (((r10 & ~0xFu) | 2) & ~0xF0u) | 0x30;
      break;
  }
  card.WriteMixerCoeficient(kMixerCoefficientOne);
  card.WriteVidProcControl(r9);
  card.WriteVidProcXptControl(r10);
  g->routingActive = 1;
  g->routedBoard = g->board;
  g->routedSource = g->captureSource;
  return 0;
}

bool RestoreCaptureRouting(ImportGlobals* g) {
  if (!g->routingActive) return false;
  g->routingActive = 0;
  legacy::COrx2Card card(g->routedBoard, false, kAnyDeviceType);
  if (!card.IsOpen()) return false;
  card.WriteVidProcControl(g->savedVidProcControl);
  card.WriteVidProcXptControl(g->savedVidProcXptControl);
  card.WriteMixerCoeficient(g->savedMixerCoefficient);
  card.SetReferenceSource(g->savedReferenceSource);
  if (g->routedSource != kSourceInput2) card.SetChannelMode(1, kChannelModeDisplay);
  if (g->routedSource != kSourceInput1) card.SetChannelMode(2, kChannelModeDisplay);
  card.Sleep(kRestoreSettleMs);
  return true;
}

void MoveCaptureRouting(ImportGlobals* g, uint16_t board, uint16_t source) {
  RestoreCaptureRouting(g);
  g->board = board;
  g->captureSource = source;
  SetUpCaptureRouting(g);
}

}  // namespace acquire

using namespace acquire;

PLUGIN_EXPORT void ENTRYPOINT(int16_t selector, void* parameterBlock, intptr_t* data, int16_t* result) {
  if (!result) return;
  if (!data || selector < kAcquireAbout || selector > kAcquireFinalize || !parameterBlock) {
    *result = kAcquireBadParameters;
    return;
  }
  // A block shorter than the fields the selector uses is refused before it is touched.
  const auto size = static_cast<size_t>(*static_cast<const int32_t*>(parameterBlock));
  if (size < (selector == kAcquireAbout ? sizeof(AboutRecord) : sizeof(AcquireRecord))) {
    *result = kAcquireBadParameters;
    return;
  }
  auto handle = reinterpret_cast<Handle>(*data);
  ImportGlobals* g = nullptr;
  if (!handle) {
    handle = pihost::EmuHandleNew(sizeof(ImportGlobals));
    if (!handle) {
      *result = kOutOfMemory;
      return;
    }
    g = static_cast<ImportGlobals*>(pihost::EmuHandleData(handle));
    InitImportGlobals(g);
    *data = reinterpret_cast<intptr_t>(handle);
  } else if (!(g = static_cast<ImportGlobals*>(pihost::EmuHandleData(handle)))) {
    *result = kAcquireBadParameters;  // not the handle this module gave the host
    return;
  }
  g->result = kNoError;
  if (selector == kAcquireAbout) {
    AcquireAbout(static_cast<const AboutRecord*>(parameterBlock));
  } else {
    g->hostRecord = static_cast<AcquireRecord*>(parameterBlock);
    switch (selector) {
      case kAcquireStart: AcquireStart(g); break;
      case kAcquireContinue: AcquireContinue(g); break;
      case kAcquireFinish: AcquireFinish(g); break;
      case kAcquirePrepare: AcquirePrepare(g); break;
      case kAcquireFinalize: AcquireFinalize(g); break;
      default: break;
    }
  }
  *result = g->result;
}
