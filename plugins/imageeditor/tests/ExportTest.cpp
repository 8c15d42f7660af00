// The export module loaded by the host: images sent to either channel and read back from the frame on air,
// their placement, the vertical filter, the key, the recorded parameters and the failures.
#include <cstring>
#include <optional>

#include "PluginFixture.h"

namespace plugintest {
namespace {

constexpr uint32_t kPemuLS = 0x10183400;  // SD only, one channel, 2 MB frames
constexpr uint32_t kRavu2 = 0x10174700;   // SD and HD, two channels, 8 MB frames

// Parameters a replayed export carries. The defaults pick the first board and the "OCho" channel
// choice, with no aspect correction and no vertical filter.
struct ExportParams {
  int board = 0;
  const char* choice = "OCho";
  bool aspect = false;
  bool filter = false;
};

// Builds the descriptor in the module's own key form. The board index is added to the top byte of
// the "1Ebo" value, so board 1 gives "2Ebo", which is what the recorded text shows. For the
// channel, the top byte becomes the first character of p.choice and the low three bytes stay
// "Cho". So only that first character matters, and "TCho" passes through unchanged.
Descriptor Parameters(const ExportParams& p) {
  Descriptor d;
  DescriptorItem board = Enum("ExBd", "NEbo", "1Ebo");
  board.value += static_cast<uint32_t>(p.board) << 24;
  d.items.push_back(board);
  DescriptorItem choice = Enum("ExCh", "NCho", "OCho");
  choice.value = (uint32_t{static_cast<uint8_t>(p.choice[0])} << 24) | (FourCC("OCho") & 0xFFFFFF);
  d.items.push_back(choice);
  d.items.push_back(Bool("aSpC", p.aspect));
  d.items.push_back(Bool("vEfR", p.filter));
  return d;
}

// The 32-bit pixel a channel-1 frame should hold at (x, y) for an image placed at (left, top).
std::array<uint8_t, 4> Expected(const Document& d, int x, int y, int left, int top, int sx = 0, int sy = 0) {
  // ix and iy are source coordinates. sx and sy shift them for a selection whose first pixel is
  // not the image origin.
  const int ix = x - left + sx, iy = y - top + sy;
  // Outside the placed image the frame must be zero in all four bytes. Both limits are tested: the
  // placed extent and the cropped source extent. Example: a 640-wide image at left 640 gives zero
  // from x = 1280 on.
  if (x < left || y < top || ix >= d.width || iy >= d.height || x - left >= d.width || y - top >= d.height) {
    return {0, 0, 0, 0};
  }
  const uint8_t* p = d.At(ix, iy);
  // The first three planes come back in reverse order. A three-plane image is expected with an
  // opaque alpha of 255.
  return {p[2], p[1], p[0], d.planes == 4 ? p[3] : uint8_t{255}};
}

class ExportTest : public PluginTest {
 protected:
  // Without explicit options the parameters are replayed, so no dialog opens. When options are
  // given, p is ignored, which is why callers pass {} then.
  RunResult Send(const Document& d, const ExportParams& p, std::optional<RunOptions> o = std::nullopt) {
    ExportHost host(Export(), suites_);
    // Copied only when set, so the host keeps its default row handling otherwise.
    if (onAdvance) host.onAdvance = onAdvance;
    return host.Run(d, o ? *o : Replay(Parameters(p)));
  }
  // Kept on the fixture, so once set it applies to every later Send in the same test.
  std::function<HostError(const ExportRecord&)> onAdvance;
};

TEST_F(ExportTest, AnImageGoesToEitherChannelAndOnAir) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kRavu2)}));
  ryx::sim::Board& b = BoardModel(0);
  b.Write(RegGlobalControl, GlobalControl(kStandard1080, 4));
  b.Write(RegCh1PCIAccessFrame, 3);
  b.Write(RegCh1OutputFrame, 4);
  b.Write(RegCh2PCIAccessFrame, 10);
  b.Write(RegCh2OutputFrame, 11);
  b.Write(RegCh2Control, kFbf8BitBGRA << 1);  // left in another layout
  b.Write(RegVidProcControl, 0x3C5);
  const Document image = Pattern(640, 480, 3);

  RunResult run = Send(image, {0, "OCho"});
  EXPECT_EQ(run.error, kNoError) << run.problem;
  EXPECT_EQ(run.rowsServed, 480u);
  // Sending to channel 1 swaps its two frame numbers: the frame just written (3) goes on air and 4
  // becomes the access frame.
  EXPECT_EQ(b.Read(RegCh1OutputFrame), 3u);
  EXPECT_EQ(b.Read(RegCh1PCIAccessFrame), 4u);
  EXPECT_EQ((b.Read(RegCh1Control) >> 1) & 0xF, kFbf8BitBGRA);
  EXPECT_EQ(b.Read(RegVidProcControl), 0x3C5u);  // no alpha: register 9 left alone
  std::vector<uint8_t> frame = b.OutputFrame(1);
  // The frame is 1920 wide and the image is centred. Left is (1920 - 640) / 2 = 640 and top is
  // (1080 - 480) / 2 = 300. Rows 1080 to 1083 are checked too and must stay black.
  for (int y = 0; y < 1084; ++y) {
    for (int x = 0; x < 1920; x += 7) {
      const auto e = Expected(image, x, y, 640, 300);
      ASSERT_EQ(std::memcmp(&frame[(static_cast<size_t>(y) * 1920 + x) * 4], e.data(), 4), 0) << x << "," << y;
    }
  }

  run = Send(image, {0, "TCho"});
  EXPECT_EQ(run.error, kNoError) << run.problem;
  // Channel 2 puts its access frame 10 on air, the same swap as on channel 1.
  EXPECT_EQ(b.Read(RegCh2OutputFrame), 10u);
  EXPECT_EQ((b.Read(RegCh2Control) >> 1) & 0xF, kFbf10BitYCbCr);  // the lines are packed 10-bit
  EXPECT_EQ(b.Read(RegVidProcControl), 0x5u);
  frame = b.OutputFrame(2);
  // Padded scratch lines. The expected channel-2 line is built as BGRA, then put through the same
  // conversion and 10-bit packing. 1920 pixels give 3840 components and 1280 32-bit words.
  std::vector<uint8_t> bgra(1920 * 4 + 64);
  std::vector<uint16_t> components(3840 + 16);
  std::vector<uint32_t> packed(1280 + 8);
  for (int y = 0; y < 1084; ++y) {
    for (int x = 0; x < 1920; ++x) {
      const auto e = Expected(image, x, y, 640, 300);
      std::memcpy(&bgra[static_cast<size_t>(x) * 4], e.data(), 4);
    }
    ConvertLineRGBAToYCbCr(bgra.data(), components.data(), 1920, 0, false);
    Pack10BitYCbCrLine(components.data(), packed.data(), 1920);
    ASSERT_EQ(std::memcmp(&frame[static_cast<size_t>(y) * 1280 * 4], packed.data(), 1280 * 4), 0) << y;
  }
}

