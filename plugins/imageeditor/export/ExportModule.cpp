/*
 * Runs the export selectors. On start it counts boards, reads the recorded settings, may run the
 * dialog, places the selection or the whole image in the board's raster, copies it line by line
 * into frame memory, then sets the channel's buffer format and flips frames. The module's globals
 * live in an emulated handle whose value the host keeps in *data between calls; the entry point
 * makes that handle on the first call and refuses any other. Rows pass through ring slots chosen
 * by row modulo 4, so the optional vertical filter sees the rows above and below. Every line
 * written is bounded by the frame size the board reports.
 */
#include "ExportModule.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "devlib/LineConversions.h"
#include "devlib/Registers.h"
#include "legacy/COrx2Card.h"
#include "pihost/PluginUtilities.h"
#include "ryx/win32.h"

using namespace imagehost;

namespace exporter {
namespace {

constexpr uint16_t kAnyDeviceType = 15;
constexpr uint32_t kExtraBlackLines = 4;  // written below the frame's last line as well

bool EmptyRect(const HostRect& r) { return r.top == r.bottom || r.left == r.right; }

void Fail(ExportGlobals* g, unsigned message) {
  ShowErrorString(message);
  g->result = kErrorAlreadyShown;
}

// ---- placement

enum class Placement { kPlaced, kNoBoard, kUnsupportedModel, kUnsupported };

Placement PlaceImageInRaster(ExportGlobals* g) {
  const ExportRecord* r = g->hostRecord;
  // Negative image sizes count as 0, so the clamps below always get a valid range.
  const int16_t rows = std::max<int16_t>(r->imageSize.rows, 0), columns = std::max<int16_t>(r->imageSize.columns, 0);
  // A selection is taken as far as it lies on the image; one wholly outside it selects nothing.
  HostRect sel = r->selectBBox;
  // Each edge is clamped onto the image and each far edge is kept at or past its near edge; rows
  // 100..900 on a 486-row image become 100..486.
  sel.top = std::clamp<int16_t>(sel.top, 0, rows);
  sel.bottom = std::clamp<int16_t>(sel.bottom, sel.top, rows);
  sel.left = std::clamp<int16_t>(sel.left, 0, columns);
  sel.right = std::clamp<int16_t>(sel.right, sel.left, columns);
  // An empty selection, or none at all, exports the whole image.
  g->exportRect = EmptyRect(sel) ? HostRect{0, 0, rows, columns} : sel;

  // This card object serves only the placement; the transfer opens its own.
  legacy::COrx2Card card(g->board, false, kAnyDeviceType);
  if (!card.IsOpen()) return Placement::kNoBoard;
  // No frame address is known for a board this generation has no memory layout for: leave it alone.
  if (!card.IsSupportedModel()) return Placement::kUnsupportedModel;
  uint32_t lines = 0;
  if (!card.GetActiveFrameHeight(&lines)) return Placement::kUnsupported;
  const bool channel1 = ExportChannel(g) == 1;
  // Each known frame height fixes the raster width and the line pitch in 4-byte units. Aspect
  // conversion narrows 486-line frames to 648 columns and widens 576-line frames to 768.
  switch (lines) {
    case 486:
      g->rasterWidth = g->aspectConversion ? 648 : 720;
      g->linePitch = channel1 ? 720 : 480;
      break;
    case 576:
      g->rasterWidth = g->aspectConversion ? 768 : 720;
      g->linePitch = channel1 ? 720 : 480;
      break;
    case 720:
      g->rasterWidth = 1280;
      g->linePitch = channel1 ? 1280 : 864;
      break;
    case 1080:
      g->rasterWidth = 1920;
      g->linePitch = channel1 ? 1920 : 1280;
      break;
    default:
      // No raster is known for other frames (a 4096-line frame would overrun every line buffer).
      return Placement::kUnsupported;
  }
  g->frameLines = static_cast<uint16_t>(lines);

  HostRect& e = g->exportRect;
  const int h = e.bottom - e.top;
  if (h > g->frameLines) {
    g->topMargin = 0;
    e.bottom = static_cast<int16_t>(e.top + g->frameLines);
    g->imageEndLine = g->frameLines;
  } else {
    g->topMargin = static_cast<uint16_t>((g->frameLines - h) >> 1);
    g->imageEndLine = static_cast<uint16_t>(h + g->topMargin);
  }
  const int w = e.right - e.left;
  // Columns follow the same rule against the raster width.
  if (w > g->rasterWidth) {
    g->leftMargin = 0;
    e.right = static_cast<int16_t>(e.left + g->rasterWidth);
    g->imageEndColumn = g->rasterWidth;
  } else {
    g->leftMargin = static_cast<uint16_t>((g->rasterWidth - w) >> 1);
    g->imageEndColumn = static_cast<uint16_t>(w + g->leftMargin);
  }
  return Placement::kPlaced;
}

// ---- buffers

void FreeExportBuffers(ExportGlobals* g) {
  // delete[] on null does nothing, so this also cleans up after a partial allocation.
  delete[] g->rowRing;
  delete[] g->outputRow;
  delete[] g->blackRow;
  g->rowRing = g->outputRow = g->blackRow = nullptr;
}

bool AllocateExportBuffers(ExportGlobals* g) {
  // nothrow new yields null instead of throwing, so any failed allocation frees the others and
  // returns false.
  g->rowRing = new (std::nothrow) uint8_t[kRingBytes];
  g->outputRow = new (std::nothrow) uint8_t[kRowBytes];
  g->blackRow = new (std::nothrow) uint8_t[kRowBytes];
  if (g->rowRing && g->outputRow && g->blackRow) return true;
  FreeExportBuffers(g);
  return false;
}

// ---- rows from the host

// Row r, columns left..right - 1, into dest as 32-bit B, G, R, A pixels (A 255 without alpha).
HostError FetchRow(ExportGlobals* g, int16_t row, uint8_t* dest, bool alpha) {
  ExportRecord* r = g->hostRecord;
  // One row of the export rectangle, asking for planes 0-2, or 0-3 when alpha is taken.
  r->theRect = {row, g->exportRect.left, static_cast<int16_t>(row + 1), g->exportRect.right};
  r->loPlane = 0;
  r->hiPlane = alpha ? 3 : 2;
  r->data = nullptr;
  HostError e = r->advanceState();
  if (e == kNoError && !r->data) e = kBadParameter;  // the host gave no pixels
  if (e != kNoError) return e;
  const auto* src = static_cast<const uint8_t*>(r->data);
  const int step = alpha ? 4 : 3;
  for (int x = 0; x < g->exportRect.right - g->exportRect.left; ++x, src += step) {
    // The host's interleaved src[0], src[1], src[2] land in reverse order in the first three
    // bytes.
    dest[4 * x + 0] = src[2];
    dest[4 * x + 1] = src[1];
    dest[4 * x + 2] = src[0];
    dest[4 * x + 3] = alpha ? src[3] : 255;
  }
  return kNoError;
}

void TransferImageToBoard(ExportGlobals* g) {
  const uint16_t channel = ExportChannel(g);
  // Everything is cleared before any row is fetched, so bytes FetchRow does not fill are zero.
  std::memset(g->rowRing, 0, kRingBytes);
  std::memset(g->outputRow, 0, kRowBytes);
  std::memset(g->blackRow, 0, kRowBytes);
  auto* componentLine = reinterpret_cast<uint16_t*>(Slot(g, 7));
  auto* packedLine = reinterpret_cast<uint32_t*>(Slot(g, 8));
  // Channel 2 needs its black line in packed form: a black component line is packed once into slot
  // 9 and reused for every black line.
  if (channel == 2) {
    MakeBlackLine(componentLine, 1920);
    Pack10BitYCbCrLine(componentLine, reinterpret_cast<uint32_t*>(Slot(g, 9)), g->rasterWidth);
  }

  legacy::COrx2Card card;
  uint8_t* dest = nullptr;
  // With no board or no frame address, the no-board error is shown.
  if (!card.Open(g->board, false, legacy::kDeviceTypeDefault) || !card.GetPCIAccessFrameAddress(channel, &dest)) {
    return Fail(g, kStringNoBoard);
  }
  bool sd = false;
  card.IsSDStandard(&sd);
  const uint8_t* black = channel == 1 ? g->blackRow : Slot(g, 9);
  const size_t lineBytes = size_t{g->linePitch} * 4;
  // Never past the frame, whatever the lines and the pitch say.
  const uint32_t maxLines = static_cast<uint32_t>(card.Memory().frame_size / lineBytes);
  uint32_t n = 0;
  auto write = [&](const uint8_t* line) {
    if (n >= maxLines) return;
    std::memcpy(dest, line, lineBytes);
    dest += lineBytes;
    ++n;
  };

  for (uint32_t i = 0; i < g->topMargin; ++i) write(black);
  const bool alpha = g->hostRecord->planes > 3;
  int16_t row = g->exportRect.top;
  // Kept non-negative, so the row above the first maps to a slot never fetched, for example row -1
  // to slot 3.
  auto slot = [&](int r) { return Slot(g, static_cast<unsigned>((r % 4 + 4) % 4)); };
  // FetchRow's result is not checked; a failed row leaves the slot as it was.
  auto fetch = [&](int r) { FetchRow(g, static_cast<int16_t>(r), slot(r) + size_t{g->leftMargin} * 4, alpha); };
  fetch(row);
  while (n < g->imageEndLine && n < maxLines) {
    // On the last image line the row below is a zeroed slot, not a row past the export rectangle.
    if (n == g->imageEndLine - 1u) {
      std::memset(slot(row + 1), 0, kSlotBytes);
    } else {
      fetch(row + 1);
    }
    // Only the image's columns are filtered; outputRow's other bytes keep their earlier values.
    if (g->verticalFilter) {
      FilterRowVertically(slot(row - 1), slot(row), slot(row + 1), g->outputRow, g->leftMargin, g->imageEndColumn);
    } else {
      std::memcpy(g->outputRow, slot(row), kSlotBytes);
    }
    if (channel == 1) {
      write(g->outputRow);
    } else {
      // Channel 2 converts each RGBA line to components and packs them before writing.
      ConvertLineRGBAToYCbCr(g->outputRow, componentLine, g->rasterWidth, 0, sd);
      Pack10BitYCbCrLine(componentLine, packedLine, g->rasterWidth);
      write(reinterpret_cast<uint8_t*>(packedLine));
    }
    ++row;
  }
  while (n < g->frameLines + kExtraBlackLines && n < maxLines) write(black);
  // Unmapped only after all lines have been written, including the black lines up to the frame
  // height plus kExtraBlackLines.
  card.UnmapFrameBuffers();

  uint32_t r9 = 0;
  if (channel == 1) {
    card.SetFrameBufferFormat(1, kFbf8BitBGRA);
    // With alpha, bits 0x1C0 of the control value are cleared and 0x200 set; if it cannot be read
    // it stays untouched.
    if (alpha && card.ReadVidProcControl(&r9)) card.WriteVidProcControl((r9 & ~0x1C0u) | 0x200);
  } else {
    // The lines just written are packed 10-bit 4:2:2: the channel must show them as such.
    card.SetFrameBufferFormat(2, kFbf10BitYCbCr);
    if (card.ReadVidProcControl(&r9)) card.WriteVidProcControl(r9 & ~0x3C0u);
  }
  card.FlipFrames(channel);
}

// ---- selectors

void ExportStart(ExportGlobals* g) {
  g->boardCount = legacy::CountBoards();
  // With no board at all, the start fails before the settings are read or the dialog is shown.
  if (g->boardCount == 0) return Fail(g, kStringNoBoard);
  // The dialog runs unless ReadExportParameters clears showDialog.
  g->showDialog = 1;
  ReadExportParameters(g);
  if (g->showDialog) {
    g->cancelled = 0;
    if (!RunExportDialog(g)) {
      // A cancel gives kUserCancelled; a dialog that ended any other way without OK is reported as
      // out of memory.
      g->result = g->cancelled ? kUserCancelled : kOutOfMemory;
      return;
    }
  }
  // Rows come through advanceState; without it nothing can be sent.
  if (!pihost::RequireAdvanceStateSuite(g->hostRecord->advanceState)) {
    // The check has already shown its alert.
    g->result = kUserCancelled;
    return;
  }
  switch (PlaceImageInRaster(g)) {
    case Placement::kNoBoard: return Fail(g, kStringNoBoard);
    case Placement::kUnsupportedModel: return Fail(g, kStringUnsupportedModel);
    case Placement::kUnsupported: return Fail(g, kStringUnsupportedFormat);
    case Placement::kPlaced: break;
  }
  if (!AllocateExportBuffers(g)) {
    g->result = kOutOfMemory;
    return;
  }
  // Only RGB images are sent; any other mode ends here with no error and no transfer.
  if (g->hostRecord->imageMode == kImageModeRGB) TransferImageToBoard(g);
  FreeExportBuffers(g);
}

}  // namespace

void ShowErrorString(unsigned id) {
  // One byte more than the text limits: 256 characters of text and 128 of caption; string 1 is the
  // shared caption.
  char text[257] = {};
  char caption[129] = {};
  pihost::LoadModuleString(id, text, sizeof text);
  pihost::LoadModuleString(1, caption, sizeof caption);
  MessageBoxA(nullptr, text, caption, MB_ICONERROR);
}

void FilterRowVertically(const uint8_t* above, const uint8_t* current, const uint8_t* below, uint8_t* out,
                         uint32_t from, uint32_t to) {
  for (uint32_t i = from * 4; i < to * 4; ++i) {
    // Shifting before adding keeps the sum at most 63 + 127 + 63 = 253, so a byte never overflows;
    // the low bits are dropped. For example, 100, 200, 100 gives 25 + 100 + 25 = 150.
    out[i] = static_cast<uint8_t>((above[i] >> 2) + (current[i] >> 1) + (below[i] >> 2));
  }
}

}  // namespace exporter

