// ClipText on a desktop (a private X server): its text is the desktop's clipboard, which xclip reads after
// ClipText has ended, and it replaces what another desktop program put there. The X server runs on the real
// clock; the waits below bound only how long another process may take.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RunClipText.h"
#include "ryx/testing/xserver.h"

namespace {

using ryx::testing::PollUntil;
using ryx::testing::XServer;

class ClipTextDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ryx::testing::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    std::string error;
    x_ = XServer::Shared(&error);
    ASSERT_NE(x_, nullptr) << error;
    ASSERT_FALSE(folder_.Path().empty());
  }

  static DWORD Run(const std::vector<std::string>& args) { return RunClipText(args); }

  // What a desktop program reads of the clipboard (nullopt: nothing there).
  std::optional<std::string> Desktop(const char* target = "UTF8_STRING") {
    std::string out;
    if (x_->Run({"xclip", "-o", "-selection", "clipboard", "-t", target}, &out) != 0) return std::nullopt;
    return out;
  }

  XServer* x_ = nullptr;
  ryx::testing::DesktopClipboardFolder folder_;
};

TEST_F(ClipTextDesktopTest, ItsTextIsWhatDesktopProgramsPasteAfterItEnded) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"hello", "desktop"}, {"/home/me/my pictures/Grüße 1.png"}}) {
    std::string text = args[0];
    for (size_t i = 1; i < args.size(); ++i) text += " " + args[i];
    ASSERT_EQ(Run(args), 0u) << text;
    EXPECT_EQ(Desktop(), text);
    // The same text for a reader that asks for the plain text types.
    EXPECT_EQ(Desktop("text/plain;charset=utf-8"), text);
  }
  std::string targets;
  ASSERT_EQ(x_->Run({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}, &targets), 0);
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("STRING"), std::string::npos) << targets;
}

TEST_F(ClipTextDesktopTest, ItReplacesWhatAnotherProgramCopiedAndKeepsItWithoutText) {
  ASSERT_EQ(x_->Run({"xclip", "-i", "-selection", "clipboard"}, nullptr, "copied elsewhere"), 0);
  ASSERT_TRUE(PollUntil([&] { return Desktop() == std::optional<std::string>("copied elsewhere"); }, 10));
  EXPECT_EQ(Run({}), 1u);
  EXPECT_EQ(Desktop(), "copied elsewhere");
  ASSERT_EQ(Run({"/tmp/bars.png"}), 0u);
  EXPECT_EQ(Desktop(), "/tmp/bars.png");
  // And the next program to copy takes it over in turn.
  ASSERT_EQ(x_->Run({"xclip", "-i", "-selection", "clipboard"}, nullptr, "copied again"), 0);
  EXPECT_TRUE(PollUntil([&] { return Desktop() == std::optional<std::string>("copied again"); }, 10));
}

}  // namespace
