// ClipText as a process, and its clipboard work in this process where the failures can be brought about.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "RunClipText.h"
#include "cliptext.h"
#include "ryx/clipboard.h"
#include "ryx/process.h"

namespace {

std::string TextOf(HANDLE mem) {
  if (!mem) return "<none>";
  const char* p = static_cast<const char*>(GlobalLock(mem));
  std::string s(p, strnlen(p, GlobalSize(mem)));
  GlobalUnlock(mem);
  return s;
}

// The block is filled and unlocked before it is returned, so it is ready to be passed to
// SetClipboardData.
HGLOBAL Block(const void* data, size_t size) {
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size);
  std::memcpy(GlobalLock(mem), data, size);
  GlobalUnlock(mem);
  return mem;
}

class ClipTextTest : public ::testing::Test {
 protected:
  // RYX_CLIPBOARD is pointed at a path inside a fresh temporary directory. TearDown unsets it and
  // removes the directory.
  void SetUp() override {
    char tmpl[] = "/tmp/ryx-cliptext-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("RYX_CLIPBOARD", (dir_ + "/clipboard").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("RYX_CLIPBOARD");
    std::filesystem::remove_all(dir_);
  }

  // This returns ClipText's exit status when it is run as a separate process with these arguments.
  static DWORD Run(const std::vector<std::string>& args) { return RunClipText(args); }

  static void Put(UINT format, HGLOBAL mem) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    SetClipboardData(format, mem);
    ASSERT_TRUE(CloseClipboard());
  }
  // Emptying the clipboard first leaves the given text as the only entry there.
  static void PutText(const std::string& text) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    SetClipboardData(CF_TEXT, Block(text.c_str(), text.size() + 1));
    ASSERT_TRUE(CloseClipboard());
  }
  // If the clipboard cannot be opened, the marker "<not open>" comes back in place of any text.
  static std::string Text(UINT format = CF_TEXT) {
    if (!OpenClipboard(nullptr)) return "<not open>";
    std::string s = TextOf(GetClipboardData(format));
    CloseClipboard();
    return s;
  }
  // Enumeration starts from 0 and stops at the first 0 returned, keeping the clipboard's own
  // order.
  static std::vector<UINT> Formats() {
    std::vector<UINT> out;
    if (!OpenClipboard(nullptr)) return out;
    for (UINT f = EnumClipboardFormats(0); f; f = EnumClipboardFormats(f)) out.push_back(f);
    CloseClipboard();
    return out;
  }

  std::string dir_;
};

TEST_F(ClipTextTest, TheArgumentsJoinedWithBlanksAreTheTextOnTheClipboard) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"/home/me/my pictures/frame 1.png"}, "/home/me/my pictures/frame 1.png"},
      {{"frame", "1.png"}, "frame 1.png"},
      {{"\"C:\\Pictures\\bars.tif\"", "  two"}, "\"C:\\Pictures\\bars.tif\"   two"},
      {{"Grüße.png"}, "Grüße.png"},
  };
  for (const Case& c : cases) {
    PutText("before");
    EXPECT_EQ(Run(c.args), 0u) << c.text;
    EXPECT_EQ(Text(), c.text);
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_EQ(GlobalSize(GetClipboardData(CF_TEXT)), c.text.size() + 1);  // the text and its NUL, no more
    CloseClipboard();
  }
}

TEST_F(ClipTextTest, WithoutTextOrForHelpTheClipboardStaysAsItWas) {
  PutText("before");
  // An unchanged sequence number shows nothing was written at all, not merely that the same text
  // was put back.
  const DWORD sequence = GetClipboardSequenceNumber();
  EXPECT_EQ(Run({}), 1u);
  // A single empty argument gives an empty text, and an empty text fails with 1.
  EXPECT_EQ(Run({""}), 1u);
  // Asked of the tool, not put on the clipboard.
  EXPECT_EQ(Run({"--help"}), 0u);
  EXPECT_EQ(Run({"--version"}), 0u);
  EXPECT_EQ(GetClipboardSequenceNumber(), sequence);
  EXPECT_EQ(Text(), "before");
}

