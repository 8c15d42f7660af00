// The settings store with no board present: defaults read and written back, setters that store only,
// malformed values replaced by their defaults alone, and the capture path.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "PanelTestSupport.h"
#include "panel/PanelBoard.h"
#include "panel/SettingsStore.h"
#include "ryx/boardhost/test_host.h"
#include "windriver/driver.h"

namespace {

using panel_test::BoardKey;
using panel_test::kParams;
using panel_test::StoredDword;
using panel_test::StoredString;
using panel_test::StoreDword;
using panel_test::StoreRaw;

// Each test gets a board host over DriverEntry with no boards, plus a temporary home and config
// folder set through the environment with XDG_PICTURES_DIR removed, so the default capture path
// lies in that home folder.
class PanelNoBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A board host with an empty bus: the panel's open fails as it does on a machine without boards.
    host_ = std::make_unique<ryx::boardhost::TestHost>(DriverEntry, std::vector<ryx::boardhost::BoardSpec>{});
    ASSERT_TRUE(host_->Ok()) << host_->Error();
  }
  void TearDown() override { host_.reset(); }

  // The default capture file is Orx2Capture.bmp directly in the temporary home.
  std::string DefaultCapturePath() const { return folder_.Home() + "/Orx2Capture.bmp"; }

  // folder_ is declared before the ScopedEnv members because their initializers call it, and
  // members are built in declaration order.
  panel_test::TempFolder folder_;
  panel_test::ScopedEnv home_{"HOME", folder_.Home().c_str()};
  panel_test::ScopedEnv config_{"XDG_CONFIG_HOME", folder_.Config().c_str()};
  panel_test::ScopedEnv pictures_{"XDG_PICTURES_DIR", nullptr};
  std::unique_ptr<ryx::boardhost::TestHost> host_;
};

struct DefaultCase {
  int key;  // board number 1..8, or 0 for Params
  const char* name;
  DWORD value;
  // Reads the value through the board's own getter; bool getters are widened with DWORD{} so every
  // case compares alike.
  std::function<DWORD(PanelBoard&)> get;
};

