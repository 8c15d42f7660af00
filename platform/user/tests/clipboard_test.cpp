/*
 * Exercises ryx::clipboard's Windows-style clipboard calls, which keep their data in a store file.
 * The areas covered are global memory blocks, UTF-8/UTF-16 conversion, formats made from other
 * formats, sequence numbers, the rules for opening the clipboard, exchange between forked
 * processes, viewer callbacks and the viewer chain, registered format names, and the store file
 * itself. Each fixture test points RYX_CLIPBOARD at a fresh temporary folder, so the store starts
 * absent. Put and Get wrap one whole open-to-close transaction. InChild and Pipe run a second
 * process that shares that store and keep it in step with the test. RecordMessages swaps in a
 * message sender that records chain messages, and TearDown undoes that swap.
 */
#include "ryx/clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "formats.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace cb = ryx::clipboard;

// Turns a plain number into an HWND, so tests can name windows such as 0xA0 that later reappear as
// the hwnd field of recorded Messages.
HWND Window(uintptr_t v) { return reinterpret_cast<HWND>(v); }

// The block is exactly data.size() bytes and belongs to the caller until SetClipboardData accepts
// it.
HGLOBAL MakeGlobal(const Bytes& data) {
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, data.size());
  void* p = GlobalLock(mem);
  // Empty data skips the copy, so memcpy is never handed an empty vector's pointer; the zero-size
  // block is still allocated.
  if (!data.empty()) std::memcpy(p, data.data(), data.size());
  GlobalUnlock(mem);
  return mem;
}

// end() + 1 takes in the NUL that std::string keeps after its characters, so "b" becomes the two
// bytes {'b', 0}.
HGLOBAL MakeText(const std::string& text) { return MakeGlobal(Bytes(text.begin(), text.end() + 1)); }

// Copies the whole block as GlobalSize reports it, trailing NUL included; a null handle gives an
// empty vector, which is how Get reports a missing format.
Bytes Contents(HANDLE mem) {
  if (!mem) return {};
  auto* p = static_cast<uint8_t*>(GlobalLock(mem));
  Bytes out(p, p + GlobalSize(mem));
  GlobalUnlock(mem);
  return out;
}

