// The acquire module loaded by the host: frames of the board model's inputs acquired into documents, the
// record as the module fills it, replayed runs with the routing following each entry, and the failures.
#include <algorithm>
#include <cstring>

#include "PluginFixture.h"
#include "ryx/sim/picture.h"

namespace plugintest {
namespace {

constexpr uint32_t kPemuLS = 0x10183400;  // SD only, one channel
constexpr uint32_t kPemuHD = 0x10133900;  // HD only, one channel
constexpr uint32_t kRavu2 = 0x10174700;   // SD and HD, two channels

struct Rgb {
  int r, g, b;
};
constexpr Rgb kBars[8] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                          {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};

// Each bar's middle pixel on a row below the burnt-in pattern. The module converts with the SD matrix for
// every standard: SD bars come back within rounding, HD bars (made with the HD matrix) near enough to tell
// a full channel from an empty one.
void ExpectBars(const Document& d, int tolerance, int planes = 3) {
  ASSERT_EQ(d.planes, planes);
  for (int b = 0; b < 8; ++b) {
    const uint8_t* p = d.At((2 * b + 1) * d.width / 16, 100);
    EXPECT_NEAR(p[0], kBars[b].r, tolerance) << "bar " << b;
    EXPECT_NEAR(p[1], kBars[b].g, tolerance) << "bar " << b;
    EXPECT_NEAR(p[2], kBars[b].b, tolerance) << "bar " << b;
    if (planes == 4) {
      EXPECT_EQ(p[3], 255) << "bar " << b;
    }
  }
}

// What an interactive session would have chosen, replayed: board 0, the given source and mode.
RunOptions One(int source, bool frame, int board = 0) { return Replay(ImportList({{board, source, frame}})); }

class AcquireTest : public PluginTest {};

TEST_F(AcquireTest, ColourBarsOfEveryStandardArriveBarByBar) {
  const struct {
    uint32_t board, format, standard, rate;
    int width, height, tolerance;
  } cases[] = {
      {kPemuLS, 32, kStandard525, 4, 720, 486, 2},
      {kPemuLS, 33, kStandard625, 5, 720, 576, 2},
      {kPemuHD, 4, kStandard720, 2, 1280, 720, 36},
      {kPemuHD, 2, kStandard1080, 4, 1920, 1080, 36},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    ASSERT_NO_FATAL_FAILURE(StartBoards({Board(c.board, c.format)}));
    BoardModel(0).Write(RegGlobalControl, GlobalControl(c.standard, c.rate));
    acquire_.reset();
    AcquireHost host(Acquire(), suites_);
    RunResult run = host.Run(One(0, true));
    EXPECT_EQ(run.error, kNoError) << run.problem;
    ASSERT_EQ(run.documents.size(), 1u);
    const Document& d = run.documents[0];
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_EQ(d.hres, 72 << 16);
    ExpectBars(d, c.tolerance);
    EXPECT_EQ(suites_.LiveBuffers(), 0u);
    EXPECT_EQ(suites_.LiveHandles(), 0u);
    EXPECT_EQ(suites_.MisuseCount(), 0u);
    host_.reset();
  }
}

// Every record field the module writes, selector by selector, on one SD run.
TEST_F(AcquireTest, TheRecordAsTheModuleFillsIt) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS, 32)}));
  BoardModel(0).Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  AcquireHost host(Acquire(), suites_);
  std::vector<int> rows;
  host.beforeCall = [](int16_t, AcquireRecord& r) { r.maxData = 12345; };
  host.afterCall = [&](int16_t selector, AcquireRecord& r) {
    SCOPED_TRACE(selector);
    switch (selector) {
      case kAcquirePrepare:
        EXPECT_EQ(r.maxData, 0);
        EXPECT_EQ(r.wantFinalize, 1);
        break;
      case kAcquireStart:
        EXPECT_EQ(r.imageMode, kImageModeRGB);
        EXPECT_EQ(r.imageSize.rows, 486);
        EXPECT_EQ(r.imageSize.columns, 720);
        EXPECT_EQ(r.depth, 8);
        EXPECT_EQ(r.planes, 3);
        EXPECT_EQ(r.imageHRes, 72 << 16);
        EXPECT_EQ(r.imageVRes, 72 << 16);
        EXPECT_EQ(r.data, nullptr);
        break;
      case kAcquireContinue:
        EXPECT_EQ(r.data, nullptr);
        EXPECT_EQ(r.theRect.top | r.theRect.left | r.theRect.bottom | r.theRect.right, 0);
        break;
      case kAcquireFinish:
        EXPECT_EQ(r.acquireAgain, 0);  // the replayed list had one entry
        break;
      default:
        break;
    }
  };
  host.onAdvance = [&](const AcquireRecord& r) -> HostError {
    EXPECT_NE(r.data, nullptr);
    EXPECT_EQ(r.rowsAccepted, 0);  // cleared before every delivery
    EXPECT_EQ(r.theRect.left, 0);
    EXPECT_EQ(r.theRect.right, 720);
    EXPECT_EQ(r.theRect.bottom, r.theRect.top + 1);
    EXPECT_EQ(r.loPlane, 0);
    EXPECT_EQ(r.hiPlane, 2);
    EXPECT_EQ(r.colBytes, 3);
    EXPECT_EQ(r.rowBytes, 720 * 3);
    EXPECT_EQ(r.planeBytes, 1);
    rows.push_back(r.theRect.top);
    return kNoError;
  };
  RunResult run = host.Run(One(0, true));
  EXPECT_EQ(run.error, kNoError) << run.problem;
  ASSERT_EQ(rows.size(), 486u);
  for (int i = 0; i < 486; ++i) EXPECT_EQ(rows[static_cast<size_t>(i)], i);
  const std::vector<int16_t> selectors = {kAcquirePrepare, kAcquireStart, kAcquireContinue, kAcquireFinish,
                                          kAcquireFinalize};
  ASSERT_EQ(run.calls.size(), selectors.size());
  for (size_t i = 0; i < selectors.size(); ++i) EXPECT_EQ(run.calls[i].selector, selectors[i]);
  // The run is recorded for the host's actions, as replayed.
  ASSERT_TRUE(run.recorded);
  EXPECT_EQ(DescriptorToText(*run.recorded), DescriptorToText(ImportList({{0, 0, true}})));
  EXPECT_EQ(run.recordInfo, kRecordDialogOptional);
}

