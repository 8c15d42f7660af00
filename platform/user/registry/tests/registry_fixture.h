// A fresh registry database in a temporary folder for each test, and small helpers over the Win32 calls.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ryx/registry_store.h"
#include "ryx/winreg.h"

namespace ryx::registry::testing {

// Each test gets its own database under a mkdtemp folder. SetUp points the store at it, and
// TearDown detaches the store before it removes the folder.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ryxreg.XXXXXX").string();
    // mkdtemp fills in the XXXXXX of tmpl in place, which is why dir_ is copied from tmpl only
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    UseDatabase(dir_ + "/registry.sqlite3");
    // Privileges are reset at both ends, so backup or restore enabled by one test does not carry
    // into the next.
    ResetPrivileges();
  }
  void TearDown() override {
    // An empty path detaches the store before its file is deleted.
    UseDatabase("");
    ResetPrivileges();
    std::error_code ec;
    // Removal errors are ignored; the error_code overload keeps remove_all from throwing.
    std::filesystem::remove_all(dir_, ec);
  }

  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  // Failures are recorded with EXPECT rather than ASSERT, so the helper still returns, possibly
  // with a null handle, and the test carries on.
  static HKEY Create(HKEY parent, const char* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr),
              ERROR_SUCCESS)
        << path;
    return key;
  }
  static HKEY Open(HKEY parent, const char* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(parent, path, 0, access, &key), ERROR_SUCCESS) << path;
    return key;
  }
  static LONG SetDword(HKEY key, const char* name, DWORD v) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  static LONG SetString(HKEY key, const char* name, const std::string& s) {
    // The size counts the terminating NUL, so "Both" is stored as 5 bytes.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                          static_cast<DWORD>(s.size() + 1));
  }
  // The value's bytes by the two-call query, or nothing when it fails.
  static std::vector<BYTE> Query(HKEY key, const char* name, DWORD* type = nullptr) {
    DWORD size = 0;
    // The first call asks only for the size. If it fails, for example on a missing value, the
    // result is an empty vector, which looks the same as an empty REG_BINARY value.
    if (RegQueryValueExA(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return {};
    std::vector<BYTE> data(size);
    DWORD got = size;
    EXPECT_EQ(RegQueryValueExA(key, name, nullptr, type, data.data(), &got), ERROR_SUCCESS);
    // The second call must report exactly the size the first call gave.
    EXPECT_EQ(got, size);
    return data;
  }
  static DWORD GetDword(HKEY key, const char* name) {
    // 0xDEADBEEF marks a read that left the buffer untouched.
    DWORD v = 0xDEADBEEF, size = sizeof v;
    EXPECT_EQ(RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS)
        << name;
    return v;
  }
  static std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      char name[256];
      // chars goes in as the buffer size in bytes and comes back as the name length without its
      // terminator, and emplace_back uses that length.
      DWORD chars = sizeof name;
      LONG r = RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (r == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(r, ERROR_SUCCESS);
      // Any other code is recorded and then stops the listing.
      if (r != ERROR_SUCCESS) break;
      names.emplace_back(name, chars);
    }
    return names;
  }
  static std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD chars = sizeof name;
      LONG r = RegEnumValueA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (r == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(r, ERROR_SUCCESS);
      if (r != ERROR_SUCCESS) break;
      names.emplace_back(name, chars);
    }
    return names;
  }
  // What the panel's SetPrivilege does: token, look-up, adjust.
  static bool SetPrivilege(const char* name, bool enable) {
    HANDLE token = nullptr;
    LUID luid{};
    // A null process handle is passed when opening the token. A true result means only that
    // AdjustTokenPrivileges succeeded; the last privilege test shows the privilege can still stay
    // off.
    if (!OpenProcessToken(nullptr, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    if (!LookupPrivilegeValueA(nullptr, name, &luid)) return false;
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Luid = luid;
    tp.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    return AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr) != FALSE;
  }

  std::string dir_;
};

}  // namespace ryx::registry::testing
