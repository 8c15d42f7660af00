// ryx-imagehost and ryx-fbhost run as the README runs them: against the boardhost program (on its virtual
// clock), each a process of its own loading the modules from the build.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devlib/COrx2Card.h"
#include "devlib/Registers.h"
#include "ryx/cli.h"
#include "ryx/imagehost/document.h"
#include "ryx/imaging/imaging.h"
#include "ryx/sim/picture.h"
#include "ryx/testing/programs.h"
#include "ryx/win32.h"

namespace {

using ryx::testing::Ran;
using ryx::testing::Slurp;

class ProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ryx-hosts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/run/boardhost.sock";
    // An SD board with 525-line bars on input 1, an HD board with its shipped design, 1080p 29.97 on input 1
    // and 625 lines on input 2, and one with 1080i 59.94 on both.
    std::ofstream(dir_ + "/boards.txt")
        << "board 0x10183400 input1=32\nboard 0x10133900 input1=8 input2=33\nboard 0x10133900 input1=2 input2=2\n";
    setenv("RYX_BOARDHOST_SOCKET", socket_.c_str(), 1);
    const std::string data = dir_ + "/data", registry = dir_ + "/registry.sqlite3", config = dir_ + "/boards.txt";
    const ryx::testing::Started host = ryx::testing::StartProgram(
        RYX_BOARDHOST_PROGRAM,
        {"--config", config, "--socket", socket_, "--data", data, "--registry", registry, "--virtual-clock"});
    boardhost_ = host.pid;
    ready_ = host.out;
    ASSERT_GT(boardhost_, 0);
    std::string line;
    ASSERT_TRUE(ryx::testing::ReadLine(ready_, &line));
    ryx::user::SetBoardHostSocket(socket_);
    // Board 0 runs 525 lines, like its input; boards 1 and 2 1080i.
    COrx2Card sd(0), hd(1), keyed(2);
    ASSERT_TRUE(sd.IsOpen() && hd.IsOpen() && keyed.IsOpen());
    ASSERT_TRUE(sd.WriteRegister(RegGlobalControl, kStandard525 << 7 | 4));
    ASSERT_TRUE(hd.WriteRegister(RegGlobalControl, kStandard1080 << 7 | 4));
    ASSERT_TRUE(keyed.WriteRegister(RegGlobalControl, kStandard1080 << 7 | 4));
  }

  void TearDown() override {
    ryx::user::Disconnect();
    if (boardhost_ > 0) {
      kill(boardhost_, SIGTERM);
      ryx::testing::WaitStatus(boardhost_);
    }
    if (ready_) fclose(ready_);
    unsetenv("RYX_BOARDHOST_SOCKET");
    std::filesystem::remove_all(dir_);
  }

  // env: "NAME=value" sets a variable for the child, "NAME" takes it away.
  Ran Run(const char* program, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    return ryx::testing::RunProgram(program, args, dir_, env);
  }

  // The 32-bit pixels of a line of the frame on air on board b's channel 1.
  std::vector<uint8_t> OutputLine(uint16_t board, uint32_t line, uint32_t pixels) {
    COrx2Card card(board);
    uint32_t frame = 0;
    uint8_t* base = nullptr;
    if (!card.GetOutputFrame(1, &frame) || !card.GetFrameBufferAddress(1, frame, &base)) return {};
    const uint8_t* p = base + size_t{line} * pixels * 4;
    return std::vector<uint8_t>(p, p + size_t{pixels} * 4);
  }

  std::string dir_, socket_;
  pid_t boardhost_ = 0;
  FILE* ready_ = nullptr;
};