// Line 1 of the frame is painted over while row 0 goes to the host: frame mode shows it, field mode sends
// line 0 again.
TEST_F(AcquireTest, FieldModeRepeatsEachEvenLine) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS, 32)}));
  BoardModel(0).Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  for (bool frame : {true, false}) {
    SCOPED_TRACE(frame);
    AcquireHost host(Acquire(), suites_);
    host.onAdvance = [&](const AcquireRecord& r) -> HostError {
      if (r.theRect.top == 0) {
        const uint64_t base = uint64_t{BoardModel(0).Read(RegCh1OutputFrame)} * BoardModel(0).FrameSize();
        const std::vector<uint8_t> black = [] {
          std::vector<uint16_t> c(1440);
          MakeBlackLine(c.data(), 720);
          std::vector<uint8_t> packed(480 * 4);
          Pack10BitYCbCrLine(c.data(), reinterpret_cast<uint32_t*>(packed.data()), 720);
          return packed;
        }();
        EXPECT_TRUE(BoardModel(0).WriteFrameMemory(base + 480 * 4, black.data(), black.size()));
      }
      return kNoError;
    };
    RunResult run = host.Run(One(0, frame));
    ASSERT_EQ(run.documents.size(), 1u);
    const Document& d = run.documents[0];
    const uint8_t* row1 = d.At(0, 1);
    EXPECT_EQ(std::memcmp(row1, d.At(0, 0), 720 * 3) == 0, !frame);
    if (frame) {
      EXPECT_TRUE(std::all_of(row1, row1 + 720 * 3, [](uint8_t v) { return v == 0; }));
    }
    for (int y = 2; y < 486; y += 2) ASSERT_EQ(std::memcmp(d.At(0, y), d.At(0, y + 1), 720 * 3), 0) << y;
  }
}

