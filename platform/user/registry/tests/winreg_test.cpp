/*
 * Tests the Win32-style registry calls against the fixture's fresh store. The cases cover key
 * creation and paths, handle checks, case-insensitive names, enumeration order and buffer limits,
 * the two-call query of each value type, the default value, key deletion, handle rights, keys
 * marked access-denied, RegQueryInfoKeyA and the short open and create forms. SaveRestoreTest adds
 * BuildRenderer, which builds a small nested tree, and Dump, which turns a subtree into text. A
 * saved hive and its later restore can then be compared by string equality. Its tests also cover
 * the backup and restore privileges and how bad hive files fail.
 */
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "registry_fixture.h"

namespace ryx::registry::testing {
namespace {

using WinRegTest = RegistryTest;

// Turns the address of a scalar into a byte pointer, for building the expected byte vectors.
const BYTE* Bytes(const void* p) { return static_cast<const BYTE*>(p); }

TEST_F(WinRegTest, CreateMakesMissingParentsAndReportsDisposition) {
  HKEY board = nullptr;
  DWORD disposition = 0;
  // The three missing parents, Software, Ryx and PemuHD, are made along with Board1.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Ryx\\PemuHD\\Board1", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &board, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  RegCloseKey(board);

  HKEY parent = Open(HKEY_CURRENT_USER, "Software\\Ryx\\PemuHD");
  EXPECT_EQ(SubkeyNames(parent), std::vector<std::string>{"Board1"});
  RegCloseKey(parent);

  // A trailing backslash is accepted and names the same key.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Ryx\\PemuHD\\Board1\\", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &board, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(board);

  // The roots are separate trees.
  HKEY other = nullptr;
  // The same path under HKEY_LOCAL_MACHINE does not exist.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Ryx", 0, KEY_READ, &other), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(other, nullptr);
}

TEST_F(WinRegTest, MalformedPathsAndHandlesAreRefused) {
  // A non-null sentinel, so the check below shows that a failed create clears the output.
  HKEY key = reinterpret_cast<HKEY>(0x1);
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "\\Lead", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(key, nullptr);
  // An empty segment between two backslashes.
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "a\\\\b", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_BAD_PATHNAME);
  std::string too_long(256, 'k');
  // A 256-character name is refused as an invalid parameter rather than as a bad path.
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, too_long.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_INVALID_PARAMETER);
  // Too deep: refused as a whole, the parents made on the way are gone again.
  std::string deep = "d";
  // 601 levels: the first d plus 600 more.
  for (int i = 0; i < 600; ++i) deep += "\\d";
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, deep.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  // Nothing is left under the root, so the parents made before the depth check failed were
  // removed.
  EXPECT_EQ(SubkeyNames(HKEY_CURRENT_USER), std::vector<std::string>{});