// The placement is checked on a 720 by 486 frame. A 640 by 480 image lands at ((720 - 640) / 2,
// (486 - 480) / 2) = (40, 3). With aspect on it is centred in 648 columns instead, at 4. A
// selection is given as top, left, bottom, right. {100, 50, 110, 150} is 100 wide and 10 high, so
// it lands at (310, 238) starting from source pixel (50, 100).
TEST_F(ExportTest, PlacementCentresCropsAndKeepsTheFrameLine) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS)}));
  BoardModel(0).Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  const struct {
    int width, height;
    bool aspect;
    HostRect selection;
    int left, top;  // where the image lands
    int sx, sy;     // its first pixel
  } cases[] = {
      {720, 486, false, {}, 0, 0, 0, 0},
      {640, 480, false, {}, 40, 3, 0, 0},
      {800, 600, false, {}, 0, 0, 0, 0},          // the top-left part stays
      {640, 480, true, {}, 4, 3, 0, 0},           // centred in 648 columns
      {760, 480, true, {}, 0, 3, 0, 0},           // wider than 648: cut to it
      {700, 400, false, {100, 50, 110, 150}, 310, 238, 50, 100},
      {700, 400, false, {390, 690, 500, 900}, 355, 238, 690, 390},  // partly outside: what lies on the image
  };
  for (const auto& c : cases) {
    // One number per case, combining size, aspect and selection top, so a failing case can be told
    // apart.
    SCOPED_TRACE(c.width * 1000 + c.height + (c.aspect ? 7 : 0) + c.selection.top);
    Document image = Pattern(c.width, c.height, 3);
    RunOptions o = Replay(Parameters({0, "OCho", c.aspect}));
    o.selection = c.selection;
    RunResult run = Send(image, {}, o);
    ASSERT_EQ(run.error, kNoError) << run.problem;
    // With aspect on, no more than 648 columns are shown. A 760-wide image is cut to 648 at left
    // 0.
    const int shown = c.aspect ? std::min(c.width, 648) : c.width;
    // A selection is clipped to the image. {390, 690, 500, 900} on 700 by 400 leaves min(900, 700)
    // - 690 = 10 columns and min(500, 400) - 390 = 10 rows.
    const int w = c.selection.right > c.selection.left ? std::min<int>(c.selection.right, c.width) - c.selection.left
                                                        : shown;
    const int h = c.selection.bottom > c.selection.top ? std::min<int>(c.selection.bottom, c.height) - c.selection.top
                                                        : c.height;
    const std::vector<uint8_t> frame = BoardModel(0).OutputFrame(1);
    // Rows are checked past 486, and they must stay black. An 800 by 600 image keeps only its
    // top-left 720 by 486.
    for (int y = 0; y < 490; ++y) {
      for (int x = 0; x < 720; ++x) {
        std::array<uint8_t, 4> e{0, 0, 0, 0};
        if (x >= c.left && x < c.left + w && y >= c.top && y < c.top + h && y < 486) {
          e = Expected(image, x, y, c.left, c.top, c.sx, c.sy);
        }
        ASSERT_EQ(std::memcmp(&frame[(static_cast<size_t>(y) * 720 + x) * 4], e.data(), 4), 0) << x << "," << y;
      }
    }
  }
}

