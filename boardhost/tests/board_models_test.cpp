// Every board ID as the board model, the library and the driver know it: the facts they share must
// agree, or a board that starts in the host would be read or written at the wrong places.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devlib/BoardModels.h"
#include "devlib/BoardTables.h"
#include "devlib/Registers.h"
#include "devlib/VideoFormats.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/clock.h"
#include "ryx/sim/board.h"
#include "ryx/sim/video_timing.h"
#include "windriver/driver.h"
#include "windriver/features.h"

namespace {

std::set<uint32_t> ModelIds() {
  std::set<uint32_t> ids;
  for (const BoardModel& m : kBoardModels)
    if (m.id != kNoBoardId) ids.insert(m.id);
  return ids;
}

TEST(BoardModels, TheSameBoardsEverywhere) {
  std::set<uint32_t> sim_ids;
  for (const ryx::sim::BoardLayout& l : ryx::sim::BoardLayouts()) sim_ids.insert(l.board_id);
  EXPECT_EQ(sim_ids, ModelIds());
  for (uint32_t id : ModelIds()) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    EXPECT_TRUE(IsKnownBoardId(id));
    EXPECT_EQ(FeaturesOf(id).board_id, id);  // a row of its own, not the row of unknown boards
  }
}

TEST(BoardModels, SharedFactsAgree) {
  ryx::Clock::InstallNew(ryx::ClockMode::kVirtual);
  for (uint32_t id : ModelIds()) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    const ryx::sim::BoardLayout* hw = ryx::sim::FindBoardLayout(id);
    ASSERT_NE(hw, nullptr);

    // Identity and memory: the model and the library.
    EXPECT_EQ(hw->sd, BoardSupportsSD(id));
    EXPECT_EQ(hw->hd, BoardSupportsHD(id));
    EXPECT_EQ(hw->channels, GetChannelCount(id));
    EXPECT_EQ(hw->register_space, GetRegisterSpaceSize(id));
    EXPECT_EQ(hw->memory_size, GetMemorySize(id));
    EXPECT_EQ(hw->channel2_offset, GetChannel2Offset(id));
    EXPECT_EQ(hw->separate_windows, BoardHasSeparateChannelWindows(id));

    // 2K and DMA engines: the model and the driver (and the library for 2K).
    EXPECT_EQ(hw->two_k, BoardSupports2K(id));
    EXPECT_EQ(hw->two_k, Is2KBoard(id));
    EXPECT_EQ(hw->dma_engines, GetBoardDmaEngineCount(id));

    // Frame geometry under every standard the global control register can hold, as the running model
    // lays out its memory, the library computes and the driver addresses its DMA.
    std::string error;
    ryx::sim::BoardConfig config;
    config.board_id = id;
    std::unique_ptr<ryx::sim::Board> board = ryx::sim::Board::Create(config, &error);
    ASSERT_TRUE(board) << error;
    EXPECT_EQ(hw->frame_size, GetFrameSize(id));
    EXPECT_EQ(hw->frame_count, GetFrameCount(id));
    EXPECT_EQ(GetBoardFrameSize(id), GetFrameSize(id));
    EXPECT_EQ(GetBoardFrameCount(id), GetFrameCount(id));
    for (uint32_t standard = 0; standard < 8; ++standard) {
      SCOPED_TRACE(testing::Message() << "standard " << standard);
      board->Write(RegGlobalControl, standard << 7);
      const auto library = static_cast<VideoStandard>(standard);
      EXPECT_EQ(board->FrameSize(), GetFrameSize(id, library));
      EXPECT_EQ(board->FrameCount(), GetFrameCount(id, library));
      EXPECT_EQ(GetStandardFrameSize(id, standard), GetFrameSize(id, library));
      EXPECT_EQ(GetStandardFrameCount(id, standard), GetFrameCount(id, library));
    }
  }
}

// The video formats an input of the model can carry (the numbers the board host's configuration takes) are
// the formats the library names, with the same standard, geometry and rate.
TEST(BoardModels, TheSameVideoFormatsEverywhere) {
  std::set<uint32_t> model_formats, library_formats;
  for (const ryx::sim::SignalFormat& f : ryx::sim::SignalFormats()) {
    SCOPED_TRACE(testing::Message() << "format " << f.format);
    EXPECT_TRUE(model_formats.insert(f.format).second) << "listed twice";
    const VideoFormatInfo& info = GetVideoFormatInfo(f.format);
    EXPECT_EQ(f.standard, static_cast<uint32_t>(info.standard));
    EXPECT_EQ(f.geometry, static_cast<uint32_t>(info.geometry));
    EXPECT_EQ(f.rate, static_cast<uint32_t>(info.rate));
    EXPECT_EQ(ryx::sim::FindSignalFormat(f.format), &f);
  }
  for (uint32_t f = 0; f < 256; ++f)
    if (IsAssignedVideoFormat(f)) library_formats.insert(f);
  EXPECT_EQ(model_formats, library_formats);
}


// Every model the board host takes starts under the driver, on a video format the board runs: the HD boards
// on 1080i 29.97, the SD-only boards on the first format they offer, 525 lines at 29.97.
TEST(BoardModels, EveryModelStartsOnAFormatItRuns) {
  const std::set<uint32_t> models = ModelIds();
  const std::vector<uint32_t> ids(models.begin(), models.end());
  constexpr size_t kPerHost = 8;
  for (size_t first = 0; first < ids.size(); first += kPerHost) {
    std::vector<ryx::boardhost::BoardSpec> boards;
    for (size_t i = first; i < std::min(ids.size(), first + kPerHost); ++i) boards.push_back({.board_id = ids[i]});
    ryx::boardhost::TestHost test_host(DriverEntry, boards);
    ASSERT_TRUE(test_host.Ok()) << test_host.Error();
    for (size_t i = 0; i < boards.size(); ++i) {
      const uint32_t id = boards[i].board_id;
      SCOPED_TRACE(testing::Message() << std::hex << id);
      EXPECT_EQ(test_host.host().StartStatus(i), STATUS_SUCCESS);
      const VideoFormatReadResult format = VideoFormatFromGlobalControl(test_host.host().Board(i).Read(RegGlobalControl));
      ASSERT_TRUE(format.ok) << format.message;
      EXPECT_EQ(format.format, BoardSupportsHD(id) ? kFormat1080i5994 : kFormat525_5994);
      const bool sd_format = format.format == kFormat525_5994 || format.format == kFormat625_5000;
      EXPECT_TRUE(sd_format ? BoardSupportsSD(id) : BoardSupportsHD(id));
      EXPECT_EQ(test_host.host().Board(i).Read(RegOutputTimingControl), GetVideoFormatInfo(format.format).outputTiming);
    }
  }
}
}  // namespace