TEST_F(PanelNoBoardTest, EveryDefaultIsReadAndWrittenBack) {
  // Constructing PanelBoard alone creates the Ryx key, the panel's Params key and Board1 through
  // Board8; Board9 is not made.
  PanelBoard board;
  for (const char* key : {"Software\\Ryx", "Software\\Ryx\\PemuHD ControlPanel\\Params"}) {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_READ, &k), ERROR_SUCCESS) << key;
    RegCloseKey(k);
  }
  for (int i = 1; i <= 8; ++i) {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, BoardKey(i).c_str(), 0, KEY_READ, &k), ERROR_SUCCESS) << i;
    RegCloseKey(k);
  }
  HKEY none = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, BoardKey(9).c_str(), 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);

  // Key 1 is Board1 and key 0 the shared Params key; every value is given with the default its
  // first read must return.
  const DefaultCase cases[] = {
      {1, "VideoFormat", 3, [](PanelBoard& b) { return b.GetVideoFormat(); }},
      {1, "ReferenceSource", 0, [](PanelBoard& b) { return b.GetReferenceSource(); }},
      {1, "RelativeVideoPlaybackDelay", 48, [](PanelBoard& b) { return b.GetRelativeVideoPlaybackDelay(); }},
      {1, "AudioRecordPinDelay", 10, [](PanelBoard& b) { return b.GetAudioRecordPinDelay(); }},
      {1, "Ch1DitherFor8BitInputs", 1, [](PanelBoard& b) { return b.GetDitherFor8BitInputs(1); }},
      {1, "Ch2DitherFor8BitInputs", 1, [](PanelBoard& b) { return b.GetDitherFor8BitInputs(2); }},
      {1, "Force64", 0, [](PanelBoard& b) { return b.GetForce64(); }},
      {1, "StrictTiming", 0, [](PanelBoard& b) { return b.GetStrictTiming(); }},
      {1, "TestPatternCh1", 0, [](PanelBoard& b) { return b.GetTestPattern(1); }},
      {1, "TestPatternCh2", 0, [](PanelBoard& b) { return b.GetTestPattern(2); }},
      {1, "TestpatternSignalMaskCh1", 7, [](PanelBoard& b) { return b.GetTestpatternSignalMask(1); }},
      {1, "TestpatternSignalMaskCh2", 7, [](PanelBoard& b) { return b.GetTestpatternSignalMask(2); }},
      {1, "VideoProcessing Enable", 0, [](PanelBoard& b) { return DWORD{b.GetVideoProcessingEnable()}; }},
      {1, "ForegroundVideoCrosspoint", 0, [](PanelBoard& b) { return b.GetForegroundVideoCrosspoint(); }},
      {1, "ForegroundKeyCrosspoint", 0, [](PanelBoard& b) { return b.GetForegroundKeyCrosspoint(); }},
      {1, "BackgroundVideoCrosspoint", 0, [](PanelBoard& b) { return b.GetBackgroundVideoCrosspoint(); }},
      {1, "BackgroundKeyCrosspoint", 0, [](PanelBoard& b) { return b.GetBackgroundKeyCrosspoint(); }},
      {1, "VidProcMode", 0, [](PanelBoard& b) { return b.GetVidProcMode(); }},
      {1, "Ch2OutputMode", 0, [](PanelBoard& b) { return b.GetCh2OutputMode(); }},
      {1, "SplitMode", 0, [](PanelBoard& b) { return b.GetSplitMode(); }},
      {1, "MixCoefficient", 0, [](PanelBoard& b) { return b.GetMixCoefficient(); }},
      {1, "WipePosition", 0x8000, [](PanelBoard& b) { return b.GetWipePosition(); }},
      {1, "WipeSoftness", 0, [](PanelBoard& b) { return b.GetWipeSoftness(); }},
      {1, "SlitStart", 21845, [](PanelBoard& b) { return b.GetSlitStart(); }},
      {1, "SlitWidth", 0x8000, [](PanelBoard& b) { return b.GetSlitWidth(); }},
      {1, "Pemu2Input", 0, [](PanelBoard& b) { return b.GetPemu2Input(); }},
      {1, "Pemu2SecondaryFormat", 32, [](PanelBoard& b) { return b.GetPemu2SecondaryFormat(); }},
      {1, "Pemu2DownConvertMode", 0, [](PanelBoard& b) { return b.GetPemu2DownConvertMode(); }},
      {1, "Pemu2SDIOutput1VideoSelect", 0, [](PanelBoard& b) { return b.GetPemu2SDIOutput1VideoSelect(); }},
      {1, "Pemu2SDIOutput2VideoSelect", 0, [](PanelBoard& b) { return b.GetPemu2SDIOutput2VideoSelect(); }},
      {1, "Pemu2AnalogOutputVideoSelect", 0, [](PanelBoard& b) { return b.GetPemu2AnalogOutputVideoSelect(); }},
      {1, "Pemu2AnalogOutputType", 1, [](PanelBoard& b) { return b.GetPemu2AnalogOutputType(); }},
      {1, "Pemu2AnalogBlackLevel", 0, [](PanelBoard& b) { return b.GetPemu2AnalogBlackLevel(); }},
      {1, "PemuLSAnalogOutputType", 1, [](PanelBoard& b) { return b.GetPemuLSAnalogOutputType(); }},
      {1, "PemuLSAnalogInputType", 1, [](PanelBoard& b) { return b.GetPemuLSAnalogInputType(); }},
      {0, "WindowsMediaPlayerPreference", 1, [](PanelBoard& b) { return b.GetWindowsMediaPlayerPreference(); }},
      {0, "CaptureFrom", 0, [](PanelBoard& b) { return b.GetCaptureFrom(); }},
      {0, "CaptureTo", 1, [](PanelBoard& b) { return b.GetCaptureTo(); }},
      {0, "CaptureMode", 1, [](PanelBoard& b) { return b.GetCaptureMode(); }},
      {0, "CaptureSize", 0, [](PanelBoard& b) { return b.GetCaptureSize(); }},
      {0, "CaptureJPGQuality", 0, [](PanelBoard& b) { return b.GetCaptureJPGQuality(); }},
      {0, "CaptureAutoIncrement", 0, [](PanelBoard& b) { return DWORD{b.GetCaptureAutoIncrement()}; }},
      {0, "CaptureAspectConvert", 0, [](PanelBoard& b) { return DWORD{b.GetCaptureAspectConvert()}; }},
      {0, "AutoClipboardDownload", 0, [](PanelBoard& b) { return DWORD{b.GetAutoClipboardDownload()}; }},
  };
  for (const DefaultCase& c : cases) {
    const std::string key = c.key ? BoardKey(c.key) : kParams;
    // Checking before the read shows that this getter, not the constructor or an earlier read,
    // writes the default.
    EXPECT_FALSE(StoredDword(key, c.name)) << c.name << " is there before its first read";
    EXPECT_EQ(c.get(board), c.value) << c.name;
    EXPECT_EQ(StoredDword(key, c.name), c.value) << c.name;
  }

  // The capture file name follows the same rule as a string: absent, read as the default path,
  // stored, and reflected in the capture file settings.
  EXPECT_FALSE(StoredString(kParams, "CaptureFileName"));
  std::string path;
  board.ReadCaptureFileName(path);
  EXPECT_EQ(path, DefaultCapturePath());
  EXPECT_EQ(StoredString(kParams, "CaptureFileName"), DefaultCapturePath());
  EXPECT_EQ(board.GetCaptureFileSettings().Path(), DefaultCapturePath());
}

