// End to end through the library, the board host, the driver and the board model: a test pattern drawn on a
// board is grabbed back into an image file, which decodes to the pattern's colours.
#include <gtest/gtest.h>

#include <string>

#include "devlib/COrx2Card.h"
#include "devlib/COrx2FrameGrabber.h"
#include "devlib/COrx2TestPattern.h"
#include "devlib/Registers.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/imaging/imaging.h"
#include "ryx/sim/board.h"
#include "windriver/driver.h"

namespace {

TEST(PatternGrabTest, ColourBarsDrawnOnTheBoardComeBackInTheImageFile) {
  const struct {
    VideoFormat format;
    uint32_t width, height;
    int tolerance;  // the HD matrix runs a few steps hot on saturated colours
  } cases[] = {
      {kFormat525_5994, 720, 486, 3},
      {kFormat1080i5994, 1920, 1080, 8},
  };
  // 100% bars: white, yellow, cyan, green, magenta, red, blue, black (R, G, B).
  const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                              {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ryx::boardhost::TestHost host(DriverEntry, {ryx::boardhost::BoardSpec{.board_id = 0x10196500}});
    ASSERT_TRUE(host.Ok()) << host.Error();
    {
      COrx2Card card(0);
      ASSERT_TRUE(card.SetVideoFormat(c.format));
    }
    {
      COrx2TestPattern pattern(0);
      ASSERT_TRUE(pattern.IsOpen());
      pattern.SetChannel(1);
      ASSERT_TRUE(pattern.DownloadTestPattern(kPattern100ColorBars));
    }
    const uint32_t on_air = host.host().Board(0).Read(RegCh1OutputFrame);
    const std::string path = host.Folder() + "/bars.tif";
    {
      COrx2FrameGrabber grabber(0);
      grabber.SetCaptureTo(kCaptureToTiff);
      grabber.SetCaptureFileName(path);
      ASSERT_TRUE(grabber.ConvertFrameToBitmap(1, on_air, false));
      ASSERT_TRUE(grabber.SaveBitmap());
    }
    CWinBmp image;
    CAnyPicDecoder().MakeBmpFromFile(path.c_str(), &image);
    ASSERT_EQ(image.GetWidth(), static_cast<LONG>(c.width));
    ASSERT_EQ(image.GetHeight(), static_cast<LONG>(c.height));
    const BYTE* line = image.GetLine(static_cast<LONG>(c.height / 2));
    for (uint32_t i = 0; i < 8; ++i) {
      const BYTE* p = line + 4 * ((2 * i + 1) * c.width / 16);  // B, G, R, A
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_NEAR(p[2 - ch], bars[i][ch], c.tolerance) << "bar " << i << " channel " << ch;
      }
    }
  }
}

}  // namespace
