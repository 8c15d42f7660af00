// The clipboard on a desktop (a private X server, no private store): what desktop programs copy reaches this
// process's viewers once per copy, what this process puts there desktop programs read, text and pictures.
// xclip plays the other desktop program. The X server runs on the real clock; the waits bound only how long
// another process may take.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ryx/clipboard.h"
#include "ryx/testing/xserver.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ryx::testing::PollUntil;
using ryx::testing::XServer;

HGLOBAL Block(const void* data, size_t size) {
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size);
  std::memcpy(GlobalLock(mem), data, size);
  GlobalUnlock(mem);
  return mem;
}

// A 2x1 picture, 32 bits a pixel, as CF_DIB holds it.
Bytes SmallDib() {
  Bytes dib(40 + 8, 0);
  const uint32_t header = 40, width = 2, height = 1;
  std::memcpy(&dib[0], &header, 4);
  std::memcpy(&dib[4], &width, 4);
  std::memcpy(&dib[8], &height, 4);
  dib[12] = 1;   // planes
  dib[14] = 32;  // bits
  const uint8_t pixels[8] = {0x10, 0x20, 0x30, 0, 0x40, 0x50, 0x60, 0};
  std::memcpy(&dib[40], pixels, 8);
  return dib;
}

class ClipboardDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ryx::testing::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    std::string error;
    x_ = XServer::Shared(&error);
    ASSERT_NE(x_, nullptr) << error;
    ASSERT_FALSE(folder_.Path().empty());
    callback_ = ryx::clipboard::SetViewerCallback([this] { ++changes_; });
  }
  void TearDown() override {
    if (callback_) ryx::clipboard::RemoveViewerCallback(callback_);
  }

  // Another desktop program copies.
  void Copy(const std::string& data, const char* target = "UTF8_STRING") {
    ASSERT_EQ(x_->Run({"xclip", "-i", "-selection", "clipboard", "-t", target}, nullptr, data), 0);
  }
  std::optional<std::string> Paste(const char* target = "UTF8_STRING") {
    std::string out;
    if (x_->Run({"xclip", "-o", "-selection", "clipboard", "-t", target}, &out) != 0) return std::nullopt;
    return out;
  }
  // Polls for changes as a thread with windows does, until `changes` of them were seen.
  bool ChangesReach(int changes) {
    return PollUntil(
        [&] {
          ryx::clipboard::PollChanges();
          return changes_ >= changes;
        },
        10);
  }
  // No further change within half a second.
  bool Quiet() {
    const int before = changes_;
    PollUntil(
        [] {
          ryx::clipboard::PollChanges();
          return false;
        },
        0.5);
    return changes_ == before;
  }
  static std::string Text(UINT format = CF_TEXT) {
    if (!OpenClipboard(nullptr)) return "<not open>";
    HANDLE h = GetClipboardData(format);
    std::string s = h ? static_cast<const char*>(GlobalLock(h)) : "<none>";
    if (h) GlobalUnlock(h);
    CloseClipboard();
    return s;
  }

  XServer* x_ = nullptr;
  ryx::testing::DesktopClipboardFolder folder_;
  int callback_ = 0;
  int changes_ = 0;
};

TEST_F(ClipboardDesktopTest, EachCopyOfADesktopProgramReachesTheViewersOnce) {
  Copy("/home/me/first.png");
  ASSERT_TRUE(ChangesReach(1));
  EXPECT_EQ(Text(), "/home/me/first.png");
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
  EXPECT_EQ(GetClipboardOwner(), nullptr);
  EXPECT_TRUE(Quiet());
  // The same text copied again is a copy of its own.
  Copy("/home/me/first.png");
  ASSERT_TRUE(ChangesReach(2));
  EXPECT_TRUE(Quiet());
  // Text in ISO 8859-1, as older programs offer it, arrives as this platform's UTF-8.
  Copy("Gr\xFC\xDF" "e.png", "STRING");
  ASSERT_TRUE(ChangesReach(3));
  EXPECT_EQ(Text(), "Grüße.png");
  EXPECT_TRUE(Quiet());
}