TEST_F(ExportTest, VerticalFilterWeighsNeighboursAndBlackBeyondTheImage) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS)}));
  BoardModel(0).Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  const struct {
    int rows;
    std::vector<uint8_t> expected;  // each image row's filtered value, top to bottom
  } cases[] = {{1, {127}}, {3, {190, 253, 190}}};
  for (const auto& c : cases) {
    RunResult run = Send(Flat(720, c.rows, 255), {0, "OCho", false, true});
    ASSERT_EQ(run.error, kNoError) << run.problem;
    const std::vector<uint8_t> frame = BoardModel(0).OutputFrame(1);
    // The image is centred vertically: 1 row lands at 242 and 3 rows at 241. Every byte of a row,
    // alpha included, must hold the filtered value.
    const int top = (486 - c.rows) / 2;
    for (int r = 0; r < c.rows; ++r) {
      const uint8_t* line = &frame[static_cast<size_t>(top + r) * 720 * 4];
      for (int x = 0; x < 720 * 4; ++x) ASSERT_EQ(line[x], c.expected[static_cast<size_t>(r)]) << r << "," << x;
    }
    // The row above the image stays black, so the filter writes no rows outside the image.
    EXPECT_EQ(frame[static_cast<size_t>(top - 1) * 720 * 4], 0);
  }
}

TEST_F(ExportTest, AlphaAndVideoWithKeyGoToChannelOne) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kRavu2)}));
  ryx::sim::Board& b = BoardModel(0);
  b.Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  b.Write(RegCh1OutputFrame, 1);
  b.Write(RegCh2OutputFrame, 5);
  for (const char* choice : {"OCho", "KCho"}) {
    SCOPED_TRACE(choice);
    // Reset before each choice, so each send must write the register itself.
    b.Write(RegVidProcControl, 0x1C5);
    const uint32_t ch2Output = b.Read(RegCh2OutputFrame);
    const Document image = Pattern(720, 486, 4);
    RunResult run = Send(image, {0, choice});
    ASSERT_EQ(run.error, kNoError) << run.problem;
    EXPECT_EQ(b.Read(RegVidProcControl), 0x205u);  // channel 2 shows the key
    // Both choices write channel 1 only. Channel 2's frame on air does not move.
    EXPECT_EQ(b.Read(RegCh2OutputFrame), ch2Output);
    const std::vector<uint8_t> frame = b.OutputFrame(1);
    for (int y = 0; y < 486; y += 5) {
      for (int x = 0; x < 720; x += 3) {
        const auto e = Expected(image, x, y, 0, 0);
        ASSERT_EQ(std::memcmp(&frame[(static_cast<size_t>(y) * 720 + x) * 4], e.data(), 4), 0) << x << "," << y;
      }
    }
  }
}