// Both inputs on the board of the first HD generation as it starts, its two channels showing the same store:
// the document holds input 1's picture in R, G and B and input 2's as the key, as the inputs carry them,
// pixel by pixel against the board model's pictures (their counters read from the document), in frame and
// field mode.
TEST_F(AcquireTest, BothInputsGiveTheirPicturesAsRedGreenBlueAndKey) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuHD, 2, 2)}));
  BoardModel(0).Write(RegGlobalControl, GlobalControl(kStandard1080, 4));
  ASSERT_EQ(BoardModel(0).Read(RegCh1OutputFrame), BoardModel(0).Read(RegCh2OutputFrame));
  for (bool frame : {true, false}) {
    SCOPED_TRACE(frame ? "frame" : "field");
    AcquireHost host(Acquire(), suites_);
    host.onAdvance = [](const AcquireRecord& r) -> HostError {
      EXPECT_EQ(r.hiPlane, 3);
      EXPECT_EQ(r.colBytes, 4);
      EXPECT_EQ(r.rowBytes, 1920 * 4);  // agrees with four bytes a column
      return kNoError;
    };
    RunResult run = host.Run(One(2, frame));
    EXPECT_EQ(run.error, kNoError) << run.problem;
    ASSERT_EQ(run.documents.size(), 1u);
    const Document& d = run.documents[0];
    ASSERT_EQ(d.planes, 4);
    ASSERT_EQ(d.width, 1920);
    ASSERT_EQ(d.height, 1080);
    // The document as the board's 32-bit pixels: B, G, R and key.
    std::vector<uint8_t> bgra(d.pixels.size());
    for (size_t i = 0; i < d.pixels.size(); i += 4) {
      bgra[i] = d.pixels[i + 2], bgra[i + 1] = d.pixels[i + 1], bgra[i + 2] = d.pixels[i], bgra[i + 3] = d.pixels[i + 3];
    }
    const auto want = ryx::sim::KeyedPictureLike(bgra.data(), bgra.size(), kStandard1080);
    ASSERT_TRUE(want);  // input 1's counter in the picture, input 2's in the key
    const size_t line = 1920 * 4;
    for (size_t y = 0; y < 1080; ++y) {
      ASSERT_EQ(std::memcmp(bgra.data() + y * line, want->data() + (frame ? y : y & ~size_t{1}) * line, line), 0)
          << "line " << y;
    }
  }
  EXPECT_EQ((BoardModel(0).Read(RegCh1Control) >> 1) & 0xF, kFbf8BitBGRA);
}

TEST_F(AcquireTest, InputTwoIsReadFromChannelTwo) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kRavu2, 0, 32)}));
  BoardModel(0).Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  BoardModel(0).Write(RegCh2Control, kFbf8BitBGRA << 1);  // left in another layout by someone else
  AcquireHost host(Acquire(), suites_);
  RunResult run = host.Run(One(1, true));
  EXPECT_EQ(run.error, kNoError) << run.problem;
  ASSERT_EQ(run.documents.size(), 1u);
  ExpectBars(run.documents[0], 2);
}

// Three recorded imports on two boards replay without the dialog; the routing goes to each entry's board
// and source and every board gets its own registers back at the end.
TEST_F(AcquireTest, ReplayFollowsEachEntryAndRestoresEveryBoard) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS, 32), Board(kRavu2, 2, 2)}));
  BoardModel(0).Write(RegGlobalControl, GlobalControl(kStandard525, 4) | 3 << 10);
  BoardModel(1).Write(RegGlobalControl, GlobalControl(kStandard1080, 4) | 3 << 10);
  for (size_t b = 0; b < 2; ++b) {
    BoardModel(b).Write(RegVidProcControl, 0x100);
    BoardModel(b).Write(RegVidProcXptControl, 0x1234);
    BoardModel(b).Write(RegMixerCoefficient, 0x8000);
  }
  const std::vector<ImportEntry> entries = {{0, 0, true, false}, {1, 2, false, true}, {1, 1, true, false}};
  AcquireHost host(Acquire(), suites_);
  std::vector<uint32_t> routedXpt;
  host.afterCall = [&](int16_t selector, AcquireRecord&) {
    if (selector == kAcquireStart) routedXpt.push_back(BoardModel(1).Read(RegVidProcXptControl));
  };
  RunResult run = host.Run(Replay(ImportList(entries)));
  EXPECT_EQ(run.error, kNoError) << run.problem;
  ASSERT_EQ(run.documents.size(), 3u);
  EXPECT_EQ(run.documents[0].height, 486);
  EXPECT_EQ(run.documents[1].height, 1080);
  EXPECT_EQ(run.documents[1].planes, 4);
  EXPECT_EQ(run.documents[2].planes, 3);
  // While board 1's entries ran, board 1 carried the routing of their sources.
  ASSERT_EQ(routedXpt.size(), 3u);
  EXPECT_EQ(routedXpt[0], 0x1234u);
  EXPECT_EQ(routedXpt[1] & 0xFF, 0x32u);
  EXPECT_EQ(routedXpt[2] & 0xF0, 0x30u);
  for (size_t b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(BoardModel(b).Read(RegVidProcControl), 0x100u);
    EXPECT_EQ(BoardModel(b).Read(RegVidProcXptControl), 0x1234u);
    EXPECT_EQ(BoardModel(b).Read(RegMixerCoefficient), 0x8000u);
    EXPECT_EQ((BoardModel(b).Read(RegGlobalControl) >> 10) & 3, 3u);
  }
  ASSERT_TRUE(run.recorded);
  EXPECT_EQ(DescriptorToText(*run.recorded), DescriptorToText(ImportList(entries)));
  EXPECT_EQ(suites_.LiveHandles(), 0u);
  EXPECT_EQ(suites_.OpenReaders(), 0u);
}

