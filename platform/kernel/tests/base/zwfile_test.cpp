// Kernel file calls over the data folder: path mapping, dispositions, read, write, append, size.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace ktest {
namespace {

using namespace ryx::kernel;
namespace fs = std::filesystem;

// Each test gets a fresh temporary data folder, and the open-handle count is recorded here so
// TearDown can fail any test that leaves a kernel handle open.
class ZwFileTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array
    // rather than a literal; a null return means no folder exists and the test stops.
    char tmpl[] = "/tmp/kernel_base_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(SetKernelDataFolder(dir_));
    // Baseline for TearDown; it is taken after the data folder is set, so only handles opened by
    // the test body are counted.
    handles_ = OpenHandleCount();
  }
  void TearDown() override {
    // Checked before the folder is cleared and removed, so a handle a test forgot to close shows
    // up as a failure here.
    EXPECT_EQ(OpenHandleCount(), handles_);
    SetKernelDataFolder("");
    fs::remove_all(dir_);
    KernelTest::TearDown();
  }

  // SYNCHRONIZE is always added because FILE_SYNCHRONOUS_IO_NONALERT needs it.
  // FILE_NON_DIRECTORY_FILE makes opening a folder fail. Case-insensitive attributes let
  // differently-cased names reach the same host file.
  NTSTATUS Open(const char16_t* name, ACCESS_MASK access, ULONG disposition, HANDLE* h, ULONG_PTR* info = nullptr) {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = ZwCreateFile(h, access | SYNCHRONIZE, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, disposition,
                              FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    // For a create call, Information holds the outcome the tests compare: FILE_CREATED,
    // FILE_OPENED or FILE_OVERWRITTEN.
    if (info) *info = iosb.Information;
    return s;
  }

  // offset may be null to write at the current file position, or the EndOfFile() value to append.
  // written receives the byte count from iosb.Information.
  NTSTATUS Write(HANDLE h, const std::string& text, PLARGE_INTEGER offset, ULONG_PTR* written = nullptr) {
    IO_STATUS_BLOCK iosb{};
    // The cast exists only because ZwWriteFile declares its buffer non-const. The size is narrowed
    // to ULONG, so test strings must stay small.
    NTSTATUS s = ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, const_cast<char*>(text.data()),
                             static_cast<ULONG>(text.size()), offset, nullptr);
    if (written) *written = iosb.Information;
    return s;
  }

  // out is cut to iosb.Information, so a short read yields fewer bytes than length. For example,
  // length 10 from offset 1 of "abc" gives "bc". Because iosb is zeroed, a call that transfers
  // nothing leaves out empty.
  NTSTATUS Read(HANDLE h, std::string* out, ULONG length, PLARGE_INTEGER offset) {
    std::string buf(length, '\0');
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf.data(), length, offset, nullptr);
    out->assign(buf.data(), iosb.Information);
    return s;
  }

  // A failed query records a test failure and returns 0 from the zero-initialised struct instead
  // of stopping the test.
  LONGLONG Size(HANDLE h) {
    FILE_STANDARD_INFORMATION info{};
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &info, sizeof info, FileStandardInformation), STATUS_SUCCESS);
    return info.EndOfFile.QuadPart;
  }

  // Reads the file straight from the host folder, bypassing the kernel calls, so tests can see
  // what those calls actually wrote.
  std::string HostFile(const std::string& rel) {
    std::ifstream f(dir_ + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void PutHostFile(const std::string& rel, const std::string& text) {
    // The temporary stream is written and closed within this statement, so the bytes are on disk
    // before the next kernel call. ofstream does not create folders, so the parent must already
    // exist.
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << text;
  }

  std::string dir_;
  size_t handles_ = 0;
};

// HighPart -1 with LowPart FILE_WRITE_TO_END_OF_FILE is the NT way of asking ZwWriteFile to append
// at the current end, whatever the file position is.
LARGE_INTEGER EndOfFile() {
  LARGE_INTEGER v;
  v.u.HighPart = -1;
  v.u.LowPart = FILE_WRITE_TO_END_OF_FILE;
  return v;
}

TEST_F(ZwFileTest, KernelPathsMapIntoTheDataFolder) {
  PutHostFile("drivers/sd_top.bit", "x");
  struct {
    const char16_t* name;
    NTSTATUS status;
    const char* host;
  } cases[] = {
      {u"\\SystemRoot\\system32\\drivers\\hd_top.bit", STATUS_SUCCESS, "/drivers/hd_top.bit"},
      {u"\\SYSTEMROOT\\System32\\Drivers\\SD_TOP.BIT", STATUS_SUCCESS, "/drivers/sd_top.bit"},  // found by name
      {u"\\??\\c:\\RyxLog.txt", STATUS_SUCCESS, "/c/RyxLog.txt"},
      {u"\\??\\C:\\RyxLog.txt", STATUS_SUCCESS, "/c/RyxLog.txt"},
      {u"\\DosDevices\\c:\\RyxLog.txt", STATUS_SUCCESS, "/c/RyxLog.txt"},
      {u"\\??\\c:\\..\\drivers\\sd_top.bit", STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"\\??\\c:\\a\\..\\x", STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"\\??\\c:\\a/../../etc/passwd", STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"\\??\\c:\\.", STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"\\??\\c:\\", STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"\\??\\c:\\a\\\\b", STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"\\??\\c:\\what?.txt", STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"relative.txt", STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"\\??\\d:\\x.txt", STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
      {u"\\Device\\Harddisk0\\x.txt", STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
      {u"\\SystemRoot\\system32\\x.txt", STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
      {u"\\??\\c:\\missing\\x.txt", STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
  };
  for (const auto& c : cases) {
    // All rejected cases share the label "invalid", so their failures are told apart only by the
    // expectation line.
    SCOPED_TRACE(std::string(c.host ? c.host : "invalid"));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, c.name);
    std::string host;
    // host is compared only when a mapping is expected; its content after a failed mapping is not
    // checked.
    EXPECT_EQ(MapKernelPath(&name, &host), c.status);
    if (c.host) {
      EXPECT_EQ(host, dir_ + c.host);
    }
  }
  HANDLE h = nullptr;
  // A rejected name must neither hand out a handle nor create anything on the host, even outside
  // the folder.
  EXPECT_EQ(Open(u"\\??\\c:\\..\\escape.txt", GENERIC_WRITE, FILE_OVERWRITE_IF, &h), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(fs::exists(dir_ + "/escape.txt"));
  // With no data folder set, even a well-formed c: name cannot be mapped.
  SetKernelDataFolder("");
  EXPECT_EQ(Open(u"\\??\\c:\\x.txt", GENERIC_WRITE, FILE_OVERWRITE_IF, &h), STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(ZwFileTest, WriteAppendAndSize) {
  HANDLE h;
  ULONG_PTR info;
  ASSERT_EQ(Open(u"\\??\\c:\\RyxLog.txt", GENERIC_WRITE, FILE_OVERWRITE_IF, &h, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, FILE_CREATED);
  LARGE_INTEGER end = EndOfFile();
  ULONG_PTR written = 0;
  EXPECT_EQ(Write(h, "hello ", &end, &written), STATUS_SUCCESS);
  EXPECT_EQ(written, 6u);
  EXPECT_EQ(Write(h, "world", &end), STATUS_SUCCESS);
  LARGE_INTEGER start{};
  // Trace: "hello " and "world" are appended, giving "hello world" (11 bytes). "J" at offset 0
  // gives "Jello world". "!" with no offset lands at position 1 right after the J, giving "J!llo
  // world". The size stays 11.
  EXPECT_EQ(Write(h, "J", &start), STATUS_SUCCESS);
  EXPECT_EQ(Write(h, "!", nullptr), STATUS_SUCCESS);  // the file position follows the last write
  EXPECT_EQ(Size(h), 11);
  std::string text;
  // The handle was opened for GENERIC_WRITE only, so reading is refused.
  EXPECT_EQ(Read(h, &text, 4, &start), STATUS_ACCESS_DENIED);

  FILE_STANDARD_INFORMATION fsi;
  IO_STATUS_BLOCK iosb{};
  // A buffer one byte short of FILE_STANDARD_INFORMATION is refused with a length mismatch.
  // FileBasicInformation is refused as a class this query does not answer.
  EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &fsi, sizeof fsi - 1, FileStandardInformation),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &fsi, sizeof fsi, FileBasicInformation), STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  EXPECT_EQ(HostFile("c/RyxLog.txt"), "J!llo world");

  // A handle that may only append writes at the end whatever offset it names.
  ASSERT_EQ(Open(u"\\??\\c:\\ryxlog.TXT", FILE_APPEND_DATA, FILE_OPEN, &h, &info), STATUS_SUCCESS);
  // The differently-cased name found the existing file, and FILE_OPEN reports it as opened rather
  // than created.
  EXPECT_EQ(info, FILE_OPENED);
  EXPECT_EQ(Write(h, "+", &start), STATUS_SUCCESS);
  // The close status is not checked here; the handle count in TearDown still catches a leak.
  ZwClose(h);
  EXPECT_EQ(HostFile("c/RyxLog.txt"), "J!llo world+");

  ASSERT_EQ(Open(u"\\??\\c:\\RyxLog.txt", GENERIC_WRITE, FILE_OVERWRITE_IF, &h, &info), STATUS_SUCCESS);
  // FILE_OVERWRITE_IF on an existing file truncates it to zero and reports FILE_OVERWRITTEN.
  EXPECT_EQ(info, FILE_OVERWRITTEN);
  EXPECT_EQ(Size(h), 0);
  ZwClose(h);
}

TEST_F(ZwFileTest, ReadOneByteAtATimeUntilEndOfFile) {
  PutHostFile("drivers/z2_top.bit", "abc");
  HANDLE h;
  ASSERT_EQ(Open(u"\\SystemRoot\\system32\\drivers\\z2_top.bit", GENERIC_READ, FILE_OPEN, &h), STATUS_SUCCESS);
  std::string all, byte;
  NTSTATUS s;
  while ((s = Read(h, &byte, 1, nullptr)) == STATUS_SUCCESS) all += byte;
  EXPECT_EQ(s, STATUS_END_OF_FILE);
  EXPECT_EQ(byte, "");
  EXPECT_EQ(all, "abc");
  LARGE_INTEGER at;
  at.QuadPart = 1;
  // A read past the end that still gets some bytes succeeds and returns only what is there; it
  // does not report end of file.
  EXPECT_EQ(Read(h, &byte, 10, &at), STATUS_SUCCESS);
  EXPECT_EQ(byte, "bc");
  // Negative offsets other than the special end-of-file form are rejected.
  at.QuadPart = -5;
  EXPECT_EQ(Read(h, &byte, 1, &at), STATUS_INVALID_PARAMETER);
  // The handle is read-only, so the write is denied and the size stays 3.
  EXPECT_EQ(Write(h, "x", nullptr), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Size(h), 3);
  ZwClose(h);
}

TEST_F(ZwFileTest, DispositionsAndMissingFiles) {
  HANDLE h = nullptr;
  ULONG_PTR info;
  // FILE_OPEN on a missing file reports name-not-found and leaves h null.
  EXPECT_EQ(Open(u"\\SystemRoot\\system32\\drivers\\zls_top.bit", GENERIC_READ, FILE_OPEN, &h),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(Open(u"\\??\\c:\\new.txt", GENERIC_WRITE, FILE_CREATE, &h, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, FILE_CREATED);
  ZwClose(h);
  // FILE_CREATE refuses a name that already exists, while FILE_OPEN_IF opens it or, as with
  // other.txt, creates it.
  EXPECT_EQ(Open(u"\\??\\c:\\new.txt", GENERIC_WRITE, FILE_CREATE, &h), STATUS_OBJECT_NAME_COLLISION);
  ASSERT_EQ(Open(u"\\??\\c:\\new.txt", GENERIC_READ, FILE_OPEN_IF, &h, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, FILE_OPENED);
  ZwClose(h);
  ASSERT_EQ(Open(u"\\??\\c:\\other.txt", GENERIC_READ, FILE_OPEN_IF, &h, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, FILE_CREATED);
  ZwClose(h);
  fs::create_directory(dir_ + "/c/sub");
  // Open always passes FILE_NON_DIRECTORY_FILE, so naming a folder fails with
  // STATUS_FILE_IS_A_DIRECTORY.
  EXPECT_EQ(Open(u"\\??\\c:\\sub", GENERIC_READ, FILE_OPEN, &h), STATUS_FILE_IS_A_DIRECTORY);
  // "SUB" resolves to the existing host folder "sub", so the new file lands inside it.
  ASSERT_EQ(Open(u"\\??\\c:\\SUB\\inner.txt", GENERIC_WRITE, FILE_OVERWRITE_IF, &h), STATUS_SUCCESS);
  ZwClose(h);
  EXPECT_TRUE(fs::exists(dir_ + "/c/sub/inner.txt"));
  // An arbitrary value that was never opened as a handle is refused.
  EXPECT_EQ(ZwClose(reinterpret_cast<HANDLE>(0x1234)), STATUS_INVALID_HANDLE);
}

// A file renamed through its handle (FILE_RENAME_INFORMATION): the handle goes on writing to the file under
// its new name; an existing target is replaced only when asked, and only a handle with DELETE access renames.
TEST_F(ZwFileTest, RenameThroughTheHandle) {
  // The buffer holds the struct plus the name bytes. FileNameLength counts bytes, not characters,
  // and the name carries no terminator.
  auto rename = [](HANDLE h, const std::u16string& name, bool replace) {
    std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(WCHAR));
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = replace;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    std::memcpy(info->FileName, name.data(), info->FileNameLength);
    IO_STATUS_BLOCK iosb{};
    return ZwSetInformationFile(h, &iosb, info, static_cast<ULONG>(buffer.size()), FileRenameInformation);
  };
  PutHostFile("c/old.txt", "older\n");
  HANDLE h = nullptr;
  ASSERT_EQ(Open(u"\\??\\c:\\log.txt", GENERIC_WRITE | DELETE, FILE_OVERWRITE_IF, &h), STATUS_SUCCESS);
  LARGE_INTEGER end = EndOfFile();
  ASSERT_EQ(Write(h, "first\n", &end), STATUS_SUCCESS);
  // Without ReplaceIfExists, the existing old.txt blocks the rename. A name escaping the folder is
  // invalid even with replace set.
  EXPECT_EQ(rename(h, u"\\??\\c:\\old.txt", false), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(rename(h, u"\\??\\c:\\..\\escape.txt", true), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(rename(h, u"\\??\\c:\\old.txt", true), STATUS_SUCCESS);
  // The same handle and the same end-of-file offset keep appending to the renamed file. The
  // replaced "older\n" is gone, leaving "first\nsecond\n".
  ASSERT_EQ(Write(h, "second\n", &end), STATUS_SUCCESS);
  ZwClose(h);
  EXPECT_FALSE(fs::exists(dir_ + "/c/log.txt"));
  EXPECT_EQ(HostFile("c/old.txt"), "first\nsecond\n");

  ASSERT_EQ(Open(u"\\??\\c:\\log.txt", GENERIC_WRITE, FILE_OVERWRITE_IF, &h), STATUS_SUCCESS);
  // A handle opened without DELETE access cannot rename, and log.txt stays in place.
  EXPECT_EQ(rename(h, u"\\??\\c:\\other.txt", true), STATUS_ACCESS_DENIED);
  ZwClose(h);
  EXPECT_TRUE(fs::exists(dir_ + "/c/log.txt"));
}

}  // namespace
}  // namespace ktest