TEST_F(ProgramsTest, ImageHostAcquiresExportsAndReplays) {
  const std::string out = dir_ + "/out";
  std::filesystem::create_directory(out);
  const std::string recorded = dir_ + "/acquisition.txt";
  Ran r = Run(RYX_IMAGEHOST_PROGRAM,
              {"acquire", "--board", "0", "--source", "input1", "--out", out, "--record", recorded});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("saved " + out + "/PemuHDImport-1.png (720 x 486, 3 planes)"), std::string::npos) << r.out;
  imagehost::Document doc;
  std::string error;
  ASSERT_TRUE(imagehost::LoadDocument(out + "/PemuHDImport-1.png", &doc, &error)) << error;
  ASSERT_EQ(doc.width, 720);
  ASSERT_EQ(doc.height, 486);
  EXPECT_NEAR(doc.At(45, 100)[0], 191, 2);  // the white bar
  EXPECT_NEAR(doc.At(45 + 90 * 3, 100)[2], 0, 2);  // green has no blue
  EXPECT_NE(Slurp(recorded).find("enum cFrM CFRm 1FRm"), std::string::npos);

  // The acquired picture back out on the board's channel 1, pixel for pixel.
  r = Run(RYX_IMAGEHOST_PROGRAM, {"export", out + "/PemuHDImport-1.png", "--board", "0", "--channel", "1"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::vector<uint8_t> line = OutputLine(0, 100, 720);
  ASSERT_EQ(line.size(), 720u * 4);
  for (int x = 0; x < 720; x += 9) {
    const uint8_t* p = doc.At(x, 100);
    EXPECT_EQ(line[size_t(x) * 4 + 2], p[0]) << x;
    EXPECT_EQ(line[size_t(x) * 4 + 1], p[1]) << x;
    EXPECT_EQ(line[size_t(x) * 4 + 0], p[2]) << x;
  }

  // The recorded acquisition replayed into a TIFF, with no dialog, numbered after the PNG already there.
  r = Run(RYX_IMAGEHOST_PROGRAM, {"acquire", "--replay", recorded, "--out", out, "--format", "tiff"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_TRUE(imagehost::LoadDocument(out + "/PemuHDImport-2.tif", &doc, &error)) << error;
  EXPECT_EQ(doc.height, 486);

  // Bad input is refused with a reason, and nothing runs.
  r = Run(RYX_IMAGEHOST_PROGRAM, {"acquire", "--source", "input9"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--source is input1, input2 or both"), std::string::npos) << r.err;
  r = Run(RYX_IMAGEHOST_PROGRAM, {"export", dir_ + "/missing.png"});
  EXPECT_EQ(r.code, 1);
  // A board that is not there: the module's own box, on the standard error.
  r = Run(RYX_IMAGEHOST_PROGRAM, {"acquire", "--board", "5", "--out", out});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[Ryx Video Orx Export Plug-in] Orx Board Not Found or Driver Not Loaded"), std::string::npos)
      << r.err;

  r = Run(RYX_IMAGEHOST_PROGRAM, {"list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("acquire module \"PemuHDImport\" version 4.0, entry point ENTRYPOINT"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("export module \"PemuHDExport\""), std::string::npos) << r.out;
}

TEST_F(ProgramsTest, GraphicsHostDrawsAndCapturesABackground) {
  const std::string bmp = dir_ + "/background.bmp";
  Ran r = Run(RYX_FBHOST_PROGRAM, {"fill", "100", "50", "200", "100", "FF8000", "background", bmp, "close"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("frame 720 x 486"), std::string::npos) << r.out;
  // The rectangle in board 0's frame 0, which the plug-in put on air.
  const std::vector<uint8_t> line = OutputLine(0, 50, 720);
  ASSERT_EQ(line.size(), 720u * 4);
  const uint8_t orange[4] = {0x00, 0x80, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(&line[100 * 4], orange, 4), 0);
  EXPECT_EQ(std::memcmp(&line[299 * 4], orange, 4), 0);
  EXPECT_NE(std::memcmp(&line[300 * 4], orange, 4), 0);
  // The background: input 1's bars at the canvas's size.
  CWinBmp background;
  CAnyPicDecoder().MakeBmpFromFile(bmp.c_str(), &background);
  EXPECT_EQ(background.GetWidth(), 720);
  EXPECT_EQ(background.GetHeight(), 486);
  std::vector<BYTE> row(720 * 4);
  background.GetLineBGRA(100, row.data());
  EXPECT_NEAR(row[45 * 4 + 2], 191, 2);
  COrx2Card card(0);
  uint32_t access = 0;
  ASSERT_TRUE(card.GetPCIAccessFrame(1, &access));
  EXPECT_EQ(access, 1u);  // close left frame 0, on air, alone

  r = Run(RYX_FBHOST_PROGRAM, {"remove-background", bmp});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(bmp));
  r = Run(RYX_FBHOST_PROGRAM, {"fill", "1", "2"});
  EXPECT_EQ(r.code, 2);
  r = Run(RYX_FBHOST_PROGRAM, {"info"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("exports: CaptureBackgroundImage CloseHardware HardwareSettings InitializeHardware "
                       "UpdateRectangle"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("InternalName=OrxInterfaceDLL"), std::string::npos) << r.out;
}

// A rectangle that misses the frame, or has no area, is said and refused before anything is drawn; one partly
// inside is clipped to the frame.
TEST_F(ProgramsTest, GraphicsHostRefusesRectanglesThatDrawNothing) {
  CWinBmp picture;
  picture.Create(8, 8, 32, false);
  const std::string small = dir_ + "/small.bmp";
  CBmpEncoder().MakeFileFromBmp(small.c_str(), &picture);
  const std::string outside = "the rectangle lies wholly outside board 0's 720 x 486 frame; nothing is drawn\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // what the standard error says
  } cases[] = {
      {{"fill", "0", "0", "9", "9", "00FF00", "fill", "5000", "5000", "10", "10", "00FF00"}, 1,
       "ryx-fbhost: fill 5000 5000 10 10: " + outside},
      {{"fill", "0", "0", "9", "9", "00FF00", "fill", "-10", "0", "10", "10", "00FF00"}, 1,
       "ryx-fbhost: fill -10 0 10 10: " + outside},
      {{"fill", "0", "0", "9", "9", "00FF00", "fill", "720", "0", "10", "10", "00FF00"}, 1,
       "ryx-fbhost: fill 720 0 10 10: " + outside},
      {{"image", small, "100", "486"}, 1, "ryx-fbhost: image " + small + " at 100 486 (8 x 8): " + outside},
      {{"fill", "0", "0", "0", "10", "00FF00"}, 2, "the rectangle is empty (W and H are 1 or more)\n"},
      {{"fill", "0", "0", "10", "-1", "00FF00"}, 2, "the rectangle is empty (W and H are 1 or more)\n"},
  };
  const uint8_t green[4] = {0x00, 0xFF, 0x00, 0xFF};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Ran r = Run(RYX_FBHOST_PROGRAM, c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Not even the line's first rectangle reached the board.
    const std::vector<uint8_t> line = OutputLine(0, 0, 720);
    ASSERT_EQ(line.size(), 720u * 4);
    EXPECT_NE(std::memcmp(line.data(), green, 4), 0);
  }
  // Partly inside: the part inside is drawn, up to the frame's last line and column.
  const Ran r = Run(RYX_FBHOST_PROGRAM, {"fill", "710", "480", "100", "100", "00FF00"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<uint8_t> last = OutputLine(0, 485, 720);
  ASSERT_EQ(last.size(), 720u * 4);
  EXPECT_EQ(std::memcmp(&last[719 * 4], green, 4), 0);
  EXPECT_EQ(std::memcmp(&last[710 * 4], green, 4), 0);
  EXPECT_NE(std::memcmp(&last[709 * 4], green, 4), 0);
}

TEST_F(ProgramsTest, HostsMakeTheirFoldersAndRefuseWhatCannotBeDone) {
  // The documents' folder is made, and a second run adds to what is there.
  const std::string out = dir_ + "/pictures/today";
  for (int n : {1, 2}) {
    Ran r = Run(RYX_IMAGEHOST_PROGRAM, {"acquire", "--board=0", "--source=input1", "--out=" + out});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string file = out + "/PemuHDImport-" + std::to_string(n) + ".png";
    EXPECT_NE(r.out.find("saved " + file), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::exists(file));
  }
  std::ofstream(dir_ + "/plain") << "x";
  Ran r = Run(RYX_IMAGEHOST_PROGRAM, {"acquire", "--board", "0", "--out", dir_ + "/plain/pictures"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("ryx-imagehost: cannot make the folder " + dir_ + "/plain/pictures: "), std::string::npos)
      << r.err;

  // A dialog nobody could answer is refused at once.
  const std::vector<std::string> noDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  r = Run(RYX_IMAGEHOST_PROGRAM, {"acquire", "--out", out}, noDisplay);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("the acquire module's dialog needs a display"), std::string::npos) << r.err;
  r = Run(RYX_IMAGEHOST_PROGRAM, {"export", out + "/PemuHDImport-1.png"}, noDisplay);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("the export module's dialog needs a display"), std::string::npos) << r.err;
  r = Run(RYX_FBHOST_PROGRAM, {"settings"}, noDisplay);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("the settings dialog needs a display"), std::string::npos) << r.err;

  // A background that cannot be written is a failure, with the system's reason.
  r = Run(RYX_FBHOST_PROGRAM, {"background", dir_ + "/no/such/dir/bg.bmp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot write " + dir_ + "/no/such/dir/bg.bmp: " + dir_ + "/no/such/dir: No such file"),
            std::string::npos)
      << r.err;

  // The command-line convention.
  for (const char* program : {RYX_IMAGEHOST_PROGRAM, RYX_FBHOST_PROGRAM}) {
    r = Run(program, {"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
    r = Run(program, {"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find(ryx::cli::Version()), std::string::npos) << r.out;
    r = Run(program, {"--no-such-option"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("unknown option --no-such-option"), std::string::npos) << r.err;
  }
}

// An acquisition freezes the input into a store of the board's own raster and scan: an input that carries
// another format (or none) is refused in words before anything is acquired, from the command line or a replay.
TEST_F(ProgramsTest, AnInputThatDoesNotMatchTheBoardsFormatIsNotAcquired) {
  const std::string out = dir_ + "/refused";
  const std::string replay = dir_ + "/input2.txt";
  std::ofstream(replay) << "count MUlK 1\nobject MUlK MUlS {\n  enum ExBd NEbo 2Ebo\n  enum aQcM aCqM fRaQ\n"
                           "  boolean aSpC false\n  enum cFrM CFRm 2FRm\n}\n";
  const std::string torn = "ryx-imagehost: input 2 of board 1 carries video format 33 (625 50.00Hz), which does not "
                           "match the board's, 2 (1080i 59.94 Hz): nothing acquired";
  const std::string progressive = "ryx-imagehost: input 1 of board 1 carries video format 8 (1080p 29.97 Hz), which "
                                  "does not match the board's, 2 (1080i 59.94 Hz): nothing acquired";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--board", "1", "--source", "input2"}, torn},
      // Raster and rate as the board's, but whole frames where the board runs fields.
      {{"--board", "1", "--source", "input1"}, progressive},
      {{"--board", "1", "--source", "both"}, progressive},
      {{"--board", "0", "--source", "input2"}, "ryx-imagehost: input 2 of board 0 has no signal: nothing acquired\n"},
      {{"--replay", replay}, torn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = {"acquire", "--out", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Run(RYX_IMAGEHOST_PROGRAM, args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// Both inputs of an HD board as it starts: the saved picture is input 1's, its alpha input 2's, as the board
// model's pictures are (their counters read from the file), pixel by pixel, in PNG and TIFF, frame and field.
TEST_F(ProgramsTest, BothInputsAreSavedAsTheInputsCarryThem) {
  const std::string out = dir_ + "/both";
  const struct {
    const char* mode;
    const char* format;
    const char* file;
  } cases[] = {{"frame", "png", "PemuHDImport-1.png"}, {"field", "tiff", "PemuHDImport-2.tif"},
               {"field", "png", "PemuHDImport-3.png"}, {"frame", "tiff", "PemuHDImport-4.tif"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Ran r = Run(RYX_IMAGEHOST_PROGRAM, {"acquire", "--board", "2", "--source", "both", "--mode", c.mode, "--format",
                                        c.format, "--out", out});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("saved " + out + "/" + c.file + " (1920 x 1080, 4 planes)"), std::string::npos) << r.out;
    imagehost::Document doc;
    std::string error;
    ASSERT_TRUE(imagehost::LoadDocument(out + "/" + c.file, &doc, &error)) << error;
    ASSERT_EQ(doc.planes, 4);
    ASSERT_EQ(doc.width, 1920);
    ASSERT_EQ(doc.height, 1080);
    // The document as the board's 32-bit pixels: B, G, R and key.
    std::vector<uint8_t> bgra(doc.pixels.size());
    for (size_t i = 0; i < doc.pixels.size(); i += 4) {
      bgra[i] = doc.pixels[i + 2], bgra[i + 1] = doc.pixels[i + 1], bgra[i + 2] = doc.pixels[i];
      bgra[i + 3] = doc.pixels[i + 3];
    }
    const auto want = ryx::sim::KeyedPictureLike(bgra.data(), bgra.size(), kStandard1080);
    ASSERT_TRUE(want);  // input 1's counter in the picture, input 2's in the key
    const bool field = std::string(c.mode) == "field";
    const size_t line = 1920 * 4;
    for (size_t y = 0; y < 1080; ++y) {
      ASSERT_EQ(std::memcmp(bgra.data() + y * line, want->data() + (field ? y & ~size_t{1} : y) * line, line), 0)
          << "line " << y;
    }
  }
}

// A selection is a part of the image, or the command line is refused (exit 2) and nothing is sent.
TEST_F(ProgramsTest, ASelectionOutsideTheImageIsAUsageError) {
  imagehost::Document doc;
  doc.width = 64;
  doc.height = 48;
  doc.planes = 3;
  doc.pixels.assign(64 * 48 * 3, 200);
  const std::string image = dir_ + "/small.png";
  std::string error;
  ASSERT_TRUE(imagehost::SaveDocument(doc, image, imagehost::DocumentFormat::kPng, &error)) << error;
  for (const char* selection : {"10,10,5,5", "-5,0,50,40", "0,-1,10,10", "5,5,5,9", "0,0,65,48", "0,0,64,49"}) {
    SCOPED_TRACE(selection);
    Ran r = Run(RYX_IMAGEHOST_PROGRAM, {"export", image, "--board", "0", "--selection", selection});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(std::string("ryx-imagehost: --selection ") + selection), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  Ran r = Run(RYX_IMAGEHOST_PROGRAM, {"export", image, "--board", "0", "--selection", "0,0,64,48"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("sent " + image + " (48 rows)"), std::string::npos) << r.out;
}

}  // namespace