TEST_F(AcquireTest, RecordedListsAreReadAsFarAsTheyMakeSense) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS, 32)}));
  BoardModel(0).Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  // Keys before the list are passed over; a board outside the enumeration leaves the board as it was; a
  // count larger than the list ends with the list.
  Descriptor d = ImportList({{0, 0, false}, {0, 0, true}});
  DescriptorItem junk = Bool("Junk", true);
  d.items.insert(d.items.begin(), junk);
  d.items[1].value = 5;
  d.items[2].object->items[0].value = FourCC("9Ebo");
  AcquireHost host(Acquire(), suites_);
  RunResult run = host.Run(Replay(d));
  EXPECT_EQ(run.error, kNoError) << run.problem;
  EXPECT_EQ(run.documents.size(), 2u);
  ASSERT_TRUE(run.recorded);
  EXPECT_EQ(DescriptorToText(*run.recorded), DescriptorToText(ImportList({{0, 0, false}, {0, 0, true}})));

  // An empty descriptor replays one acquisition with the parameters the module holds.
  RunResult empty = host.Run(Replay(Descriptor{}));
  EXPECT_EQ(empty.error, kNoError) << empty.problem;
  EXPECT_EQ(empty.documents.size(), 1u);
}

TEST_F(AcquireTest, FiftyOneImportsKeepTheFirstFortyNineAndTheLast) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS, 32)}));
  BoardModel(0).Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  std::vector<ImportEntry> entries(51);
  entries[49].aspect = true;
  entries[50].frame = false;
  AcquireHost host(Acquire(), suites_);
  RunResult run = host.Run(Replay(ImportList(entries)));
  EXPECT_EQ(run.error, kNoError) << run.problem;
  EXPECT_EQ(run.documents.size(), 51u);
  std::vector<ImportEntry> kept(entries.begin(), entries.begin() + 49);
  kept.push_back(entries[50]);
  ASSERT_TRUE(run.recorded);
  EXPECT_EQ(DescriptorToText(*run.recorded), DescriptorToText(ImportList(kept)));
  EXPECT_EQ(suites_.LiveHandles(), 0u);
}