TEST_F(PanelNoBoardTest, SettersStoreOnlyAndOpenStoresTheReappliedValuesAgain) {
  PanelBoard board;
  // With no board on the bus OpenBoard fails and the ID reads 0xFFFFFFFF, but the index passed is
  // kept, and index 2 selects the Board3 key.
  EXPECT_FALSE(board.OpenBoard(2));
  EXPECT_FALSE(board.IsOpen());
  EXPECT_EQ(board.GetBoardID(), 0xFFFFFFFFu);
  EXPECT_EQ(board.GetBoardIndex(), 2u);

  // What the open stores again (its steps run the full setters), and what it leaves alone: the test patterns,
  // the four values left as the board has them, and without a board the values of a board model.
  for (const char* name : {"VideoFormat", "ReferenceSource", "RelativeVideoPlaybackDelay", "AudioRecordPinDelay",
                           "Ch1DitherFor8BitInputs", "VideoProcessing Enable"}) {
    EXPECT_TRUE(StoredDword(BoardKey(3), name)) << name;
  }
  for (const char* name : {"Force64", "StrictTiming", "Ch2DitherFor8BitInputs", "Pemu2AnalogBlackLevel", "Pemu2Input",
                           "PemuLSAnalogInputType", "TestPatternCh1", "Pemu2SecondaryFormat"}) {
    EXPECT_FALSE(StoredDword(BoardKey(3), name)) << name;
  }
  // Of the Params values, the open stores the player preference and the capture file name but not
  // CaptureTo.
  EXPECT_EQ(StoredDword(kParams, "WindowsMediaPlayerPreference"), 1u);
  EXPECT_FALSE(StoredDword(kParams, "CaptureTo"));
  EXPECT_EQ(StoredString(kParams, "CaptureFileName"), DefaultCapturePath());
  EXPECT_FALSE(StoredDword(BoardKey(1), "VideoFormat"));  // the board index chose Board3

  // Setters store under Board3 and report success with nothing to apply.
  EXPECT_TRUE(board.SetVideoFormat(33));
  EXPECT_TRUE(board.SetReferenceSource(2));
  EXPECT_TRUE(board.SetDitherFor8BitInputs(2, 0));
  EXPECT_TRUE(board.SetDitherFor8BitInputs(7, 0));  // any channel but 1 is channel 2
  // Only channel 2's signal mask changes; channel 1 still reads its default 7.
  EXPECT_TRUE(board.SetTestpatternSignalMask(2, 1));
  EXPECT_TRUE(board.SetTestPattern(1, 4));
  EXPECT_TRUE(board.SetVideoProcessingEnable(true));
  EXPECT_TRUE(board.SetSlitWidth(0x1234));
  EXPECT_TRUE(board.SetPemu2AnalogBlackLevel(1));
  EXPECT_TRUE(board.SetCaptureTo(3));
  EXPECT_TRUE(board.SetCaptureAutoIncrement(true));
  EXPECT_TRUE(board.StoreWindowsMediaPlayerPreference(0));
  EXPECT_EQ(StoredDword(BoardKey(3), "VideoFormat"), 33u);
  EXPECT_EQ(StoredDword(BoardKey(3), "ReferenceSource"), 2u);
  EXPECT_EQ(StoredDword(BoardKey(3), "Ch2DitherFor8BitInputs"), 0u);
  EXPECT_EQ(StoredDword(BoardKey(3), "TestpatternSignalMaskCh2"), 1u);
  EXPECT_EQ(board.GetTestpatternSignalMask(1), 7u);
  EXPECT_EQ(StoredDword(BoardKey(3), "TestPatternCh1"), 4u);
  EXPECT_EQ(StoredDword(BoardKey(3), "VideoProcessing Enable"), 1u);
  EXPECT_EQ(StoredDword(BoardKey(3), "SlitWidth"), 0x1234u);
  EXPECT_EQ(StoredDword(BoardKey(3), "Pemu2AnalogBlackLevel"), 1u);
  EXPECT_EQ(StoredDword(kParams, "CaptureTo"), 3u);
  EXPECT_EQ(StoredDword(kParams, "CaptureAutoIncrement"), 1u);
  EXPECT_EQ(StoredDword(kParams, "WindowsMediaPlayerPreference"), 0u);

  // Nothing is cached: a second panel object sees the first one's writes, and the shared values.
  PanelBoard other;
  other.OpenBoard(2);
  EXPECT_EQ(other.GetVideoFormat(), 33u);
  EXPECT_EQ(other.GetCaptureTo(), 3u);
  EXPECT_TRUE(other.SetSlitStart(99));
  EXPECT_EQ(board.GetSlitStart(), 99u);

  // Without a board no format group is offered; the reference sources always are.
  EXPECT_EQ(board.GetSDFormatCount(), 0u);
  EXPECT_EQ(board.GetHDFormatCount(), 0u);
  EXPECT_EQ(board.Get2KFormatCount(), 0u);
  EXPECT_EQ(board.GetReferenceSourceCount(), 4u);
  // Reference source names run from 0 to 3, and index 4 gives an empty string; format names come
  // back as stored, trailing spaces included.
  EXPECT_STREQ(board.GetReferenceSourceName(3), "FreeRun");
  EXPECT_STREQ(board.GetReferenceSourceName(4), "");
  EXPECT_STREQ(board.GetHDFormatName(16), "720p 50 Hz.");
  EXPECT_STREQ(board.GetHDFormatName(12), "1080p 2K 23.98 Hz.   ");
  EXPECT_STREQ(board.GetSDFormatName(0), "525 59.94Hz");
  EXPECT_STREQ(board.Get2KFormatName(1), "1556psf 2K 15.00Hz");
}

