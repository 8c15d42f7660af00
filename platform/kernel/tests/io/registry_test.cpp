/*
 * Exercises the registry calls against a database that each test keeps in its own temporary
 * directory, made in SetUp and removed with its contents in TearDown. The one test creates a
 * service key, writes a DWORD, reopens the key read-only and checks the partial-information query
 * against full, short and tiny buffers, a refused write, a missing value and a closed handle.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "nt/zwreg.h"
#include "ryx/registry_store.h"

namespace {

class ZwRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so after the call tmpl holds the real directory path
    // that dir_ copies.
    char tmpl[] = "/tmp/ryx-zwreg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The database is chosen before any registry call, so every key a test makes lands in this
    // empty file.
    ryx::registry::UseDatabase(dir_ + "/registry.sqlite3");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the attributes by value, but they point at `name`, so the caller's UNICODE_STRING must
  // outlive every use of them.
  static OBJECT_ATTRIBUTES Attributes(UNICODE_STRING* name, const char16_t* text) {
    RtlInitUnicodeString(name, text);
    OBJECT_ATTRIBUTES a;
    InitializeObjectAttributes(&a, name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return a;
  }
  std::string dir_;
};

TEST_F(ZwRegistryTest, DwordRoundTripAndTheQueryBufferRules) {
  UNICODE_STRING path, value;
  auto attributes = Attributes(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Test");
  HANDLE key = nullptr;
  ULONG disposition = 0;
  // Opening before creating fails because each test starts from an empty database.
  ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
  // Creating the key with the same attributes yields REG_CREATED_NEW_KEY because the failed open
  // above proved it absent.
  RtlInitUnicodeString(&value, u"AudioMuxSetting0");
  ULONG v = 3;
  ASSERT_EQ(ZwSetValueKey(key, &value, 0, REG_DWORD, &v, sizeof(v)), STATUS_SUCCESS);
  ZwClose(key);

  ASSERT_EQ(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes), STATUS_SUCCESS);
  // Aligned to 8 so the cast to KEY_VALUE_PARTIAL_INFORMATION below reads its ULONG fields
  // aligned.
  alignas(8) UCHAR buffer[64];
  ULONG needed = 0;
  ASSERT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, sizeof(buffer), &needed), STATUS_SUCCESS);
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  EXPECT_EQ(info->Type, static_cast<ULONG>(REG_DWORD));
  EXPECT_EQ(info->DataLength, 4u);
  EXPECT_EQ(*reinterpret_cast<ULONG*>(info->Data), 3u);
  // `needed` is 16, the 12-byte header (TitleIndex, Type, DataLength) plus the 4 DWORD bytes; 13
  // bytes hold the header but not the data, giving STATUS_BUFFER_OVERFLOW.
  EXPECT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, 13, &needed), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 16u);
  // 4 bytes cannot hold even the header, which gives STATUS_BUFFER_TOO_SMALL rather than
  // BUFFER_OVERFLOW.
  EXPECT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, 4, &needed), STATUS_BUFFER_TOO_SMALL);
  // Opened for reading: writes are refused.
  EXPECT_EQ(ZwSetValueKey(key, &value, 0, REG_DWORD, &v, sizeof(v)), STATUS_ACCESS_DENIED);
  UNICODE_STRING missing;
  RtlInitUnicodeString(&missing, u"Nothing");
  EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buffer, sizeof(buffer), &needed),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(key);
  // Once closed, the same handle value is rejected, not reused.
  EXPECT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, sizeof(buffer), &needed),
            STATUS_INVALID_HANDLE);
}

}  // namespace