TEST_F(ClipTextTest, WhateverWasOnTheClipboardBeforeIsGone) {
  const UINT mine = RegisterClipboardFormatA("Ryx Frame Reference");
  const uint8_t dib[44] = {40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 32, 0};
  const char16_t unicode[] = u"old text";
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  SetClipboardData(CF_DIB, Block(dib, sizeof(dib)));
  SetClipboardData(mine, Block("x", 1));
  SetClipboardData(CF_UNICODETEXT, Block(unicode, sizeof(unicode)));
  ASSERT_TRUE(CloseClipboard());

  EXPECT_EQ(Run({"picture.png"}), 0u);
  std::vector<UINT> formats = Formats();
  ASSERT_FALSE(formats.empty());
  EXPECT_EQ(formats.front(), CF_TEXT);
  // CF_BITMAP is checked as well, because a DIB on the clipboard can also be offered as a bitmap.
  for (UINT gone : {CF_DIB, CF_BITMAP, mine}) {
    EXPECT_EQ(std::count(formats.begin(), formats.end(), gone), 0) << gone;
    EXPECT_FALSE(IsClipboardFormatAvailable(gone)) << gone;
  }
  // The other text formats are made from the new text, not kept from the old.
  EXPECT_EQ(Text(CF_OEMTEXT), "picture.png");
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE u = GetClipboardData(CF_UNICODETEXT);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(GlobalLock(u))), u"picture.png");
  GlobalUnlock(u);
  CloseClipboard();
}

TEST_F(ClipTextTest, TheTextsMemoryGoesToTheClipboardOrIsFreedOnEveryPath) {
  using ryx::clipboard::CallerBlockCount;
  using ryx::cliptext::PutTextOnClipboard;
  // CallerBlockCount is compared against this starting value after each call. Equality means the
  // block either went to the clipboard or was freed.
  const size_t blocks = CallerBlockCount();

  EXPECT_EQ(PutTextOnClipboard("a.png"), 0);
  EXPECT_EQ(CallerBlockCount(), blocks);
  EXPECT_EQ(Text(), "a.png");
  EXPECT_EQ(PutTextOnClipboard(""), 1);
  EXPECT_EQ(CallerBlockCount(), blocks);

  // The clipboard is open elsewhere: nothing changes.
  {
    std::promise<void> opened, done;
    // The holder thread keeps the clipboard open from opened until done. During that time
    // PutTextOnClipboard cannot open it and must free its block.
    std::thread holder([&] {
      EXPECT_TRUE(OpenClipboard(nullptr));
      opened.set_value();
      done.get_future().wait();
      CloseClipboard();
    });
    opened.get_future().wait();
    EXPECT_EQ(PutTextOnClipboard("b.png"), 1);
    EXPECT_EQ(CallerBlockCount(), blocks);
    done.set_value();
    holder.join();
  }
  EXPECT_EQ(Text(), "a.png");

  // The clipboard cannot be emptied, or cannot take the text: files may grow no further than the limit here.
  struct Case {
    rlim_t limit;
    size_t text;
  } cases[] = {{0, 10}, {64 * 1024, 1 << 20}};
  for (const Case& c : cases) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small{c.limit, old.rlim_max};
    // SIGXFSZ is ignored, so going over the file-size limit makes the write fail instead of ending
    // the process.
    auto handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int rc = PutTextOnClipboard(std::string(c.text, 'x'));
    // The limit and the handler are restored before any expectation is checked, so a failure does
    // not carry them into later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, handler);
    EXPECT_EQ(rc, 1) << c.limit;
    EXPECT_EQ(CallerBlockCount(), blocks) << c.limit;
    // Nothing is left open.
    EXPECT_TRUE(OpenClipboard(nullptr));
    EXPECT_TRUE(CloseClipboard());
  }
}

}  // namespace