// Every record field the module writes: maxData at prepare, one row's rectangle and planes per request, and
// an empty rectangle at continue.
TEST_F(ExportTest, TheRecordAsTheModuleFillsIt) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS)}));
  BoardModel(0).Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  ExportHost host(Export(), suites_);
  // Poisons maxData and the rectangle before every call. The checks after each call then show what
  // the module itself wrote.
  host.beforeCall = [](int16_t, ExportRecord& r) {
    r.maxData = 777;
    r.theRect = {1, 2, 3, 4};
  };
  host.afterCall = [](int16_t selector, ExportRecord& r) {
    if (selector == kExportPrepare) {
      EXPECT_EQ(r.maxData, 0);
    }
    if (selector == kExportContinue) {
      EXPECT_EQ(r.theRect.top | r.theRect.left | r.theRect.bottom | r.theRect.right, 0);
    }
  };
  std::vector<int> rows;
  host.onAdvance = [&](const ExportRecord& r) -> HostError {
    EXPECT_EQ(r.theRect.left, 20);
    EXPECT_EQ(r.theRect.right, 60);
    EXPECT_EQ(r.theRect.bottom, r.theRect.top + 1);
    EXPECT_EQ(r.loPlane, 0);
    EXPECT_EQ(r.hiPlane, 3);
    rows.push_back(r.theRect.top);
    return kNoError;
  };
  RunOptions o = Replay(Parameters({}));
  // The selection is top 10, left 20, bottom 30, right 60, so the module requests rows 10 to 29
  // one at a time, each over columns 20 to 60, with planes 0 to 3 of the four-plane image.
  o.selection = {10, 20, 30, 60};
  RunResult run = host.Run(Pattern(100, 100, 4), o);
  EXPECT_EQ(run.error, kNoError) << run.problem;
  ASSERT_EQ(rows.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rows[static_cast<size_t>(i)], 10 + i);
  const std::vector<int16_t> selectors = {kExportPrepare, kExportStart, kExportContinue, kExportFinish};
  // Exactly one continue call fetches all twenty rows.
  ASSERT_EQ(run.calls.size(), selectors.size());
  for (size_t i = 0; i < selectors.size(); ++i) EXPECT_EQ(run.calls[i].selector, selectors[i]);
}

TEST_F(ExportTest, TheParametersAreRecordedAtFinish) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kRavu2), Board(kRavu2)}));
  BoardModel(1).Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  // Board index 1 is recorded as "2Ebo", and the aspect and filter flags as given.
  RunResult run = Send(Pattern(16, 16, 3), {1, "TCho", true, true});
  EXPECT_EQ(run.error, kNoError) << run.problem;
  ASSERT_TRUE(run.recorded);
  EXPECT_EQ(DescriptorToText(*run.recorded),
            "boolean aSpC true\nboolean vEfR true\nenum ExBd NEbo 2Ebo\nenum ExCh NCho TCho\n");
  EXPECT_EQ(run.recordInfo, kRecordDialogOptional);
  // No handle is left open and no suite was misused after the run.
  EXPECT_EQ(suites_.LiveHandles(), 0u);
  EXPECT_EQ(suites_.MisuseCount(), 0u);
}