TEST_F(PanelNoBoardTest, MalformedValuesFallBackToTheirDefaultsAlone) {
  PanelBoard board;
  const std::string key = BoardKey(1);
  const uint64_t qword = 5;
  const uint16_t half = 2;
  // Four values are made unreadable: eight bytes, a string, two bytes and a DWORD-sized binary.
  StoreRaw(key, "RelativeVideoPlaybackDelay", REG_QWORD, &qword, sizeof qword);
  StoreRaw(key, "ReferenceSource", REG_SZ, "2\0\0", 4);
  StoreRaw(key, "AudioRecordPinDelay", REG_DWORD, &half, sizeof half);
  StoreRaw(key, "VideoFormat", REG_BINARY, "\x21\0\0\0", 4);
  StoreDword(key, "SlitStart", 1234);
  StoreDword(key, "MixCoefficient", 0x4000);

  // Each bad value gives its default, stored back as a DWORD; the well-formed SlitStart reads as
  // stored, and MixCoefficient, never read, keeps its 0x4000.
  EXPECT_EQ(board.GetRelativeVideoPlaybackDelay(), 48u);
  EXPECT_EQ(board.GetReferenceSource(), 0u);
  EXPECT_EQ(board.GetAudioRecordPinDelay(), 10u);
  EXPECT_EQ(board.GetVideoFormat(), 3u);
  EXPECT_EQ(StoredDword(key, "RelativeVideoPlaybackDelay"), 48u);
  EXPECT_EQ(StoredDword(key, "ReferenceSource"), 0u);
  EXPECT_EQ(StoredDword(key, "AudioRecordPinDelay"), 10u);
  EXPECT_EQ(StoredDword(key, "VideoFormat"), 3u);
  EXPECT_EQ(board.GetSlitStart(), 1234u);
  EXPECT_EQ(StoredDword(key, "MixCoefficient"), 0x4000u);

  // The capture path: unterminated, of another type, 255 characters or longer.
  StoreDword(kParams, "CaptureTo", 4);
  // 254 characters plus the terminator is the longest name accepted; 255 characters already falls
  // back to the default path.
  const std::string at_limit(254, 'p');
  const std::string unterminated = "/caps/shot.bmp";
  const DWORD number = 7;
  const std::string too_long(255, 'q');
  struct Case {
    const char* what;
    DWORD type;
    const void* data;
    size_t size;
    std::string expected;
  };
  const Case cases[] = {
      {"fits", REG_SZ, at_limit.c_str(), at_limit.size() + 1, at_limit},
      {"unterminated", REG_SZ, unterminated.data(), unterminated.size(), DefaultCapturePath()},
      {"a number", REG_DWORD, &number, sizeof number, DefaultCapturePath()},
      {"255 characters", REG_SZ, too_long.c_str(), too_long.size() + 1, DefaultCapturePath()},
  };
  // Each case is checked three ways: the path returned, the string written back and the capture
  // file settings.
  for (const Case& c : cases) {
    StoreRaw(kParams, "CaptureFileName", c.type, c.data, c.size);
    std::string path;
    board.ReadCaptureFileName(path);
    EXPECT_EQ(path, c.expected) << c.what;
    EXPECT_EQ(StoredString(kParams, "CaptureFileName"), c.expected) << c.what;
    EXPECT_EQ(board.GetCaptureFileSettings().Path(), c.expected) << c.what;
  }
  EXPECT_EQ(StoredDword(kParams, "CaptureTo"), 4u);
}