// strnlen is bounded by the block size, so the string ends at the first NUL and never runs past a
// block that lacks one; {'f','i','r','s','t',0} gives "first".
std::string TextOf(HANDLE mem) {
  Bytes b = Contents(mem);
  return std::string(reinterpret_cast<const char*>(b.data()),
                     strnlen(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Little-endian, low byte first, one code unit at a time, with a two-byte terminator: u"x" gives
// {'x', 0, 0, 0}. This is the layout the clipboard's CF_UNICODETEXT and Utf8ToUtf16 use.
Bytes Utf16(const std::u16string& s) {
  Bytes out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// A 2x2 32-bit packed DIB, as a frame grabbed to the clipboard looks.
Bytes SmallDib() {
  // The layout is a 40-byte header (size 40, width 2, height 2, 1 plane, 32 bits) followed by
  // 2*2*4 = 16 pixel bytes.
  Bytes dib(40 + 16, 0);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&dib[at], &v, 4); };
  put32(0, 40);
  put32(4, 2);
  put32(8, 2);
  dib[12] = 1;
  dib[14] = 32;
  // Each pixel byte holds its own offset (40..55), so any shift or truncation of the data breaks a
  // comparison.
  for (size_t i = 40; i < dib.size(); ++i) dib[i] = static_cast<uint8_t>(i);
  return dib;
}

// Puts data on the clipboard as one transaction.
void Put(std::vector<std::pair<UINT, Bytes>> formats) {
  // An ASSERT in a void helper returns only from the helper, so a failed step is recorded but the
  // calling test goes on. Formats are placed in the order given, and enumeration keeps that order.
  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  for (auto& [format, data] : formats) ASSERT_NE(SetClipboardData(format, MakeGlobal(data)), nullptr);
  ASSERT_TRUE(CloseClipboard());
}

// An open failure, a missing format and an empty block all return an empty vector.
Bytes Get(UINT format) {
  if (!OpenClipboard(nullptr)) return {};
  Bytes out = Contents(GetClipboardData(format));
  CloseClipboard();
  return out;
}

// Runs fn in a child process; returns its exit code (fn's result).
template <class F>
int InChild(F fn) {
  // The child is a copy of this process, environment included, so it uses the same store file.
  // _exit skips the child's exit handlers and gtest state.
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that ends by signal reports 100, a value none of the lambdas here returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// One-byte signals between a test and its child, so neither ever sleeps. After the fork each process keeps
// only the end it uses (Reader or Writer): a peer that ends without signalling ends the wait with end of file.
struct Pipe {
  // Each end stays -1 until pipe succeeds, and again once it is dropped, so the destructor closes
  // only the ends still open.
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  // The reader must drop its own write end: while any write end stays open, read would never see
  // end of file when the peer dies.
  void Reader() { Drop(1); }
  void Writer() { Drop(0); }
  void Signal() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
  // False when the peer ended first.
  bool Await() {
    // Blocks until one byte arrives or every write end is closed.
    char c;
    return read(fd[0], &c, 1) == 1;
  }

 private:
  void Drop(int end) {
    // Marked -1 so the destructor does not close this end a second time.
    close(fd[end]);
    fd[end] = -1;
  }
};

// One call the message sender received. The defaulted == compares all four fields, so whole
// recorded vectors can be compared in order, and hwnd as a number lets expectations be written as
// 0xA0.
struct Message {
  uintptr_t hwnd;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  bool operator==(const Message&) const = default;
};

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX with a unique suffix, so tests never share a store.
    char tmpl[] = "/tmp/ryx-clipboard-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/clipboard";
    // Set before any clipboard call, with overwrite on, so every call in the test and in its
    // children uses this file.
    setenv("RYX_CLIPBOARD", path_.c_str(), 1);
  }
  void TearDown() override {
    // Releases the clipboard if a failed test left it open; the result is ignored because it fails
    // when nothing is open.
    CloseClipboard();
    // Dropped before the fixture goes away, since the recording lambda captures this.
    cb::SetMessageSender(nullptr);
    unsetenv("RYX_CLIPBOARD");
    std::filesystem::remove_all(dir_);
  }

  // Records what the window layer would be asked to deliver.
  void RecordMessages() {
    // Every message is answered with 0.
    cb::SetMessageSender([this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      messages_.push_back({reinterpret_cast<uintptr_t>(h), m, w, l});
      return 0;
    });
  }

  // dir_ is the temporary folder and path_ the store file inside it.
  std::string dir_, path_;
  std::vector<Message> messages_;
};

// ---- global memory

TEST(GlobalMemoryTest, MoveableBlocksCountLocksAndFixedBlocksAreTheirAddress) {
  // Counts the blocks callers still hold, so the test can check that each allocation adds one and
  // the frees bring the count back.
  const size_t blocks = cb::CallerBlockCount();
  HGLOBAL mem = GlobalAlloc(GHND, 10);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(cb::CallerBlockCount(), blocks + 1);
  EXPECT_EQ(GlobalSize(mem), 10u);
  auto* p = static_cast<uint8_t*>(GlobalLock(mem));
  // GHND blocks start zero-filled.
  EXPECT_EQ(Bytes(p, p + 10), Bytes(10, 0));
  EXPECT_EQ(GlobalLock(mem), p);
  // Locked twice, so the first unlock leaves one lock and returns TRUE.
  EXPECT_TRUE(GlobalUnlock(mem));  // still locked once
  // The last unlock returns FALSE but clears the error to ERROR_SUCCESS, which is how a caller
  // tells "now unlocked" from a failure.
  SetLastError(ERROR_GEN_FAILURE);
  EXPECT_FALSE(GlobalUnlock(mem));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_FALSE(GlobalUnlock(mem));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_EQ(GlobalFree(mem), nullptr);

  // A fixed block has no lock count: its handle is its address, so locking returns the handle
  // itself.
  HGLOBAL fixed = GlobalAlloc(GPTR, 4);
  EXPECT_EQ(GlobalLock(fixed), fixed);
  EXPECT_TRUE(GlobalUnlock(fixed));
  EXPECT_EQ(GlobalFree(fixed), nullptr);

  // A zero-size block still yields a non-null pointer when locked.
  HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE, 0);
  EXPECT_EQ(GlobalSize(empty), 0u);
  EXPECT_NE(GlobalLock(empty), nullptr);
  GlobalUnlock(empty);
  EXPECT_EQ(GlobalFree(empty), nullptr);
  EXPECT_EQ(cb::CallerBlockCount(), blocks);
}