TEST_F(ExportTest, FailuresLeaveTheBoardAsItWas) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({}));
  RunResult run = Send(Pattern(16, 16, 3), {});
  EXPECT_EQ(run.error, kErrorAlreadyShown);
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Orx Board Not Found or Driver Not Loaded");
  exporter_.reset();

  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS)}));
  ryx::sim::Board& b = BoardModel(0);
  b.Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  b.Write(RegCh1PCIAccessFrame, 2);
  // Board 0's channel-1 frame numbers as set up: access frame 2 and nothing moved on air.
  auto untouched = [&] {
    EXPECT_EQ(b.Read(RegCh1PCIAccessFrame), 2u);
    EXPECT_EQ(b.Read(RegCh1OutputFrame), 0u);
  };

  // A board that is not there: the box this time, too.
  run = Send(Pattern(16, 16, 3), {4});
  // Board index 4 with one board present is refused with a single box, and nothing is written.
  EXPECT_EQ(run.error, kErrorAlreadyShown);
  EXPECT_EQ(Boxes().size(), 1u);
  untouched();

  // A frame no raster is known for.
  b.Write(RegRollControl, 0x80000000);
  run = Send(Pattern(16, 16, 3), {});
  EXPECT_EQ(run.error, kErrorAlreadyShown);
  boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "The Orx Board's Video Format Cannot Be Used");
  untouched();
  // Cleared so the later sends see a usable raster again.
  b.Write(RegRollControl, 0);

  // No advanceState.
  RunOptions o = Replay(Parameters({}));
  // Without advanceState the run ends as cancelled, and a box explains why.
  o.advanceState = false;
  run = Send(Pattern(16, 16, 3), {}, o);
  EXPECT_TRUE(run.cancelled);
  boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "This plug-in requires Adobe Photoshop\xC2\xAE 3.0 or later functionality.");
  untouched();

  // A grayscale image is accepted and sends nothing.
  Document grey = Pattern(16, 16, 3);
  grey.imageMode = kImageModeGrayScale;
  // A grayscale image ends without error, but no row is requested.
  run = Send(grey, {});
  EXPECT_EQ(run.error, kNoError);
  EXPECT_EQ(run.rowsServed, 0u);
  untouched();

  // Cancelled in the dialog: the user's cancel code and nothing sent.
  steps_.Post({[] { ryx::user::ClickWindow(GetDlgItem(FindWindowA(nullptr, "Pemu-HD Export"), IDCANCEL)); }});
  run = Send(Pattern(16, 16, 3), {}, Interactive());
  // The cancel shows as run.cancelled while the error stays kNoError.
  EXPECT_TRUE(run.cancelled);
  EXPECT_EQ(run.error, kNoError);
  EXPECT_EQ(run.rowsServed, 0u);
  untouched();

  // A row the host fails keeps what its ring slot held: here the row four above it.
  onAdvance = [](const ExportRecord& r) -> HostError { return r.theRect.top == 5 ? -1 : kNoError; };
  // The fourth Send with a set onAdvance. Row 5 fails, and the frame's row 5 must then hold image
  // row 1.
  const Document image = Pattern(720, 486, 3);
  run = Send(image, {});
  EXPECT_EQ(run.error, kNoError) << run.problem;
  const std::vector<uint8_t> frame = b.OutputFrame(1);
  for (int x = 0; x < 720; ++x) {
    const auto e = Expected(image, x, 1, 0, 0);
    ASSERT_EQ(std::memcmp(&frame[(5 * 720 + static_cast<size_t>(x)) * 4], e.data(), 4), 0) << x;
  }
  // The failed row raises no box, and the run still reports no error.
  EXPECT_TRUE(Boxes().empty());
  exporter_.reset();

  // A board this generation of the board classes has no memory layout for is refused as such, untouched.
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(0x10196500)}));
  ryx::sim::Board& later = BoardModel(0);
  later.Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  later.Write(RegCh1PCIAccessFrame, 2);
  const std::vector<uint8_t> onAir = later.OutputFrame(1);
  run = Send(Pattern(16, 16, 3), {});
  EXPECT_EQ(run.error, kErrorAlreadyShown);
  EXPECT_EQ(run.rowsServed, 0u);
  boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "This board model is not supported by the plug-in");
  EXPECT_EQ(later.Read(RegCh1PCIAccessFrame), 2u);
  EXPECT_EQ(later.Read(RegCh1OutputFrame), 0u);
  // The whole frame on air is compared, not just the registers, so the refusal wrote no pixel.
  EXPECT_TRUE(later.OutputFrame(1) == onAir);
}

TEST_F(ExportTest, BadParameterBlocksAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS)}));
  auto entry = reinterpret_cast<EntryPoint>(Export().Symbol("ENTRYPOINT"));
  ASSERT_NE(entry, nullptr);
  ExportRecord record;
  intptr_t data = 0;
  int16_t result = 0;
  // A null record, a record whose size is 8, and an unknown selector 9 all return
  // kExportBadParameters. The data word stays 0 throughout.
  entry(kExportStart, nullptr, &data, &result);
  EXPECT_EQ(result, kExportBadParameters);
  record.recordSize = 8;
  entry(kExportStart, &record, &data, &result);
  EXPECT_EQ(result, kExportBadParameters);
  entry(9, &record, &data, &result);
  EXPECT_EQ(result, kExportBadParameters);
  EXPECT_EQ(data, 0);
  ExportHost host(Export(), suites_);
  // About succeeds and shows a single box under the module's caption.
  EXPECT_EQ(host.About(nullptr), kNoError);
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "PemuHDExport");
}

}  // namespace
}  // namespace plugintest