using namespace exporter;

PLUGIN_EXPORT void ENTRYPOINT(int16_t selector, void* parameterBlock, intptr_t* data, int16_t* result) {
  // Without a result pointer nothing can be reported, so the call is ignored.
  if (!result) return;
  if (!data || selector < kExportAbout || selector > kExportPrepare || !parameterBlock) {
    *result = kExportBadParameters;
    return;
  }
  // The block's first 32-bit field is taken as its size and must cover the record this selector
  // uses.
  const auto size = static_cast<size_t>(*static_cast<const int32_t*>(parameterBlock));
  if (size < (selector == kExportAbout ? sizeof(AboutRecord) : sizeof(ExportRecord))) {
    *result = kExportBadParameters;
    return;
  }
  auto handle = reinterpret_cast<Handle>(*data);
  ExportGlobals* g = nullptr;
  // A zero *data marks the first call: new globals are made, value-initialised with channel 1
  // chosen, and the handle is stored back for later calls.
  if (!handle) {
    handle = pihost::EmuHandleNew(sizeof(ExportGlobals));
    if (!handle) {
      *result = kOutOfMemory;
      return;
    }
    g = static_cast<ExportGlobals*>(pihost::EmuHandleData(handle));
    *g = ExportGlobals{};
    g->channelChoice = kChoiceChannel1;
    *data = reinterpret_cast<intptr_t>(handle);
  } else if (!(g = static_cast<ExportGlobals*>(pihost::EmuHandleData(handle)))) {
    *result = kExportBadParameters;
    return;
  }
  // Each selector leaves its outcome in g->result, which starts as kNoError.
  g->result = kNoError;
  if (selector == kExportAbout) {
    pihost::ShowAboutMessage(static_cast<const AboutRecord*>(parameterBlock), kStringAbout);
  } else {
    g->hostRecord = static_cast<ExportRecord*>(parameterBlock);
    switch (selector) {
      case kExportStart: ExportStart(g); break;
      // Continue only clears the rectangle; Start does all the transfer work.
      case kExportContinue: g->hostRecord->theRect = {0, 0, 0, 0}; break;
      case kExportFinish: WriteExportParameters(g); break;
      case kExportPrepare: g->hostRecord->maxData = 0; break;
      default: break;
    }
  }
  *result = g->result;
}