TEST(GlobalMemoryTest, BadHandlesAndRequestsFailWithTheWindowsErrors) {
  HGLOBAL freed = GlobalAlloc(GMEM_MOVEABLE, 8);
  GlobalFree(freed);
  int local = 0;
  // The three bad handles are a freed block, a stack address and INVALID_HANDLE_VALUE. The error
  // is reset before each call so that each error checked comes from that call.
  for (HGLOBAL bad : {freed, static_cast<HGLOBAL>(&local), INVALID_HANDLE_VALUE}) {
    SetLastError(0);
    EXPECT_EQ(GlobalLock(bad), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(GlobalUnlock(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(GlobalSize(bad), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    // On failure GlobalFree hands the handle back rather than null.
    EXPECT_EQ(GlobalFree(bad), bad);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // Freeing null counts as success.
  EXPECT_EQ(GlobalFree(nullptr), nullptr);

  // An unknown flag bit is rejected as a bad parameter, not ignored.
  EXPECT_EQ(GlobalAlloc(0x80000000, 8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A request for 1,073,741,825 bytes fails with the out-of-memory error.
  EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, (SIZE_T{1} << 30) + 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

// ---- text conversions

TEST(ClipboardTextTest, ConvertsBetweenUtf8AndUtf16AsTheCodePagesDo) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // Each case is converted both ways; the UTF-8 side gets a NUL appended because both converters
  // emit their terminator.
  const Case both_ways[] = {
      {"", u""},
      {"c:\\temp\\My Pictures\\a b.tga", u"c:\\temp\\My Pictures\\a b.tga"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC",
       u"Gr\u00FC\u00DFe \u20AC"},
      {"\xF0\x9D\x84\x9E", u"\U0001D11E"},  // outside the basic plane: a surrogate pair
  };
  for (const auto& c : both_ways) {
    Bytes utf8(c.utf8.begin(), c.utf8.end());
    utf8.push_back(0);
    EXPECT_EQ(cb::Utf8ToUtf16(utf8), Utf16(c.utf16)) << c.utf8;
    EXPECT_EQ(cb::Utf16ToUtf8(Utf16(c.utf16)), utf8) << c.utf8;
  }
  // Malformed input: each bad byte or lone surrogate becomes U+FFFD; both stop at the first NUL.
  EXPECT_EQ(cb::Utf8ToUtf16({'a', 0xFF, 0xC3, 'b', 0, 'c'}), Utf16(u"a\uFFFD\uFFFDb"));
  // Overlong C0 80 yields one U+FFFD per byte (2), and ED A0 80, an encoded surrogate, yields
  // three: five in all.
  EXPECT_EQ(cb::Utf8ToUtf16({0xC0, 0x80, 0xED, 0xA0, 0x80}), Utf16(u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"));
  // 0x00, 0xD8 is the little-endian unit D800, a high surrogate with no low one; it becomes EF BF
  // BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(cb::Utf16ToUtf8({0x00, 0xD8, 'x', 0}), (Bytes{0xEF, 0xBF, 0xBD, 'x', 0}));
  // The unit {0, 0} ends the input, so 'b' is dropped.
  EXPECT_EQ(cb::Utf16ToUtf8({'a', 0, 0, 0, 'b', 0}), (Bytes{'a', 0}));
  EXPECT_EQ(cb::Utf16ToUtf8({'a', 0, 'b'}), (Bytes{'a', 0}));  // an odd last byte is no unit
}

// Only CF_TEXT is placed; CF_OEMTEXT and CF_UNICODETEXT are made from it on request.
TEST_F(ClipboardTest, TextFormatsAreMadeFromEachOther) {
  const std::string path = "c:\\temp\\My Pictures\\a b.tga";
  Put({{CF_TEXT, Bytes(path.begin(), path.end() + 1)}});
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_EQ(TextOf(GetClipboardData(CF_TEXT)), path);
  EXPECT_EQ(TextOf(GetClipboardData(CF_OEMTEXT)), path);
  HANDLE unicode = GetClipboardData(CF_UNICODETEXT);
  EXPECT_EQ(Contents(unicode), Utf16(u"c:\\temp\\My Pictures\\a b.tga"));
  EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), unicode);  // made once, then the same handle
  ASSERT_TRUE(CloseClipboard());

  Put({{CF_UNICODETEXT, Utf16(u"\u00C9t\u00E9")}});
  // CF_TEXT is UTF-8 here: É (U+00C9) becomes C3 89 and é (U+00E9) becomes C3 A9.
  EXPECT_EQ(Get(CF_TEXT), (Bytes{0xC3, 0x89, 't', 0xC3, 0xA9, 0}));

  // A format placed by the program wins over one that could be made.
  Put({{CF_UNICODETEXT, Utf16(u"wide")}, {CF_TEXT, {'n', 'a', 'r', 'r', 'o', 'w', 0}}});
  EXPECT_EQ(Get(CF_TEXT), (Bytes{'n', 'a', 'r', 'r', 'o', 'w', 0}));
  EXPECT_EQ(Get(CF_UNICODETEXT), Utf16(u"wide"));
  // Neither placed CF_OEMTEXT, and in this case it is made from the CF_UNICODETEXT text "wide",
  // not from CF_TEXT "narrow".
  EXPECT_EQ(Get(CF_OEMTEXT), (Bytes{'w', 'i', 'd', 'e', 0}));
}

// ---- formats, sequence numbers, handles

TEST_F(ClipboardTest, FormatsEnumerateInPlacedOrderThenSynthesised) {
  // CF_PRIVATEFIRST is passed through as opaque bytes.
  const UINT kPrivate = CF_PRIVATEFIRST;
  Put({{CF_UNICODETEXT, Utf16(u"x")}, {kPrivate, {1, 2, 3}}, {CF_DIB, SmallDib()}});
  // Three placed formats plus three made ones: CF_TEXT and CF_OEMTEXT from the UTF-16 text, and
  // CF_BITMAP from the DIB.
  EXPECT_EQ(CountClipboardFormats(), 6);
  for (UINT f : {CF_UNICODETEXT, kPrivate, CF_DIB, CF_TEXT, CF_OEMTEXT, CF_BITMAP}) {
    EXPECT_TRUE(IsClipboardFormatAvailable(f)) << f;
  }
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_HDROP));

  ASSERT_TRUE(OpenClipboard(nullptr));
  std::vector<UINT> seen;
  // Enumeration starts from 0 and ends when 0 comes back.
  for (UINT f = EnumClipboardFormats(0); f; f = EnumClipboardFormats(f)) seen.push_back(f);
  // Reaching the end is not an error: the last error reads ERROR_SUCCESS.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(seen, (std::vector<UINT>{CF_UNICODETEXT, kPrivate, CF_DIB, CF_TEXT, CF_OEMTEXT, CF_BITMAP}));
  // CF_BITMAP hands out the DIB bytes unchanged.
  EXPECT_EQ(Contents(GetClipboardData(CF_BITMAP)), SmallDib());
  EXPECT_EQ(Contents(GetClipboardData(kPrivate)), (Bytes{1, 2, 3}));

  // Placing a format again replaces it in its place.
  ASSERT_NE(SetClipboardData(kPrivate, MakeGlobal({9})), nullptr);
  // The replaced format keeps its second place, right after CF_UNICODETEXT.
  EXPECT_EQ(EnumClipboardFormats(CF_UNICODETEXT), kPrivate);
  EXPECT_EQ(Contents(GetClipboardData(kPrivate)), (Bytes{9}));
  EXPECT_EQ(CountClipboardFormats(), 6);

  ASSERT_TRUE(EmptyClipboard());
  EXPECT_EQ(CountClipboardFormats(), 0);
  // The prior error is set so that check 530 shows an empty enumeration clearing it.
  SetLastError(ERROR_GEN_FAILURE);
  EXPECT_EQ(EnumClipboardFormats(0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
  ASSERT_TRUE(CloseClipboard());
}

TEST_F(ClipboardTest, SequenceNumberMovesOnEveryChangeOnly) {
  // A fresh folder has no store yet, so the number is 0.
  EXPECT_EQ(GetClipboardSequenceNumber(), 0u);  // no clipboard yet
  Put({{CF_TEXT, {'a', 0}}});
  const DWORD start = GetClipboardSequenceNumber();
  // Put empties (+1) and sets one format (+1), giving 2.
  EXPECT_EQ(start, 2u);  // emptied, then set
  ASSERT_TRUE(OpenClipboard(Window(0x40)));
  // Opening and having CF_UNICODETEXT made on request leave the number unchanged.
  EXPECT_EQ(GetClipboardSequenceNumber(), start);
  GetClipboardData(CF_UNICODETEXT);
  EXPECT_EQ(GetClipboardSequenceNumber(), start);
  ASSERT_TRUE(EmptyClipboard());
  EXPECT_EQ(GetClipboardSequenceNumber(), start + 1);
  // The owner is the window that was passed to OpenClipboard before the clipboard was emptied.
  EXPECT_EQ(GetClipboardOwner(), Window(0x40));
  SetClipboardData(CF_TEXT, MakeText("b"));
  SetClipboardData(CF_TEXT, MakeText("c"));
  // Each SetClipboardData counts, even one replacing the same format: start + 1 + 2.
  EXPECT_EQ(GetClipboardSequenceNumber(), start + 3);
  ASSERT_TRUE(CloseClipboard());
  EXPECT_EQ(GetClipboardSequenceNumber(), start + 3);
}

TEST_F(ClipboardTest, CallsNeedTheClipboardOpenAndValidData) {
  // Made before the loop; since every call in it fails, the block stays the caller's.
  HGLOBAL mem = MakeText("x");
  struct Case {
    const char* call;
    std::function<bool()> fails;
  };
  const Case not_open[] = {
      {"EmptyClipboard", [] { return !EmptyClipboard(); }},
      {"SetClipboardData", [&] { return !SetClipboardData(CF_TEXT, mem); }},
      {"GetClipboardData", [] { return !GetClipboardData(CF_TEXT); }},
      {"EnumClipboardFormats", [] { return EnumClipboardFormats(0) == 0; }},
      {"CloseClipboard", [] { return !CloseClipboard(); }},
  };
  for (const auto& c : not_open) {
    SetLastError(0);
    EXPECT_TRUE(c.fails()) << c.call;
    // Each call fails with ERROR_CLIPBOARD_NOT_OPEN while the clipboard is closed.
    EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN) << c.call;
  }
  EXPECT_EQ(GlobalFree(mem), nullptr);  // still the caller's: nothing took it

  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  HGLOBAL freed = MakeText("y");
  GlobalFree(freed);
  // A freed handle is an invalid handle; a null handle is rejected as not supported.
  const std::pair<HANDLE, DWORD> bad_data[] = {{freed, ERROR_INVALID_HANDLE}, {nullptr, ERROR_NOT_SUPPORTED}};
  for (auto [data, error] : bad_data) {
    EXPECT_EQ(SetClipboardData(CF_TEXT, data), nullptr);
    EXPECT_EQ(GetLastError(), error);
  }
  // Format 0 is rejected as a bad parameter.
  EXPECT_EQ(SetClipboardData(0, MakeText("z")), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  // None of the failed sets added a format.
  EXPECT_EQ(CountClipboardFormats(), 0);
}

TEST_F(ClipboardTest, HandlesBelongToTheClipboardUntilTheirFormatChanges) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  HGLOBAL mine = MakeText("first");
  // On success SetClipboardData returns the very handle it was given, and GetClipboardData later
  // returns it too.
  EXPECT_EQ(SetClipboardData(CF_TEXT, mine), mine);
  EXPECT_EQ(GetClipboardData(CF_TEXT), mine);
  // The clipboard now owns the block, so the caller's GlobalFree fails and hands it back.
  EXPECT_EQ(GlobalFree(mine), mine);  // the clipboard's now
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE oem = GetClipboardData(CF_OEMTEXT);
  EXPECT_EQ(TextOf(oem), "first");
  ASSERT_TRUE(CloseClipboard());

  // Another process replaces the text: the old handles go, the new text comes.
  ASSERT_EQ(InChild([] {
              // The child sets text without emptying first, after this process closed the
              // clipboard.
              if (!OpenClipboard(nullptr)) return 1;
              SetClipboardData(CF_TEXT, MakeText("second"));
              return CloseClipboard() ? 0 : 2;
            }),
            0);
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_EQ(TextOf(GetClipboardData(CF_TEXT)), "second");
  // The CF_OEMTEXT made earlier from "first" is not kept; it is made again from the new text.
  EXPECT_EQ(TextOf(GetClipboardData(CF_OEMTEXT)), "second");
  ASSERT_TRUE(CloseClipboard());
}

// ---- processes

TEST_F(ClipboardTest, TwoProcessesExchangeTextAndABitmap) {
  const std::string name = "c:\\temp\\still frame.bmp";
  // The exit code names the step that failed (1 to 4), so a failure shows where.
  ASSERT_EQ(InChild([&] {
              if (!OpenClipboard(nullptr) || !EmptyClipboard()) return 1;
              if (!SetClipboardData(CF_TEXT, MakeText(name))) return 2;
              if (!SetClipboardData(CF_DIB, MakeGlobal(SmallDib()))) return 3;
              return CloseClipboard() ? 0 : 4;
            }),
            0);
  EXPECT_EQ(Get(CF_TEXT), Bytes(name.begin(), name.end() + 1));
  EXPECT_EQ(Get(CF_DIB), SmallDib());
  // CF_BITMAP is made in this process from the DIB that the child placed.
  EXPECT_EQ(Get(CF_BITMAP), SmallDib());

  // Put empties the clipboard first, so the child's DIB is gone when the reply arrives.
  Put({{CF_UNICODETEXT, Utf16(u"reply")}});
  EXPECT_EQ(InChild([] {
              if (!OpenClipboard(nullptr)) return 1;
              std::string text = TextOf(GetClipboardData(CF_TEXT));
              CloseClipboard();
              if (IsClipboardFormatAvailable(CF_DIB)) return 2;  // the reply emptied it
              return text == "reply" ? 0 : 3;
            }),
            0);
}

TEST_F(ClipboardTest, OnlyOneThreadOrProcessHasTheClipboardOpen) {
  ASSERT_TRUE(OpenClipboard(Window(0x10)));
  // The owning thread may open again, even with another window.
  EXPECT_TRUE(OpenClipboard(Window(0x20)));  // the same thread may open it again
  DWORD thread_error = 0;
  std::thread([&] {
    EXPECT_FALSE(OpenClipboard(nullptr));
    thread_error = GetLastError();
  }).join();
  EXPECT_EQ(thread_error, ERROR_ACCESS_DENIED);
  // A forked copy of this process does not inherit the open; it is denied too.
  EXPECT_EQ(InChild([] { return !OpenClipboard(nullptr) && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1; }), 0);
  // A single close releases the clipboard despite the two opens, since the child can open it right
  // after.
  ASSERT_TRUE(CloseClipboard());
  EXPECT_EQ(InChild([] { return OpenClipboard(nullptr) && CloseClipboard() ? 0 : 1; }), 0);

  // A process holding it open blocks this one until it closes.
  Pipe opened, go;
  pid_t pid = fork();
  if (pid == 0) {
    opened.Writer();
    go.Reader();
    // Signals even if opening failed, so the parent never waits forever; the failure shows in the
    // exit code.
    bool ok = OpenClipboard(nullptr);
    opened.Signal();
    ok = go.Await() && ok;
    _exit(ok && CloseClipboard() ? 0 : 1);
  }
  opened.Reader();
  go.Writer();
  // Waits until the child holds the clipboard before this process tries to open it.
  ASSERT_TRUE(opened.Await());
  // The refusal is immediate: OpenClipboard returns FALSE rather than waiting.
  EXPECT_FALSE(OpenClipboard(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  go.Signal();
  int status = 0;
  waitpid(pid, &status, 0);
  // Status 0 means a normal exit with code 0.
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(OpenClipboard(nullptr));
  EXPECT_TRUE(CloseClipboard());
}

TEST_F(ClipboardTest, AProcessThatDiesWithTheClipboardOpenReleasesIt) {
  int calls = 0;
  int id = cb::SetViewerCallback([&] { ++calls; });
  ASSERT_EQ(InChild([] {
              if (!OpenClipboard(nullptr) || !EmptyClipboard()) return 1;
              SetClipboardData(CF_TEXT, MakeText("left behind"));
              return 0;  // exits without closing
            }),
            0);
  // Its change is announced as if it had closed the clipboard, once.
  EXPECT_TRUE(cb::ChangePending());
  EXPECT_TRUE(cb::PollChanges());
  EXPECT_EQ(calls, 1);
  // The dead child's data is readable, so its open no longer blocks.
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_EQ(TextOf(GetClipboardData(CF_TEXT)), "left behind");
  ASSERT_TRUE(CloseClipboard());
  EXPECT_FALSE(cb::PollChanges());
  EXPECT_EQ(calls, 1);
  cb::RemoveViewerCallback(id);
}

// ---- change notification and the viewer chain

TEST_F(ClipboardTest, ViewerCallbacksRunOncePerClosedChange) {
  int calls = 0;
  int id = cb::SetViewerCallback([&] { ++calls; });
  EXPECT_FALSE(cb::PollChanges());

  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  // Emptying while open announces nothing until the close.
  EXPECT_FALSE(cb::ChangePending());  // half-made clipboards are not announced
  EXPECT_FALSE(cb::PollChanges());
  SetClipboardData(CF_TEXT, MakeText("x"));
  ASSERT_TRUE(CloseClipboard());
  EXPECT_TRUE(cb::ChangePending());
  EXPECT_TRUE(cb::PollChanges());
  EXPECT_EQ(calls, 1);
  // A change is reported to one PollChanges only.
  EXPECT_FALSE(cb::PollChanges());

  // Opening and reading is no change.
  ASSERT_TRUE(OpenClipboard(nullptr));
  GetClipboardData(CF_TEXT);
  ASSERT_TRUE(CloseClipboard());
  EXPECT_FALSE(cb::PollChanges());

  ASSERT_EQ(InChild([] {
              // Inside the child, a failed ASSERT in Put leaves the exit code at 0.
              Put({{CF_TEXT, {'y', 0}}});
              return 0;
            }),
            0);
  EXPECT_TRUE(cb::PollChanges());
  EXPECT_EQ(calls, 2);

  cb::RemoveViewerCallback(id);
  Put({{CF_TEXT, {'z', 0}}});
  // With no callback left, the change is still reported but calls stays at 2.
  EXPECT_TRUE(cb::PollChanges());
  EXPECT_EQ(calls, 2);
}

TEST_F(ClipboardTest, ViewerChainSendsDrawAndChainMessages) {
  RecordMessages();
  const HWND a = Window(0xA0), b = Window(0xB0);
  EXPECT_EQ(SetClipboardViewer(a), nullptr);
  EXPECT_EQ(SetClipboardViewer(b), a);
  EXPECT_EQ(GetClipboardViewer(), b);
  // Each new viewer is sent kDrawClipboard when it joins; b joins ahead of a, and its call returns
  // a as its next.
  EXPECT_EQ(messages_, (std::vector<Message>{{0xA0, cb::kDrawClipboard, 0, 0}, {0xB0, cb::kDrawClipboard, 0, 0}}));
  // A window already in the chain is refused, with a null result and ERROR_ALREADY_EXISTS.
  EXPECT_EQ(SetClipboardViewer(a), nullptr);  // already in the chain: no loop
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  // A change reaches the first window only; it forwards to its next itself.
  messages_.clear();
  Put({{CF_TEXT, {'x', 0}}});
  EXPECT_TRUE(cb::PollChanges());
  EXPECT_EQ(messages_, (std::vector<Message>{{0xB0, cb::kDrawClipboard, 0, 0}}));

  // Taking out a window behind the first asks the first to mend its link.
  messages_.clear();
  EXPECT_FALSE(ChangeClipboardChain(a, nullptr));
  // wparam is the removed window and lparam its next (none), so b can relink past a; the call
  // returns FALSE.
  EXPECT_EQ(messages_, (std::vector<Message>{{0xB0, cb::kChangeCbChain, 0xA0, 0}}));

  // Taking out the first makes its next the first.
  messages_.clear();
  // Rejoining puts a first again, with b behind it; a's join message is then cleared.
  ASSERT_EQ(SetClipboardViewer(a), b);
  messages_.clear();
  EXPECT_TRUE(ChangeClipboardChain(a, b));
  EXPECT_EQ(GetClipboardViewer(), b);
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(ChangeClipboardChain(b, nullptr));
  EXPECT_EQ(GetClipboardViewer(), nullptr);

  // A null window cannot join.
  EXPECT_EQ(SetClipboardViewer(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(ClipboardTest, ChainMessagesForAnotherProcessAreQueuedForIt) {
  RecordMessages();
  const HWND a = Window(0xA0);
  ASSERT_EQ(SetClipboardViewer(a), nullptr);
  Pipe registered, go;
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<Message> got;
    cb::SetMessageSender([&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      got.push_back({reinterpret_cast<uintptr_t>(h), m, w, l});
      return 0;
    });
    registered.Writer();
    go.Reader();
    // Joining from the child returns a, so the chain is c then a.
    bool ok = SetClipboardViewer(Window(0xC0)) == a;
    got.clear();
    registered.Signal();
    ok = go.Await() && ok;
    cb::PollChanges();
    // The message for c reaches the child's own sender only through its own PollChanges.
    ok = ok && got == std::vector<Message>{{0xC0, cb::kChangeCbChain, 0xA0, 0}};
    _exit(ok && ChangeClipboardChain(Window(0xC0), nullptr) ? 0 : 1);
  }
  registered.Reader();
  go.Writer();
  ASSERT_TRUE(registered.Await());
  messages_.clear();
  // The message to relink past a is addressed to the child's c, so it is queued, not passed to
  // this process's sender.
  EXPECT_FALSE(ChangeClipboardChain(a, nullptr));  // the first window is the child's
  EXPECT_TRUE(messages_.empty());
  go.Signal();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  // The child removed c, its next being none, so the chain is empty.
  EXPECT_EQ(GetClipboardViewer(), nullptr);
}

TEST_F(ClipboardTest, ViewersOfADeadProcessLeaveTheChain) {
  RecordMessages();
  const HWND a = Window(0xA0), b = Window(0xB0);
  ASSERT_EQ(SetClipboardViewer(a), nullptr);
  Pipe registered, go;
  pid_t pid = fork();
  if (pid == 0) {
    registered.Writer();
    go.Reader();
    bool ok = SetClipboardViewer(Window(0xC0)) == a;
    registered.Signal();
    ok = go.Await() && ok;
    _exit(ok ? 0 : 1);  // dies in the chain
  }
  registered.Reader();
  go.Writer();
  ASSERT_TRUE(registered.Await());
  // Chain b, c (the child's), a; b's join returns c as its next.
  ASSERT_EQ(SetClipboardViewer(b), Window(0xC0));  // chain: b, c (child), a
  go.Signal();
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(status, 0);

  messages_.clear();
  Put({{CF_TEXT, {'x', 0}}});
  EXPECT_TRUE(cb::PollChanges());
  // Polling finds c dead and first tells b to relink from c to a (wparam c, lparam a), then sends
  // b the draw.
  EXPECT_EQ(messages_,
            (std::vector<Message>{{0xB0, cb::kChangeCbChain, 0xC0, 0xA0}, {0xB0, cb::kDrawClipboard, 0, 0}}));

  // A dead first window hands the chain to the one behind it.
  ASSERT_TRUE(ChangeClipboardChain(b, a));
  ASSERT_EQ(InChild([&] { return SetClipboardViewer(Window(0xD0)) == a ? 0 : 1; }), 0);
  EXPECT_EQ(GetClipboardViewer(), Window(0xD0));
  // The dead head d is pending work even though no content changed.
  EXPECT_TRUE(cb::ChangePending());
  messages_.clear();
  // No content change is reported, but the dead head is dropped and a becomes first, with no
  // message sent.
  EXPECT_FALSE(cb::PollChanges());
  EXPECT_EQ(GetClipboardViewer(), a);
  Put({{CF_TEXT, {'y', 0}}});
  EXPECT_TRUE(cb::PollChanges());
  EXPECT_EQ(messages_, (std::vector<Message>{{0xA0, cb::kDrawClipboard, 0, 0}}));
}

TEST_F(ClipboardTest, TwoProcessesMayUseTheSameWindowValue) {
  RecordMessages();
  const HWND a = Window(0xA0);
  ASSERT_EQ(SetClipboardViewer(a), nullptr);
  Pipe registered, go;
  pid_t pid = fork();
  if (pid == 0) {
    registered.Writer();
    go.Reader();
    // The same value from another process counts as a separate window, so joining returns this
    // process's a as next.
    bool ok = SetClipboardViewer(a) == a;  // the child's own window, not a loop
    registered.Signal();
    ok = go.Await() && ok;
    // The child removes its own head a; its next is this process's a, so the call returns TRUE.
    _exit(ok && ChangeClipboardChain(a, a) ? 0 : 1);
  }
  registered.Reader();
  go.Writer();
  ASSERT_TRUE(registered.Await());
  go.Signal();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  // The child left; the first window is this process's again and is told of changes.
  messages_.clear();
  Put({{CF_TEXT, {'x', 0}}});
  EXPECT_TRUE(cb::PollChanges());
  EXPECT_EQ(messages_, (std::vector<Message>{{0xA0, cb::kDrawClipboard, 0, 0}}));
}

// ---- registered formats

TEST_F(ClipboardTest, RegisteredFormatsAreSharedByNameAcrossProcesses) {
  // Registered ids start at 0xC000, and names match without regard to case.
  UINT png = RegisterClipboardFormatA("PNG");
  EXPECT_GE(png, 0xC000u);
  EXPECT_EQ(RegisterClipboardFormatA("png"), png);
  UINT other = RegisterClipboardFormatA("Ryx Frame");
  EXPECT_NE(other, png);
  EXPECT_GE(other, 0xC000u);
  EXPECT_EQ(InChild([&] { return RegisterClipboardFormatA("ryx frame") == other ? 0 : 1; }), 0);

  char name[8];
  // The 8-byte buffer takes 7 characters and a NUL; the return counts the 7 copied.
  EXPECT_EQ(GetClipboardFormatNameA(other, name, sizeof(name)), 7);
  EXPECT_STREQ(name, "Ryx Fra");
  // Predefined formats have no name, so the result is 0.
  EXPECT_EQ(GetClipboardFormatNameA(CF_TEXT, name, sizeof(name)), 0);

  const std::string too_long(256, 'n');
  // A null name, an empty one and one of 256 characters are each rejected.
  for (LPCSTR bad : {static_cast<LPCSTR>(nullptr), "", too_long.c_str()}) {
    SetLastError(0);
    EXPECT_EQ(RegisterClipboardFormatA(bad), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }

  // Registering changes no clipboard content.
  EXPECT_EQ(GetClipboardSequenceNumber(), 0u);
  Put({{png, {0x89, 'P', 'N', 'G'}}});
  EXPECT_EQ(Get(png), (Bytes{0x89, 'P', 'N', 'G'}));
}

TEST_F(ClipboardTest, ConcurrentRegistrationsLoseNothing) {
  constexpr int kChildren = 6, kNames = 30;
  // Children block on this pipe until the parent closes both ends; their reads then hit end of
  // file together.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char x;
      (void)!read(gate[0], &x, 1);  // all start together when the gate closes
      for (int n = 0; n < kNames; ++n) {
        if (!RegisterClipboardFormatA(("child " + std::to_string(c) + " name " + std::to_string(n)).c_str())) _exit(1);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
  }
  // Every name got an id of its own: none was lost to a write that crossed another.
  std::set<std::string> expected, stored;
  for (int c = 0; c < kChildren; ++c) {
    for (int n = 0; n < kNames; ++n) expected.insert("child " + std::to_string(c) + " name " + std::to_string(n));
  }
  // Scans ids from 0xC000 upward for 6*30 = 180 of them. Two names sharing an id would leave one
  // name missing from stored.
  for (UINT id = 0xC000; id < 0xC000 + kChildren * kNames; ++id) {
    char name[64];
    if (GetClipboardFormatNameA(id, name, sizeof(name)) > 0) stored.insert(name);
  }
  EXPECT_EQ(stored, expected);
}

// ---- the store

TEST_F(ClipboardTest, StoreIsPrivateAndADamagedOneReadsAsEmpty) {
  Put({{CF_TEXT, {'x', 0}}, {CF_DIB, SmallDib()}});
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The store file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Cut into the data, then garbage: both read as an empty clipboard that the next change replaces.
  std::filesystem::resize_file(path_, std::filesystem::file_size(path_) - 10);
  EXPECT_EQ(CountClipboardFormats(), 0);
  std::ofstream(path_, std::ios::trunc) << std::string(200, '\xFF');
  EXPECT_EQ(CountClipboardFormats(), 0);
  EXPECT_EQ(Get(CF_TEXT), Bytes{});
  // The next transaction writes a sound store over the damaged one.
  Put({{CF_TEXT, {'y', 0}}});
  EXPECT_EQ(Get(CF_TEXT), (Bytes{'y', 0}));
}

TEST_F(ClipboardTest, DefaultStoreLivesInThePrivateRuntimeFolder) {
  // Without RYX_CLIPBOARD the store falls back to XDG_RUNTIME_DIR, pointed here at the test's
  // folder so TearDown removes what is made.
  unsetenv("RYX_CLIPBOARD");
  const char* old = getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  EXPECT_EQ(cb::StorePath(), dir_ + "/ryx/clipboard");
  struct stat st;
  // The ryx folder exists once StorePath returns, with mode 0700.
  ASSERT_EQ(stat((dir_ + "/ryx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Put({{CF_TEXT, {'x', 0}}});
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/ryx/clipboard"));
  if (old) {
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  // Back to this test's store, so the tear-down does not reach the user's runtime folder.
  setenv("RYX_CLIPBOARD", path_.c_str(), 1);
}

}  // namespace