TEST_F(AcquireTest, MissingSuitesAreReportedAndNothingIsDelivered) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS, 32)}));
  BoardModel(0).Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  BoardModel(0).Write(RegVidProcXptControl, 0x1234);
  AcquireHost host(Acquire(), suites_);

  // No buffer suite: the alert, -128, and prepare stops before it touches the board.
  RunOptions noBuffers = One(0, true);
  noBuffers.bufferSuite = false;
  BoardModel(0).ClearWriteLog();
  RunResult run = host.Run(noBuffers);
  EXPECT_TRUE(run.cancelled);
  ASSERT_EQ(run.calls.size(), 1u);
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "This plug-in requires Adobe Photoshop\xC2\xAE 2.5 or later functionality.");
  EXPECT_TRUE(BoardModel(0).WriteLog().empty());

  // No advanceState: the alert, -128 from continue, no document, the board as it was.
  RunOptions noAdvance = One(0, true);
  noAdvance.advanceState = false;
  run = host.Run(noAdvance);
  EXPECT_TRUE(run.cancelled);
  EXPECT_TRUE(run.documents.empty());
  boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "This plug-in requires Adobe Photoshop\xC2\xAE 3.0 or later functionality.");
  EXPECT_EQ(BoardModel(0).Read(RegVidProcXptControl), 0x1234u);

  // A buffer the host cannot give, and a host error on a row: the delivery ends with the host's code.
  suites_.FailBufferAllocationsAfter(2);
  run = host.Run(One(0, true));
  EXPECT_EQ(run.error, kOutOfMemory);
  EXPECT_TRUE(run.documents.empty());
  EXPECT_EQ(suites_.LiveBuffers(), 0u);
  suites_.FailBufferAllocationsAfter(-1);
  host.onAdvance = [](const AcquireRecord& r) -> HostError { return r.theRect.top == 10 ? -1 : kNoError; };
  run = host.Run(One(0, true));
  EXPECT_EQ(run.error, -1);
  EXPECT_EQ(run.advanceCalls, 11u);
  EXPECT_EQ(suites_.LiveBuffers(), 0u);
  EXPECT_EQ(BoardModel(0).Read(RegVidProcXptControl), 0x1234u);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(AcquireTest, BoardsMissingOrUnusableAreReported) {
  const char* kNoBoard = "Orx Board Not Found or Driver Not Loaded";
  // No board at all.
  ASSERT_NO_FATAL_FAILURE(StartBoards({}));
  {
    AcquireHost host(Acquire(), suites_);
    RunResult run = host.Run(One(0, true));
    EXPECT_EQ(run.error, kErrorAlreadyShown);
    auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kNoBoard);
    EXPECT_EQ(boxes[0].caption, "Ryx Video Orx Export Plug-in");
    EXPECT_EQ(boxes[0].type, MB_ICONERROR);
  }
  acquire_.reset();

  // An entry for a board that is not there, and a frame no document size is known for.
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS, 32)}));
  AcquireHost host(Acquire(), suites_);
  RunResult run = host.Run(Replay(ImportList({{5, 0, true}})));
  EXPECT_EQ(run.error, kErrorAlreadyShown);
  EXPECT_TRUE(run.documents.empty());
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kNoBoard);

  BoardModel(0).Write(RegRollControl, 0x80000000);
  run = host.Run(One(0, true));
  EXPECT_EQ(run.error, kErrorAlreadyShown);
  EXPECT_TRUE(run.documents.empty());
  boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "The Orx Board's Video Format Cannot Be Used");

  // An HD standard on an SD board: its frames are too small for the lines.
  BoardModel(0).Write(RegRollControl, 0);
  BoardModel(0).Write(RegGlobalControl, GlobalControl(kStandard1080, 4));
  run = host.Run(One(0, true));
  EXPECT_EQ(run.error, kErrorAlreadyShown);
  EXPECT_EQ(run.advanceCalls, 0u);
  boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "The Orx Board's Video Format Cannot Be Used");
  acquire_.reset();

  // A board this generation of the board classes has no memory layout for: no frame can be read from it, so
  // it is refused before anything on it changes (no routing, no capture over channel 1's picture).
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(0x10196500, 32)}));
  ryx::sim::Board& later = BoardModel(0);
  later.Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  later.Write(RegVidProcXptControl, 0x1234);
  const uint32_t before[] = {later.Read(RegGlobalControl), later.Read(RegCh1Control), later.Read(RegVidProcControl),
                             later.Read(RegMixerCoefficient), later.Read(RegCh1OutputFrame),
                             later.Read(RegCh1InputFrame)};
  const std::vector<uint8_t> onAir = later.OutputFrame(1);
  for (const RunOptions& o : {One(0, true), Replay(ImportList({{0, 0, true}}))}) {
    AcquireHost again(Acquire(), suites_);
    run = again.Run(o);
    EXPECT_EQ(run.error, kErrorAlreadyShown);
    EXPECT_TRUE(run.documents.empty());
    EXPECT_EQ(run.advanceCalls, 0u);
    boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "This board model is not supported by the plug-in");
    const uint32_t after[] = {later.Read(RegGlobalControl), later.Read(RegCh1Control), later.Read(RegVidProcControl),
                              later.Read(RegMixerCoefficient), later.Read(RegCh1OutputFrame),
                              later.Read(RegCh1InputFrame)};
    EXPECT_TRUE(std::equal(std::begin(before), std::end(before), std::begin(after)));
    EXPECT_EQ(later.Read(RegVidProcXptControl), 0x1234u);
    EXPECT_TRUE(later.OutputFrame(1) == onAir);
  }
  acquire_.reset();

  // Such a board as board 0 is no hindrance to acquiring from a board the classes know, and stays untouched.
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(0x10196500, 32), Board(kPemuLS, 32)}));
  BoardModel(0).Write(RegVidProcXptControl, 0x1234);
  BoardModel(1).Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  AcquireHost beside(Acquire(), suites_);
  run = beside.Run(One(0, true, 1));
  EXPECT_EQ(run.error, kNoError) << run.problem;
  ASSERT_EQ(run.documents.size(), 1u);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(BoardModel(0).Read(RegVidProcXptControl), 0x1234u);
}

