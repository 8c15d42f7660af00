// The registry key helper over the real registry store, in a database of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PanelTestSupport.h"
#include "panel/CRegistryKey.h"

namespace {

using panel_test::StoredDword;
using panel_test::StoredString;
using panel_test::StoreRaw;

// Each test runs against its own registry database file in a temporary folder, and privileges are
// reset on both sides so a test that drops one does not affect the next.
class RegistryKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ryx::registry::UseDatabase(folder_.Path() + "/registry.sqlite3");
    ryx::registry::ResetPrivileges();
  }
  void TearDown() override {
    ryx::registry::UseDatabase("");
    ryx::registry::ResetPrivileges();
  }

  panel_test::TempFolder folder_;
};

// A path must start with a root name spelled out in full and in upper case, then a backslash and a
// sub-key; shorthand, lower case, a bare root, an over-long root name and null are refused with
// ERROR_INVALID_PARAMETER, and a well-formed path to a missing key with ERROR_FILE_NOT_FOUND.
TEST_F(RegistryKeyTest, PathsNeedAFullRootNameAndABackslash) {
  CRegistryKey key;
  // Creates the key so the first case has something to open.
  ASSERT_TRUE(key.Create("HKEY_CURRENT_USER\\Software", nullptr));
  struct Case {
    const char* path;
    bool ok;
    DWORD error;
  };
  const Case cases[] = {
      {"HKEY_CURRENT_USER\\Software", true, ERROR_SUCCESS},
      {"HKCU\\Software", false, ERROR_INVALID_PARAMETER},
      {"HKEY_CURRENT_USER", false, ERROR_INVALID_PARAMETER},
      {"hkey_current_user\\Software", false, ERROR_INVALID_PARAMETER},
      {"HKEY_CURRENT_USER_EXTRA_LONG_NAME_HERE\\Software", false, ERROR_INVALID_PARAMETER},
      {"HKEY_CURRENT_USER\\Software\\Missing", false, ERROR_FILE_NOT_FOUND},
      {nullptr, false, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    CRegistryKey k;
    // Presetting 12345 shows that Open sets the last error on success too, to ERROR_SUCCESS.
    SetLastError(12345);
    EXPECT_EQ(k.Open(c.path), c.ok) << (c.path ? c.path : "null");
    EXPECT_EQ(GetLastError(), c.error) << (c.path ? c.path : "null");
    EXPECT_EQ(k.IsOpen(), c.ok);
  }

  // These five roots are resolved by name; HKEY_PERFORMANCE_DATA is not among them and is refused.
  const std::pair<const char*, HKEY> roots[] = {
      {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKEY_USERS", HKEY_USERS},
      {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
  };
  for (const auto& [name, root] : roots) {
    HKEY found = nullptr;
    EXPECT_TRUE(CRegistryKey::RootFromName(name, &found)) << name;
    EXPECT_EQ(found, root) << name;
  }
  EXPECT_FALSE(CRegistryKey::RootFromName("HKEY_PERFORMANCE_DATA", nullptr));
}

TEST_F(RegistryKeyTest, PathsUpTo355CharactersAndAFailedOpenKeepsTheOldKey) {
  const std::string middle(200, 'a');
  // 27 characters of root and Software prefix, 200 a's, a backslash and 127 b's make exactly 355.
  const std::string longest = "HKEY_CURRENT_USER\\Software\\" + middle + "\\" + std::string(127, 'b');
  ASSERT_EQ(longest.size(), 355u);
  CRegistryKey key;
  ASSERT_TRUE(key.Create(longest.c_str()));
  EXPECT_STREQ(key.GetPath(), longest.c_str());

  CRegistryKey other;
  ASSERT_TRUE(other.Create("HKEY_CURRENT_USER\\Software\\Kept"));
  // One character more, 356, is refused with ERROR_INVALID_PARAMETER; neither this nor the failed
  // Open below disturbs the open key, which still reports its path and takes writes.
  EXPECT_FALSE(other.Create((longest + "c").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(other.Open("HKEY_CURRENT_USER\\Software\\Missing"));
  EXPECT_STREQ(other.GetPath(), "HKEY_CURRENT_USER\\Software\\Kept");
  EXPECT_TRUE(other.WriteDWORD("Still", 7));
  EXPECT_EQ(StoredDword("Software\\Kept", "Still"), 7u);

  // A sub-key whose path would pass 355 characters is refused before the registry is asked.
  CRegistryKey parent;
  // OpenSubKey joins the parent path, a backslash and the name: 228 + 127 = 355 fits and moves the
  // key to the child path, while 128 b's would make 356 and fail.
  ASSERT_TRUE(parent.Open(("HKEY_CURRENT_USER\\Software\\" + middle).c_str()));
  EXPECT_TRUE(parent.OpenSubKey(std::string(127, 'b').c_str()));
  EXPECT_STREQ(parent.GetPath(), longest.c_str());
  // The successful OpenSubKey moved the key to the child, so the parent is opened again before the
  // second try.
  ASSERT_TRUE(parent.Open(("HKEY_CURRENT_USER\\Software\\" + middle).c_str()));
  EXPECT_FALSE(parent.OpenSubKey(std::string(128, 'b').c_str()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A key that was never opened has no path to extend and fails with ERROR_INVALID_PARAMETER.
  CRegistryKey closed;
  EXPECT_FALSE(closed.OpenSubKey("x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryKeyTest, KeyInformationAndClassName) {
  CRegistryKey key;
  // The class string given to Create is what GetClassName returns.
  ASSERT_TRUE(key.Create("HKEY_CURRENT_USER\\Software\\Info", "PanelClass"));
  EXPECT_STREQ(key.GetClassName(), "PanelClass");
  EXPECT_TRUE(key.WriteDWORD("A", 1));
  EXPECT_TRUE(key.WriteString("B", "text"));
  EXPECT_TRUE(key.WriteBinary("C", "\x01\x02\x03", 3));
  CRegistryKey child;
  ASSERT_TRUE(child.Create("HKEY_CURRENT_USER\\Software\\Info\\Child"));
  // RefreshInfo counts three values and one sub-key; the longest sub-key name, "Child", is 5
  // characters.
  ASSERT_TRUE(key.RefreshInfo());
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(key.GetValueCount(), 3u);
  EXPECT_EQ(key.GetSubKeyCount(), 1u);
  EXPECT_EQ(key.GetMaxSubKeyLength(), 5u);
  DWORD type = 0;
  // WriteBinary stores REG_BINARY data holding exactly the bytes given.
  auto binary = panel_test::StoredValue("Software\\Info", "C", &type);
  ASSERT_TRUE(binary);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(*binary, (std::vector<BYTE>{1, 2, 3}));
}

TEST_F(RegistryKeyTest, DwordReadsTakeOnlyAFourByteDwordAndWriteTheDefaultBack) {
  const std::string path = "Software\\Dwords";
  CRegistryKey key;
  ASSERT_TRUE(key.Create(("HKEY_CURRENT_USER\\" + path).c_str()));
  const uint64_t qword = 0x1122334455667788ull;
  const char text[] = "abc";
  const uint16_t half = 9;
  const uint32_t four = 77;
  StoreRaw(path, "Qword", REG_QWORD, &qword, sizeof qword);
  StoreRaw(path, "Text", REG_SZ, text, sizeof text);  // four bytes, but a string
  StoreRaw(path, "Short", REG_DWORD, &half, sizeof half);
  StoreRaw(path, "Binary", REG_BINARY, &four, sizeof four);
  StoreRaw(path, "Good", REG_DWORD, &four, sizeof four);

  // A missing value, eight bytes, a four-byte string, two bytes and four bytes of REG_BINARY all
  // fail alike: the output becomes the default 48, the last error is not success, and 48 is
  // written back as a proper DWORD in place of the bad value.
  for (const char* name : {"Missing", "Qword", "Text", "Short", "Binary"}) {
    DWORD value = 1;
    EXPECT_FALSE(key.ReadDWORD(name, &value, 48)) << name;
    EXPECT_NE(GetLastError(), ERROR_SUCCESS) << name;
    EXPECT_EQ(value, 48u) << name;
    EXPECT_EQ(StoredDword(path, name), 48u) << name;
  }
  DWORD value = 0;
  // Only REG_DWORD data of exactly four bytes is accepted; it is returned as stored and left
  // unchanged.
  EXPECT_TRUE(key.ReadDWORD("Good", &value, 48));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(StoredDword(path, "Good"), 77u);

  // Without an open key the default still comes back.
  CRegistryKey closed;
  value = 0;
  // With no key open the read fails but still hands back the default.
  EXPECT_FALSE(closed.ReadDWORD("Good", &value, 5));
  EXPECT_EQ(value, 5u);
}

TEST_F(RegistryKeyTest, StringReadsAreBoundedAndMalformedStringsGiveTheDefault) {
  const std::string path = "Software\\Strings";
  CRegistryKey key;
  ASSERT_TRUE(key.Create(("HKEY_CURRENT_USER\\" + path).c_str()));
  const DWORD number = 5;
  // Six unterminated bytes, a DWORD, REG_EXPAND_SZ and eleven bytes for an eight-byte buffer are
  // each refused; "Fits" has exactly eight bytes including its terminator.
  StoreRaw(path, "Unterminated", REG_SZ, "abcdef", 6);
  StoreRaw(path, "Number", REG_DWORD, &number, sizeof number);
  StoreRaw(path, "Expand", REG_EXPAND_SZ, "abc", 4);
  StoreRaw(path, "TooLong", REG_SZ, "0123456789", 11);
  StoreRaw(path, "Fits", REG_SZ, "0123456", 8);

  for (const char* name : {"Missing", "Unterminated", "Number", "Expand", "TooLong"}) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    DWORD size = sizeof buffer;
    // On failure the buffer gets "dflt", the size becomes its 5 bytes with terminator, and the
    // default replaces the stored value.
    EXPECT_FALSE(key.ReadString(name, buffer, &size, "dflt")) << name;
    EXPECT_STREQ(buffer, "dflt") << name;
    EXPECT_EQ(size, 5u) << name;
    EXPECT_EQ(StoredString(path, name), "dflt") << name;
  }
  char buffer[8];
  DWORD size = sizeof buffer;
  EXPECT_TRUE(key.ReadString("Fits", buffer, &size, "dflt"));
  EXPECT_STREQ(buffer, "0123456");
  // On success the size reports the bytes read, terminator included.
  EXPECT_EQ(size, 8u);

  // A default that does not fit is stored whole but not cut into the buffer.
  size = 4;
  // The 15-byte default does not fit in 4 bytes, so the buffer is left as an empty string while
  // the default is still stored in full.
  EXPECT_FALSE(key.ReadString("Other", buffer, &size, "longer default"));
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(StoredString(path, "Other"), "longer default");

  size = 0;
  // A zero size is refused before anything is read or written, so the stored string survives.
  EXPECT_FALSE(key.ReadString("Fits", buffer, &size, "dflt"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(StoredString(path, "Fits"), "0123456");
}

TEST_F(RegistryKeyTest, EnumerateAndDeleteSubKeys) {
  CRegistryKey key;
  ASSERT_TRUE(key.Create("HKEY_CURRENT_USER\\Software\\Enum\\First"));
  ASSERT_TRUE(key.Create("HKEY_CURRENT_USER\\Software\\Enum\\Second\\Inner"));
  ASSERT_TRUE(key.Open("HKEY_CURRENT_USER\\Software\\Enum"));

  std::vector<std::string> names;
  // EnumSubKey(true) starts from the first sub-key and false continues; null ends the walk with
  // ERROR_NO_MORE_ITEMS, asking again still gives null, and true starts over.
  for (const char* name = key.EnumSubKey(true); name; name = key.EnumSubKey(false)) names.push_back(name);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(key.EnumSubKey(false), nullptr);
  const char* again = key.EnumSubKey(true);
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again, "First");

  EXPECT_FALSE(key.DeleteSubKey("Second"));  // it has a sub-key of its own
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Only a key without sub-keys is deleted; deleting the same name again finds nothing and gives
  // ERROR_FILE_NOT_FOUND.
  EXPECT_TRUE(key.DeleteSubKey("First"));
  EXPECT_FALSE(key.DeleteSubKey("First"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // After the delete, enumeration shows only Second.
  const char* left = key.EnumSubKey(true);
  ASSERT_NE(left, nullptr);
  EXPECT_STREQ(left, "Second");
  EXPECT_EQ(key.EnumSubKey(false), nullptr);
}

TEST_F(RegistryKeyTest, SaveAndRestoreUnderTheirPrivileges) {
  const std::string hive = folder_.Path() + "/Registry_Params";
  CRegistryKey key;
  ASSERT_TRUE(key.Create("HKEY_CURRENT_USER\\Software\\Hive\\Saved\\Inner"));
  ASSERT_TRUE(key.Open("HKEY_CURRENT_USER\\Software\\Hive\\Saved"));
  ASSERT_TRUE(key.WriteDWORD("Kept", 11));
  // SaveKey writes the open key to the hive file and enables the backup privilege only for the
  // call: it is off again afterwards.
  ASSERT_TRUE(key.SaveKey(hive.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_FALSE(ryx::registry::IsPrivilegeEnabled(SE_BACKUP_NAME));

  ASSERT_TRUE(key.WriteDWORD("Kept", 99));
  ASSERT_TRUE(key.WriteDWORD("Added", 1));
  ASSERT_TRUE(key.Open("HKEY_CURRENT_USER\\Software\\Hive"));
  // RestoreKey is called on the parent with the sub-key name and replaces Saved with the file's
  // contents, so Kept returns to 11 and Added is gone; the key now points at Saved, and the
  // restore privilege is off again.
  ASSERT_TRUE(key.RestoreKey("Saved", hive.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_FALSE(ryx::registry::IsPrivilegeEnabled(SE_RESTORE_NAME));
  EXPECT_STREQ(key.GetPath(), "HKEY_CURRENT_USER\\Software\\Hive\\Saved");
  EXPECT_EQ(StoredDword("Software\\Hive\\Saved", "Kept"), 11u);
  EXPECT_FALSE(StoredDword("Software\\Hive\\Saved", "Added"));

  // Refusals: no file, no such sub-key, no privilege held.
  EXPECT_FALSE(key.SaveKey(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(key.RestoreKey(nullptr, hive.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(key.RestoreKey("Missing", hive.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // With the backup privilege not held, SaveKey fails with ERROR_PRIVILEGE_NOT_HELD and writes no
  // file.
  ryx::registry::SetPrivilegeHeld(SE_BACKUP_NAME, false);
  EXPECT_FALSE(key.SaveKey((folder_.Path() + "/other").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_FALSE(std::filesystem::exists(folder_.Path() + "/other"));

  // The restore above moved the key to Saved, so it goes back to Hive, Saved gets a new value, and
  // the key returns to Hive for the restore attempt.
  ASSERT_TRUE(key.Open("HKEY_CURRENT_USER\\Software\\Hive"));
  ASSERT_TRUE(key.Create("HKEY_CURRENT_USER\\Software\\Hive\\Saved"));
  ASSERT_TRUE(key.WriteDWORD("Kept", 42));
  ASSERT_TRUE(key.Open("HKEY_CURRENT_USER\\Software\\Hive"));
  // Without the restore privilege the restore fails, and the 42 written since stays.
  ryx::registry::SetPrivilegeHeld(SE_RESTORE_NAME, false);
  EXPECT_FALSE(key.RestoreKey("Saved", hive.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(StoredDword("Software\\Hive\\Saved", "Kept"), 42u);
}

TEST(SetPrivilegeTest, SwitchesAKnownPrivilegeAndRefusesAnUnknownOne) {
  // A plain test outside the fixture, so it resets the privileges itself at both ends.
  ryx::registry::ResetPrivileges();
  EXPECT_TRUE(SetPrivilege(SE_BACKUP_NAME, true));
  EXPECT_TRUE(ryx::registry::IsPrivilegeEnabled(SE_BACKUP_NAME));
  EXPECT_TRUE(SetPrivilege(SE_BACKUP_NAME, false));
  EXPECT_FALSE(ryx::registry::IsPrivilegeEnabled(SE_BACKUP_NAME));
  // A privilege name that is not known is refused.
  EXPECT_FALSE(SetPrivilege("SeNoSuchPrivilege", true));
  ryx::registry::ResetPrivileges();
}

}  // namespace