  // A value that was never handed out as a handle.
  HKEY bogus = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x7777));
  EXPECT_EQ(SetDword(bogus, "X", 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(bogus), ERROR_INVALID_HANDLE);
  // The root also stays usable, as the Create below shows.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);  // closing a root is harmless
  HKEY k = Create(HKEY_CURRENT_USER, "Closed");
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  // Once closed, a handle is refused from then on, including by a second close.
  EXPECT_EQ(SetDword(k, "X", 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
}

TEST_F(WinRegTest, NamesMatchWithoutCaseAndKeepTheirFirstCase) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Ryx");
  HKEY again = Open(HKEY_CURRENT_USER, "SOFTWARE\\ryx");
  ASSERT_EQ(SetDword(key, "VideoFormat", 3), ERROR_SUCCESS);
  // Value names match without case, across two handles to the same key.
  EXPECT_EQ(GetDword(again, "videoformat"), 3u);
  ASSERT_EQ(SetDword(again, "VIDEOFORMAT", 5), ERROR_SUCCESS);
  EXPECT_EQ(GetDword(key, "VideoFormat"), 5u);
  // Writing through VIDEOFORMAT changed the data but not the stored name, which keeps the case of
  // its first write.
  EXPECT_EQ(ValueNames(key), std::vector<std::string>{"VideoFormat"});

  // Creating with different case opens the existing Software and Ryx and adds only Sub.
  HKEY dup = Create(HKEY_CURRENT_USER, "software\\RYX\\Sub");
  RegCloseKey(dup);
  EXPECT_EQ(SubkeyNames(HKEY_CURRENT_USER), std::vector<std::string>{"Software"});
  EXPECT_EQ(SubkeyNames(key), std::vector<std::string>{"Sub"});
  RegCloseKey(key);
  RegCloseKey(again);
}

TEST_F(WinRegTest, EnumerationOrderAndEnd) {
  HKEY key = Create(HKEY_CURRENT_USER, "Order");
  // Upper-cased comparison, as Windows sorts: '_' (0x5F) comes after 'Z'.
  for (const char* name : {"beta", "_under", "Alpha", "gamma", "ALPHA2"}) RegCloseKey(Create(key, name));
  // Upper-cased, the names sort as ALPHA, ALPHA2, BETA, GAMMA, _UNDER, while enumeration returns
  // the stored case.
  EXPECT_EQ(SubkeyNames(key), (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "gamma", "_under"}));

  for (const char* name : {"Zeta", "alpha", "Mid"}) ASSERT_EQ(SetDword(key, name, 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, "ZETA", 2), ERROR_SUCCESS);  // overwriting keeps the place
  // Values come back in insertion order, not sorted, and ZETA overwrote Zeta in its first
  // position.
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"Zeta", "alpha", "Mid"}));

  char name[8];
  DWORD chars = sizeof name;
  // Index 5 is one past the five sub-keys, and index 3 below is one past the three values.
  EXPECT_EQ(RegEnumKeyExA(key, 5, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  chars = sizeof name;
  EXPECT_EQ(RegEnumValueA(key, 3, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // A name that does not fit with its terminator.
  chars = 5;
  // chars counts the terminator: Alpha needs 6. With 5 the call gives ERROR_MORE_DATA; with 6 it
  // succeeds and sets chars to 5, the length without the terminator.
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  chars = 6;
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(chars, 5u);
  EXPECT_STREQ(name, "Alpha");
  RegCloseKey(key);
}

TEST_F(WinRegTest, TwoCallQueryOfEveryType) {
  HKEY key = Create(HKEY_CURRENT_USER, "Types");
  const DWORD dword = 0x12345678;
  const ULONGLONG qword = 0x1122334455667788ull;
  const BYTE binary[] = {0, 1, 2, 0xFF};
  // Strings are completed on read. An unterminated REG_SZ gains a NUL, a REG_MULTI_SZ gets its
  // final extra NUL, and an empty REG_SZ reads as one NUL. DWORD, QWORD and binary data, even
  // empty, come back as stored.
  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> stored;
    std::vector<BYTE> read;  // what comes back
  } cases[] = {
      {"Sz", REG_SZ, {'a', 'b', 'c', 0}, {'a', 'b', 'c', 0}},
      {"SzUnterminated", REG_SZ, {'a', 'b'}, {'a', 'b', 0}},
      {"Expand", REG_EXPAND_SZ, {'%', 'X', '%', 0}, {'%', 'X', '%', 0}},
      {"Multi", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}, {'a', 0, 'b', 0, 0}},
      {"MultiShort", REG_MULTI_SZ, {'a', 0}, {'a', 0, 0}},
      {"EmptySz", REG_SZ, {}, {0}},
      {"Dword", REG_DWORD, {Bytes(&dword), Bytes(&dword) + 4}, {Bytes(&dword), Bytes(&dword) + 4}},
      {"Qword", REG_QWORD, {Bytes(&qword), Bytes(&qword) + 8}, {Bytes(&qword), Bytes(&qword) + 8}},
      {"Binary", REG_BINARY, {binary, binary + 4}, {binary, binary + 4}},
      {"EmptyBinary", REG_BINARY, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RegSetValueExA(key, c.name, 0, c.type, c.stored.data(), static_cast<DWORD>(c.stored.size())),
              ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // A size-only call, as the first half of the two-call pattern.
    ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    // The reported size is that of the completed data: SzUnterminated stores 2 bytes but reports
    // 3.
    EXPECT_EQ(size, c.read.size());
    EXPECT_EQ(Query(key, c.name), c.read);
    // Skipped for EmptyBinary, which has no one-byte-short buffer.
    if (!c.read.empty()) {
      std::vector<BYTE> small(c.read.size(), 0xEE);
      DWORD small_size = static_cast<DWORD>(small.size() - 1);
      // A buffer one byte too small gives ERROR_MORE_DATA and sets small_size to the full size.
      EXPECT_EQ(RegQueryValueExA(key, c.name, nullptr, nullptr, small.data(), &small_size), ERROR_MORE_DATA);
      EXPECT_EQ(small_size, c.read.size());
    }
  }
  // The enumeration returns the same data.
  char name[32];
  DWORD chars = sizeof name, type = 0, size = 0;
  // Index 1 is SzUnterminated because values enumerate in insertion order, and its size is the
  // completed 3.
  ASSERT_EQ(RegEnumValueA(key, 1, name, &chars, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_STREQ(name, "SzUnterminated");
  EXPECT_EQ(size, 3u);

  DWORD size_only = 0;
  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size_only), ERROR_FILE_NOT_FOUND);
  BYTE buf[4];
  // A data buffer with no size pointer is refused.
  EXPECT_EQ(RegQueryValueExA(key, "Dword", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  // Null data with a non-zero size gives ERROR_NOACCESS.
  EXPECT_EQ(RegSetValueExA(key, "Null", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  RegCloseKey(key);
}

TEST_F(WinRegTest, NullAndEmptyValueNamesAreTheDefaultValue) {
  HKEY key = Create(HKEY_CURRENT_USER, "Default");
  // A null value name stores the key's default value.
  ASSERT_EQ(SetString(key, nullptr, "dflt"), ERROR_SUCCESS);
  EXPECT_EQ(Query(key, ""), (std::vector<BYTE>{'d', 'f', 'l', 't', 0}));
  // The empty name deletes the value stored under the null name, after which the null name finds
  // nothing.
  EXPECT_EQ(RegDeleteValueA(key, ""), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, nullptr), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(WinRegTest, DeleteKeyIsRefusedWhileSubkeysExist) {
  HKEY parent = Create(HKEY_CURRENT_USER, "Doomed\\Child");
  RegCloseKey(parent);
  HKEY doomed = Open(HKEY_CURRENT_USER, "Doomed");
  ASSERT_EQ(SetDword(doomed, "V", 1), ERROR_SUCCESS);

  // Doomed still has Child, so the delete fails, and its value is checked below.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Doomed"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetDword(doomed, "V"), 1u);  // nothing was touched
  EXPECT_EQ(RegDeleteKeyA(doomed, "Child"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(doomed, "Child"), ERROR_FILE_NOT_FOUND);
  // The parent is deleted by a name in different case once it has no sub-keys.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "DOOMED"), ERROR_SUCCESS);

  // A handle to a deleted key reports it; recreating the name gives a new, empty key.
  EXPECT_EQ(SetDword(doomed, "V", 2), ERROR_KEY_DELETED);
  HKEY reborn = Create(HKEY_CURRENT_USER, "Doomed");
  EXPECT_EQ(ValueNames(reborn), std::vector<std::string>{});
  // The handle stays deleted after the name is reused: it is bound to the old key, not to the
  // path.
  EXPECT_EQ(SetDword(doomed, "V", 2), ERROR_KEY_DELETED);
  RegCloseKey(doomed);
  RegCloseKey(reborn);

  // A null sub-key name is refused.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, nullptr), ERROR_INVALID_PARAMETER);
  // An empty path opens the root itself.
  HKEY root = Open(HKEY_LOCAL_MACHINE, "");
  EXPECT_EQ(RegDeleteKeyA(root, ""), ERROR_ACCESS_DENIED);  // a root cannot go
  RegCloseKey(root);
}

TEST_F(WinRegTest, HandleRightsAreChecked) {
  RegCloseKey(Create(HKEY_CURRENT_USER, "Rights"));
  // Three handles to one key, each with different rights.
  HKEY reader = Open(HKEY_CURRENT_USER, "Rights", KEY_READ);
  HKEY writer = Open(HKEY_CURRENT_USER, "Rights", KEY_WRITE);
  HKEY full = Open(HKEY_CURRENT_USER, "Rights", KEY_ALL_ACCESS);
  ASSERT_EQ(SetDword(full, "V", 7), ERROR_SUCCESS);

  EXPECT_EQ(SetDword(reader, "V", 8), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(reader, "V"), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  // The read handle has too few rights to create a new sub-key.
  EXPECT_EQ(RegCreateKeyExA(reader, "Sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetDword(reader, "V"), 7u);
  // Reads and enumeration work; the list is empty because Sub does not exist yet.
  EXPECT_EQ(SubkeyNames(reader), std::vector<std::string>{});

  DWORD v = 0, size = sizeof v;
  // A write-only handle can neither query nor enumerate, but it can set values and create
  // sub-keys.
  EXPECT_EQ(RegQueryValueExA(writer, "V", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_ACCESS_DENIED);
  char name[16];
  DWORD chars = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(writer, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetDword(writer, "V", 9), ERROR_SUCCESS);
  HKEY made = nullptr;
  EXPECT_EQ(RegCreateKeyExA(writer, "Sub", 0, nullptr, 0, KEY_READ, nullptr, &made, nullptr), ERROR_SUCCESS);
  // Opening an existing sub-key needs no right on the parent handle.
  HKEY opened = nullptr;
  // Sub exists by now, so this create only opens it.
  EXPECT_EQ(RegCreateKeyExA(reader, "Sub", 0, nullptr, 0, KEY_READ, nullptr, &opened, nullptr), ERROR_SUCCESS);
  for (HKEY k : {reader, writer, full, made, opened}) RegCloseKey(k);
}

TEST_F(WinRegTest, DeniedKeyRefusesEveryOpenerAndItsSubtree) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Control\\DeviceClasses\\{X}"));
  // With no mask given, the mark denies every access, as the opens below show, and it also covers
  // the keys beneath DeviceClasses.
  ASSERT_EQ(SetKeyAccessDenied(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Control\\DeviceClasses"),
            ERROR_SUCCESS);

  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Control\\DeviceClasses", 0, KEY_ALL_ACCESS,
                          &key),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Control\\DeviceClasses\\{X}", 0, KEY_READ,
                          &key),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Control\\DeviceClasses\\{Y}", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Control\\DeviceClasses\\{X}"),
            ERROR_ACCESS_DENIED);
  // The parent, Control, still opens with full access.
  HKEY control = Open(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Control");  // above it is untouched
  RegCloseKey(control);

  // A user without administrator rights: HKEY_LOCAL_MACHINE reads, but does not write.
  ASSERT_EQ(SetKeyAccessDenied(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Control\\DeviceClasses", 0),
            ERROR_SUCCESS);
  // A mask of 0 lifted the DeviceClasses mark. The root now denies only KEY_WRITE and KEY_DELETE,
  // and the opens below show that this reaches the keys under it.
  ASSERT_EQ(SetKeyAccessDenied(HKEY_LOCAL_MACHINE, "", KEY_WRITE | KEY_DELETE), ERROR_SUCCESS);
  HKEY reader = Open(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Control\\DeviceClasses", KEY_READ);
  RegCloseKey(reader);
  // Full access includes write rights, so the open is refused.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, "RootValue", 1), ERROR_ACCESS_DENIED);
  HKEY maximum = nullptr;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &maximum), ERROR_SUCCESS);  // gets what is allowed
  // The handle from RegOpenKeyA can read and enumerate but cannot set.
  EXPECT_EQ(SetDword(maximum, "V", 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SubkeyNames(maximum), std::vector<std::string>{"ControlSet001"});
  RegCloseKey(maximum);

  // A null path with a mask of 0 clears the root's mark.
  ASSERT_EQ(SetKeyAccessDenied(HKEY_LOCAL_MACHINE, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, "RootValue", 1), ERROR_SUCCESS);
}

TEST_F(WinRegTest, QueryInfoKeyCountsAndLengths) {
  HKEY key = nullptr;
  char cls[] = "Merit";
  // The key is created with the class name Merit.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Info", 0, cls, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(Create(key, "Short"));
  HKEY with_class = nullptr;
  char long_cls[] = "LongerClass";
  ASSERT_EQ(RegCreateKeyExA(key, "MuchLongerName", 0, long_cls, 0, KEY_READ, nullptr, &with_class, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(with_class);
  ASSERT_EQ(SetString(key, "Name", "123456789"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "LongestValueName", 0, REG_SZ, reinterpret_cast<const BYTE*>("ab"), 2),
            ERROR_SUCCESS);

  char class_name[64];
  DWORD class_chars = sizeof class_name;
  DWORD sub_keys = 0, max_sub = 0, max_cls = 0, values = 0, max_vname = 0, max_vdata = 0;
  FILETIME written{};
  ASSERT_EQ(RegQueryInfoKeyA(key, class_name, &class_chars, nullptr, &sub_keys, &max_sub, &max_cls, &values,
                             &max_vname, &max_vdata, nullptr, &written),
            ERROR_SUCCESS);
  EXPECT_STREQ(class_name, "Merit");
  EXPECT_EQ(class_chars, 5u);
  EXPECT_EQ(sub_keys, 2u);
  // Longest sub-key name: MuchLongerName, 14. Longest class: LongerClass, 11. Longest value name:
  // LongestValueName, 16. Longest data: the 10 bytes of 123456789 with its NUL. Name and class
  // lengths exclude the terminator; the data length includes it.
  EXPECT_EQ(max_sub, 14u);
  EXPECT_EQ(max_cls, 11u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(max_vname, 16u);
  EXPECT_EQ(max_vdata, 10u);
  // The last-write time is set, so its high word is non-zero.
  EXPECT_NE(written.dwHighDateTime, 0u);

  // 5 leaves no room for the NUL after Merit, so the call gives ERROR_MORE_DATA.
  class_chars = 5;
  EXPECT_EQ(RegQueryInfoKeyA(key, class_name, &class_chars, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  RegCloseKey(key);
}

TEST_F(WinRegTest, ShortFormsHandBackTheSameHandleForAnEmptyPath) {
  HKEY same = nullptr;
  EXPECT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, nullptr, &same), ERROR_SUCCESS);
  // A null path hands back the very handle that was passed in.
  EXPECT_EQ(same, HKEY_CURRENT_USER);
  HKEY created = nullptr;
  // RegCreateKeyA makes both missing levels.
  ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Short\\Form", &created), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(created, "V", 3), ERROR_SUCCESS);
  HKEY opened = nullptr;
  ASSERT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "Short\\Form", &opened), ERROR_SUCCESS);
  EXPECT_EQ(GetDword(opened, "V"), 3u);
  RegCloseKey(created);
  RegCloseKey(opened);
}

class SaveRestoreTest : public RegistryTest {
 protected:
  // A small renderer registration: nested keys, several types, a class name.
  void BuildRenderer(HKEY clsid) {
    HKEY key = nullptr;
    char cls[] = "Renderer";
    // The class name Renderer shows up in Dump, so the restore has to bring it back.
    ASSERT_EQ(RegCreateKeyExA(clsid, "{70E102B0}", 0, cls, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(SetString(key, nullptr, "Video Renderer"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "Merit", 0x800001), ERROR_SUCCESS);
    HKEY inproc = Create(key, "InprocServer32");
    ASSERT_EQ(SetString(inproc, "ThreadingModel", "Both"), ERROR_SUCCESS);
    const BYTE blob[] = {2, 0, 0, 0, 1, 0, 0x80, 0};
    ASSERT_EQ(RegSetValueExA(inproc, "FilterData", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
    // Two levels in one call, which leaves the tree four keys deep under the CLSID key.
    RegCloseKey(Create(inproc, "Deeper\\Deepest"));
    RegCloseKey(inproc);
    RegCloseKey(key);
  }

  // The subtree as text, to compare before and after.
  std::string Dump(HKEY key, const std::string& indent = "") {
    std::string out;
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD chars = sizeof name, type = 0, size = 0;
      BYTE data[512];
      size = sizeof data;
      if (RegEnumValueA(key, i, name, &chars, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
      // Each value becomes one line: the quoted name, the numeric type and the raw data bytes. A
      // change in any of them changes the text.
      out += indent + "'" + name + "' " + std::to_string(type) + " " + std::string(data, data + size) + "\n";
    }
    for (const std::string& sub : SubkeyNames(key)) {
      HKEY child = Open(key, sub.c_str(), KEY_READ);
      char cls[64];
      DWORD cls_chars = sizeof cls;
      RegQueryInfoKeyA(child, cls, &cls_chars, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr);
      // Each sub-key is listed in enumeration order with its class, followed by its own subtree
      // two spaces deeper.
      out += indent + "[" + sub + "] class=" + cls + "\n" + Dump(child, indent + "  ");
      RegCloseKey(child);
    }
    return out;
  }
};

TEST_F(SaveRestoreTest, RoundTripReplacesTheKeyContents) {
  HKEY clsid = Create(HKEY_CLASSES_ROOT, "CLSID");
  BuildRenderer(clsid);
  const std::string before = Dump(clsid);
  const std::string hive = File("Registry_VideoRenderer");

  HKEY renderer = Open(clsid, "{70E102B0}");
  ASSERT_TRUE(SetPrivilege(SE_BACKUP_NAME, true));
  // With SE_BACKUP_NAME enabled, the save succeeds and writes Merit as 0x800001.
  ASSERT_EQ(RegSaveKeyA(renderer, hive.c_str(), nullptr), ERROR_SUCCESS);
  // The first backup survives: saving again does not overwrite it.
  ASSERT_EQ(SetDword(renderer, "Merit", 0x200000), ERROR_SUCCESS);
  // The file exists now, so this save fails and the file keeps the earlier Merit.
  EXPECT_EQ(RegSaveKeyA(renderer, hive.c_str(), nullptr), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(SetPrivilege(SE_BACKUP_NAME, false));
  RegCloseKey(renderer);

  // Delete the way the media-player switch does (sub-keys first), then bring back an empty key.
  ASSERT_EQ(RegDeleteKeyA(clsid, "{70E102B0}\\InprocServer32\\Deeper\\Deepest"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(clsid, "{70E102B0}\\InprocServer32\\Deeper"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(clsid, "{70E102B0}\\InprocServer32"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(clsid, "{70E102B0}"), ERROR_SUCCESS);
  // Recreated in lower case, with a stray sub-key and a stray value that the restore has to
  // remove.
  HKEY empty = Create(clsid, "{70e102b0}");
  RegCloseKey(Create(empty, "Stray"));
  ASSERT_EQ(SetDword(empty, "Stray", 1), ERROR_SUCCESS);

  ASSERT_TRUE(SetPrivilege(SE_RESTORE_NAME, true));
  // REG_FORCE_RESTORE replaces the contents of the target key with the file's tree.
  ASSERT_EQ(RegRestoreKeyA(empty, hive.c_str(), REG_FORCE_RESTORE), ERROR_SUCCESS);
  ASSERT_TRUE(SetPrivilege(SE_RESTORE_NAME, false));
  // Same contents and classes; the restored key keeps the name it was restored into.
  std::string expected = before;
  // Only the first occurrence, the key's own header line, is replaced; 10 is the length of that
  // name.
  expected.replace(expected.find("{70E102B0}"), 10, "{70e102b0}");
  // Equal text means Stray is gone and every value, type, class and sub-key from the save is back.
  EXPECT_EQ(Dump(clsid), expected);
  RegCloseKey(empty);
  RegCloseKey(clsid);
}

TEST_F(SaveRestoreTest, PrivilegeIsNeededAndOffByDefault) {
  HKEY clsid = Create(HKEY_CLASSES_ROOT, "CLSID");
  BuildRenderer(clsid);
  const std::string hive = File("hive");
  struct stat st {};

  // No privilege has been enabled yet, and the save is refused.
  EXPECT_EQ(RegSaveKeyA(clsid, hive.c_str(), nullptr), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_NE(stat(hive.c_str(), &st), 0);  // no file left behind
  EXPECT_TRUE(SetPrivilege(SE_RESTORE_NAME, true));  // the wrong one does not help
  EXPECT_EQ(RegSaveKeyA(clsid, hive.c_str(), nullptr), ERROR_PRIVILEGE_NOT_HELD);

  ASSERT_TRUE(SetPrivilege(SE_BACKUP_NAME, true));
  ASSERT_EQ(RegSaveKeyA(clsid, hive.c_str(), nullptr), ERROR_SUCCESS);
  ResetPrivileges();
  // ResetPrivileges turned backup off again, and a restore without SE_RESTORE_NAME is refused.
  EXPECT_EQ(RegRestoreKeyA(clsid, hive.c_str(), 0), ERROR_PRIVILEGE_NOT_HELD);

  // A process that does not hold the privilege: the adjustment succeeds, the privilege stays off.
  SetPrivilegeHeld(SE_RESTORE_NAME, false);
  // SetPrivilegeHeld marked the privilege as not held.
  EXPECT_TRUE(SetPrivilege(SE_RESTORE_NAME, true));
  EXPECT_FALSE(IsPrivilegeEnabled(SE_RESTORE_NAME));
  EXPECT_EQ(RegRestoreKeyA(clsid, hive.c_str(), 0), ERROR_PRIVILEGE_NOT_HELD);

  LUID luid{};
  // An unknown privilege name does not resolve.
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &luid));
  RegCloseKey(clsid);
}

TEST_F(SaveRestoreTest, BadHiveFilesLeaveTheKeyAlone) {
  HKEY key = Create(HKEY_CURRENT_USER, "Target");
  ASSERT_EQ(SetDword(key, "Keep", 1), ERROR_SUCCESS);
  ASSERT_TRUE(SetPrivilege(SE_RESTORE_NAME, true));

  // A path that does not exist.
  EXPECT_EQ(RegRestoreKeyA(key, File("missing").c_str(), 0), ERROR_FILE_NOT_FOUND);
  // The file starts with the expected magic but holds no valid hive after it.
  std::ofstream(File("garbage"), std::ios::binary) << "RYXHIVE1 but not really a hive at all";
  EXPECT_EQ(RegRestoreKeyA(key, File("garbage").c_str(), 0), ERROR_REGISTRY_CORRUPT);
  // The fixture's temporary folder is given as the path.
  EXPECT_EQ(RegRestoreKeyA(key, dir_.c_str(), 0), ERROR_ACCESS_DENIED);  // a folder
  // A null path is refused.
  EXPECT_EQ(RegRestoreKeyA(key, nullptr, 0), ERROR_INVALID_PARAMETER);
  // After the failed restores the key still holds its value.
  EXPECT_EQ(GetDword(key, "Keep"), 1u);

  ASSERT_TRUE(SetPrivilege(SE_BACKUP_NAME, true));
  // A parent folder that does not exist.
  EXPECT_EQ(RegSaveKeyA(key, File("no/such/folder/hive").c_str(), nullptr), ERROR_PATH_NOT_FOUND);
  RegCloseKey(key);
}

}  // namespace
}  // namespace ryx::registry::testing