// Without descriptors nothing is replayed: every run asks for the dialog, the second one too.
TEST_F(AcquireTest, EveryRunWithoutDescriptorsShowsTheDialog) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS, 32)}));
  AcquireHost host(Acquire(), suites_);
  RunOptions o = Interactive();
  o.descriptorSuite = false;
  for (int i = 0; i < 2; ++i) {
    bool shown = false;
    steps_.Post({[&] {
      HWND dialog = FindWindowA(nullptr, "Pemu HD Import");
      shown = dialog != nullptr;
      ASSERT_TRUE(dialog);
      ryx::user::ClickWindow(GetDlgItem(dialog, 2));
    }});
    RunResult run = host.Run(o);
    EXPECT_TRUE(shown) << i;
    EXPECT_TRUE(run.cancelled);
    EXPECT_TRUE(run.documents.empty());
  }
}

TEST_F(AcquireTest, BadParameterBlocksAreRefusedUntouched) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS, 32)}));
  BoardModel(0).Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  auto entry = reinterpret_cast<EntryPoint>(Acquire().Symbol("ENTRYPOINT"));
  ASSERT_NE(entry, nullptr);
  AcquireRecord record;
  intptr_t data = 0;
  int16_t result = 0;
  entry(kAcquirePrepare, nullptr, &data, &result);
  EXPECT_EQ(result, kAcquireBadParameters);
  AcquireRecord shortRecord;
  shortRecord.recordSize = sizeof(AcquireRecord) - 8;
  entry(kAcquirePrepare, &shortRecord, &data, &result);
  EXPECT_EQ(result, kAcquireBadParameters);
  entry(6, &record, &data, &result);
  EXPECT_EQ(result, kAcquireBadParameters);
  entry(kAcquirePrepare, &record, nullptr, &result);
  EXPECT_EQ(result, kAcquireBadParameters);
  int notAHandle = 0;
  intptr_t foreign = reinterpret_cast<intptr_t>(&notAHandle);
  entry(kAcquirePrepare, &record, &foreign, &result);
  EXPECT_EQ(result, kAcquireBadParameters);
  EXPECT_EQ(notAHandle, 0);
  entry(kAcquirePrepare, &record, &data, nullptr);  // no place for a result: nothing happens
  EXPECT_EQ(data, 0);
  EXPECT_EQ(record.maxData, 0);

  // The module's about box, owned by the host window.
  AcquireHost host(Acquire(), suites_);
  EXPECT_EQ(host.About(nullptr), kNoError);
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "PemuHDImport");
  EXPECT_EQ(boxes[0].text.rfind("PemuHDImport\n\nVersion 4.0\n", 0), 0u);
  // A bad selector on the module's own globals leaves the next run as it would have been.
  int16_t code = Acquire().Call(6, &record);
  EXPECT_EQ(code, kAcquireBadParameters);
  RunResult run = host.Run(One(0, true));
  EXPECT_EQ(run.error, kNoError) << run.problem;
  EXPECT_EQ(run.documents.size(), 1u);
}

}  // namespace
}  // namespace plugintest