TEST_F(ClipboardDesktopTest, WhatThisProcessPutsDesktopProgramsReadAndItComesBackNoSecondTime) {
  const char text[] = "/home/me/pictures/bars.png";
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  SetClipboardData(CF_TEXT, Block(text, sizeof text));
  ASSERT_TRUE(CloseClipboard());
  EXPECT_EQ(Paste(), text);
  ASSERT_TRUE(ChangesReach(1));
  EXPECT_TRUE(Quiet());  // the desktop's notice of our own owner is not a second change
  EXPECT_EQ(Text(), text);

  // A picture goes to the desktop as a BMP file.
  const Bytes dib = SmallDib();
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  SetClipboardData(CF_DIB, Block(dib.data(), dib.size()));
  ASSERT_TRUE(CloseClipboard());
  const std::optional<std::string> bmp = Paste("image/bmp");
  ASSERT_TRUE(bmp.has_value());
  ASSERT_EQ(bmp->size(), 14 + dib.size());
  EXPECT_EQ(bmp->substr(0, 2), "BM");
  EXPECT_EQ(Bytes(bmp->begin() + 14, bmp->end()), dib);
  EXPECT_EQ(Paste(), std::nullopt);  // no text on the clipboard now
}

TEST_F(ClipboardDesktopTest, APictureADesktopProgramCopiesArrivesAsADib) {
  const Bytes dib = SmallDib();
  std::string file = "BM";
  file.resize(14);
  const uint32_t size = static_cast<uint32_t>(14 + dib.size()), offset = 54;
  std::memcpy(&file[2], &size, 4);
  std::memcpy(&file[10], &offset, 4);
  file.append(dib.begin(), dib.end());
  Copy(file, "image/bmp");
  ASSERT_TRUE(ChangesReach(1));
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE h = GetClipboardData(CF_DIB);
  ASSERT_NE(h, nullptr);
  const auto* p = static_cast<const uint8_t*>(GlobalLock(h));
  EXPECT_EQ(Bytes(p, p + GlobalSize(h)), dib);
  GlobalUnlock(h);
  CloseClipboard();
}

TEST_F(ClipboardDesktopTest, TwoWatchingProcessesTakeEachCopyInOnce) {
  // A second process that watches the desktop's clipboard as another panel would, until told to stop.
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(stop[1]);
    for (;;) {
      ryx::clipboard::PollChanges();
      char c;
      pollfd p{stop[0], POLLIN, 0};
      if (poll(&p, 1, 5) > 0 && read(stop[0], &c, 1) <= 0) _exit(0);
    }
  }
  close(stop[0]);
  const DWORD before = GetClipboardSequenceNumber();
  for (int i = 0; i < 3; ++i) {
    Copy("copy " + std::to_string(i));
    ASSERT_TRUE(ChangesReach(i + 1)) << i;
    // Both saw it; give the other its chance to take it in a second time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(Quiet());
  EXPECT_EQ(changes_, 3);
  EXPECT_EQ(Text(), "copy 2");
  EXPECT_LE(GetClipboardSequenceNumber() - before, 3u * 2);  // one emptying and one text per copy
  close(stop[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A watcher that connects after a copy takes it without knowing when it was made; one that heard of the copy
// and takes it afterwards finds it taken already: one change, not two.
TEST_F(ClipboardDesktopTest, ACopyTakenByAWatcherThatConnectedAfterItIsTakenOnce) {
  ryx::clipboard::PollChanges();  // this process watches from before the copy
  const DWORD before = GetClipboardSequenceNumber();
  Copy("copied before the other watched");
  const pid_t child = fork();
  if (child == 0) {
    const DWORD at = GetClipboardSequenceNumber();
    const bool taken = PollUntil(
        [&] {
          ryx::clipboard::PollChanges();
          return GetClipboardSequenceNumber() != at;
        },
        10);
    _exit(taken ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other watcher never took the copy";
  ASSERT_TRUE(ChangesReach(1));
  EXPECT_TRUE(Quiet());
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(Text(), "copied before the other watched");
  EXPECT_EQ(GetClipboardSequenceNumber() - before, 2u);  // one emptying and one text
}

}  // namespace