TEST_F(PanelNoBoardTest, CaptureFileNameIsCompletedAndStored) {
  PanelBoard board;
  // Even though the open fails, the capture file settings start from the default path.
  board.OpenBoard(0);
  ASSERT_EQ(board.GetCaptureFileSettings().Path(), DefaultCapturePath());

  std::string path = "grab.jpg";
  // A bare file name is completed against the home folder, written back into the argument and
  // stored.
  EXPECT_TRUE(board.SetCaptureFileName(path));
  EXPECT_EQ(path, folder_.Home() + "/grab.jpg");
  EXPECT_EQ(StoredString(kParams, "CaptureFileName"), path);

  // This path points into a folder that does not exist yet, and setting it creates the folder.
  path = folder_.Path() + "/captures/one.bmp";
  EXPECT_TRUE(board.SetCaptureFileName(path));
  EXPECT_TRUE(CFilePath::IsDirectory(folder_.Path() + "/captures"));
  std::string read;
  board.ReadCaptureFileName(read);
  EXPECT_EQ(read, folder_.Path() + "/captures/one.bmp");
}

TEST_F(PanelNoBoardTest, KeyIndicesOutsideTheTableAreRefused) {
  std::string path;
  // Index -1 names Params and 0 to 7 name Board1 to Board8; 8 and -2 fall outside and are refused.
  EXPECT_TRUE(SettingKeyPath(-1, path));
  EXPECT_EQ(path, "HKEY_CURRENT_USER\\Software\\Ryx\\PemuHD ControlPanel\\Params");
  EXPECT_TRUE(SettingKeyPath(7, path));
  EXPECT_EQ(path, "HKEY_CURRENT_USER\\Software\\Ryx\\PemuHD\\Board8");
  EXPECT_FALSE(SettingKeyPath(8, path));
  EXPECT_FALSE(SettingKeyPath(-2, path));
  // With the keys created, an out-of-range index still writes nothing, and a read at it returns
  // the default given, 9.
  ASSERT_TRUE(CreateRegistryKeys());
  EXPECT_FALSE(WriteSettingDWORD(8, "VideoFormat", 5));
  EXPECT_EQ(ReadSettingDWORD(8, "VideoFormat", 9), 9u);
  EXPECT_FALSE(StoredDword(BoardKey(9), "VideoFormat"));
}

}  // namespace
