// The media-player routing switch on the registry store: Apply then Remove brings every key back byte for
// byte, the boards' FilterData records are written to all boards or none, backups and factory hive files,
// keys that cannot be deleted or restored, and the stub filter and its registration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "MediaPlayerMachine.h"
#include "PanelTestSupport.h"
#include "panel/MediaPlayerTweak.h"
#include "panel/PanelFolders.h"
#include "panel/StubFilter.h"
#include "ryx/clock.h"
#include "ryx/win32.h"

namespace {

using namespace panel_test;
namespace fs = std::filesystem;

// Each test gets its own temporary folder, SQLite registry file, HOME and data folder. Message
// boxes and debug output are captured, so the tests read them instead of having them shown.
class MediaPlayerTweakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database is selected before Seed, so the seeded machine lands in this test's registry
    // file.
    ryx::registry::UseDatabase(registry_);
    ryx::registry::ResetPrivileges();
    ryx::user::CaptureMessageBoxes(true);
    ryx::user::CaptureDebugOutput(true);
    Seed();
  }
  void TearDown() override {
    ryx::user::CaptureDebugOutput(false);
    ryx::user::CaptureMessageBoxes(false);
    ryx::registry::UseDatabase("");
  }

  void Seed() {
    SeedMediaPlayerMachine();
    std::string data;
    ASSERT_TRUE(PanelDataFolder(data));
    // The runtime file in the panel's data folder is what Apply copies into the system folder.
    // Tests that remove it check the copy failure.
    std::ofstream(data + "/" + kStubRuntimeFile) << "runtime";
  }
  static std::string Snapshot() { return MediaPlayerSnapshot(); }

  // Returns an empty vector when the board's parameters key does not open, so a missing key and an
  // empty record look alike.
  static std::vector<uint8_t> FilterData(const char* instance) {
    HKEY key = nullptr;
    std::vector<BYTE> data;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, BoardParameters(instance).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return data;
    }
    DWORD type = 0;
    ryx::registry::QueryValue(key, "FilterData", &type, &data);
    RegCloseKey(key);
    return data;
  }

  static std::vector<std::string> Boxes() {
    std::vector<std::string> texts;
    // TakeMessageBoxes drains the captured boxes, so each call sees only the boxes raised since
    // the previous one. Calling it and ignoring the result clears them.
    for (const auto& box : ryx::user::TakeMessageBoxes()) texts.push_back(box.caption + ": " + box.text);
    return texts;
  }

  std::string DataFile(const std::string& name) const { return folder_.Path() + "/data/ryx/panel/" + name; }
  std::string SystemFile(const std::string& name) const { return folder_.Path() + "/data/ryx/system32/" + name; }

  static bool WaitForRegistration() { return WaitForStubRegistration(); }

  TempFolder folder_;
  // Members initialise in declaration order, so folder_ must stay above every member built from
  // its path.
  std::string registry_ = folder_.Path() + "/registry.sqlite3";
  ScopedEnv home_{"HOME", folder_.Home().c_str()};
  ScopedEnv data_home_{"XDG_DATA_HOME", (folder_.Path() + "/data").c_str()};
  // The registration program is another process: it finds the same registry through the environment.
  ScopedEnv registry_env_{"RYX_REGISTRY", registry_.c_str()};
};

TEST_F(MediaPlayerTweakTest, ApplyThenRemoveBringsTheRegistryBackByteForByte) {
  const std::string before = Snapshot();
  CMediaPlayerTweak tweak;
  ASSERT_TRUE(tweak.ApplyTweak());
  EXPECT_EQ(Boxes(), std::vector<std::string>{});

  // Apply must write the same kApply record to both boards of this maker.
  const auto applied = BuildFilterData(FilterMerit::kApply);
  EXPECT_EQ(FilterData(kBoardA), std::vector<uint8_t>(applied.begin(), applied.end()));
  EXPECT_EQ(FilterData(kBoardB), std::vector<uint8_t>(applied.begin(), applied.end()));
  EXPECT_EQ(FilterData(kOtherMaker).size(), 9u);  // another maker's filter is not touched
  HKEY category = Create(HKEY_CLASSES_ROOT, kCategory);
  std::vector<BYTE> merit;
  DWORD type = 0;
  ryx::registry::QueryValue(category, "Merit", &type, &merit);
  RegCloseKey(category);
  // The category's Merit must differ from the seeded value after Apply.
  EXPECT_EQ(merit, (std::vector<BYTE>{0x01, 0x00, 0x80, 0x00}));
  for (const TweakedKey& entry : kTweakedKeys) {
    auto [root, path] = Place(entry);
    EXPECT_FALSE(KeyExists(root, path)) << entry.name;
    // Each deleted key must first be saved as Registry_<name> in the data folder, since Remove
    // restores from these files.
    EXPECT_TRUE(fs::exists(DataFile(std::string("Registry_") + entry.name))) << entry.name;
  }
  // DumpKey shows the value's type (4, REG_DWORD) then its bytes, so all zero means Apply turned
  // the seeded deinterlacing off.
  EXPECT_NE(Snapshot().find("Deinterlace 4 00000000"), std::string::npos);
  EXPECT_TRUE(fs::exists(SystemFile(kStubRuntimeFile)));
  EXPECT_TRUE(fs::exists(SystemFile(kStubFilterFile)));
  ASSERT_TRUE(WaitForRegistration());
  HKEY server = Create(HKEY_CLASSES_ROOT, std::string(kStubClass) + "\\InprocServer32");
  std::vector<BYTE> module;
  ryx::registry::QueryValue(server, "", &type, &module);
  RegCloseKey(server);
  // The stub's InprocServer32 default value must be the canonical path of the copied filter file.
  // It is compared as a C string because the stored data ends in NUL.
  EXPECT_STREQ(reinterpret_cast<const char*>(module.data()), fs::canonical(SystemFile(kStubFilterFile)).c_str());

  const auto trace = ryx::user::TakeDebugOutput();
  auto traced = [&](const std::string& line) { return std::find(trace.begin(), trace.end(), line) != trace.end(); };
  EXPECT_TRUE(traced(std::string("Pemu2 device:") + kBoardA + "\n"));
  EXPECT_TRUE(traced("KSProxy Merit added (or already existed).\n"));
  EXPECT_TRUE(traced("Registry_VideoRenderer registry file saved.\n"));
  EXPECT_TRUE(traced("Deleted registry key for Registry_VideoRenderer\n"));

  // A second Apply finds the keys gone and keeps the first backups.
  const auto first_backup = fs::last_write_time(DataFile("Registry_PlayerDMOs"));
  ASSERT_TRUE(tweak.ApplyTweak());
  const auto boxes = Boxes();
  // Six boxes, one per tweaked key: each delete fails because the first Apply already removed it.
  ASSERT_EQ(boxes.size(), 6u);
  EXPECT_EQ(boxes[0], "Yikes!: Error 2 deleting key for DefaultVideoRenderer \n");
  EXPECT_EQ(boxes[5], "Yikes!: Error 2 deleting key for PlayerDMOs \n");
  // An unchanged write time shows the second Apply did not overwrite the backup with the now
  // missing key.
  EXPECT_EQ(fs::last_write_time(DataFile("Registry_PlayerDMOs")), first_backup);

  ASSERT_TRUE(tweak.RemoveTweak());
  EXPECT_EQ(Boxes(), std::vector<std::string>{});
  EXPECT_EQ(Snapshot(), before);
}

// Whatever else the machine holds stays as it was: Apply changes only the switch's own entries, and after
// Remove the whole registry is as before but for the stub filter's registration.
TEST_F(MediaPlayerTweakTest, ApplyAndRemoveTouchNothingButTheSwitchsEntries) {
  // Neighbours in the same areas as the switch: a sibling key under board A's instance, another
  // filter in the stub's category, and another player key. These must survive untouched.
  SetText(HKEY_LOCAL_MACHINE, std::string(kDeviceClasses) + "\\" + kBoardA + "\\#{1CD48DCE-1C1D-4363-9833-1BB929EDE9C0}",
          "SymbolicLink", "\\\\?\\board0-render");
  SetText(HKEY_CLASSES_ROOT, "CLSID\\{083863F1-70DE-11d0-BD40-00A0C911CE86}\\Instance\\{00000000-0000-0000-0000-000000000001}",
          "FriendlyName", "Someone else's filter");
  SetText(HKEY_CURRENT_USER, "Software\\Microsoft\\MediaPlayer", "Volume", "50");
  const auto before = RegistryKeys();
  // Guards against an empty or shallow walk, which would make the comparisons below pass
  // vacuously.
  ASSERT_GT(before.size(), 20u);

  CMediaPlayerTweak tweak;
  ASSERT_TRUE(tweak.ApplyTweak());
  ASSERT_TRUE(WaitForRegistration());
  std::vector<std::string> own = {"HKLM:" + BoardParameters(kBoardA), "HKLM:" + BoardParameters(kBoardB),
                                  std::string("HKCR:") + kCategory, "HKCU:Software\\Microsoft\\Scrunch",
                                  std::string("HKCR:") + kStubClass, std::string("HKCR:") + kStubInstance};
  for (const TweakedKey& entry : kTweakedKeys) {
    auto [root, path] = Place(entry);
    own.push_back((root == HKEY_CLASSES_ROOT ? "HKCR:" : "HKLM:") + path);
  }
  // A key counts as the switch's own only as an exact match or a descendant after a backslash, so
  // a sibling that merely shares a prefix does not count.
  auto is_own = [&](const std::string& key) {
    for (const std::string& o : own) {
      if (key == o || key.starts_with(o + "\\")) return true;
    }
    return false;
  };
  const auto applied = RegistryKeys();
  // Every key that is new or whose block changed must belong to the switch.
  for (const auto& [key, block] : applied) {
    const auto was = before.find(key);
    if (was == before.end() || was->second != block) {
      EXPECT_TRUE(is_own(key)) << "changed: " << key;
    }
  }
  // Every key that disappeared must also belong to the switch.
  for (const auto& [key, block] : before) {
    if (!applied.contains(key)) {
      EXPECT_TRUE(is_own(key)) << "deleted: " << key;
    }
  }

  ASSERT_TRUE(tweak.RemoveTweak());
  EXPECT_EQ(Boxes(), std::vector<std::string>{});
  // Remove leaves the stub's registration in place, so it is deleted by hand before the whole
  // registry is compared.
  DeleteTree(HKEY_CLASSES_ROOT, kStubInstance);
  DeleteTree(HKEY_CLASSES_ROOT, kStubClass);
  EXPECT_EQ(RegistryKeys(), before);
}

TEST_F(MediaPlayerTweakTest, WithoutTheBoardsKeyNothingChanges) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string box;
  };
  const Case cases[] = {
      {"no access to the device classes",
       [] { ryx::registry::SetKeyAccessDenied(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Control\\DeviceClasses"); },
       "ERROR_ACCESS_DENIED: Registry access denied.  Administrator privileges are required.\n"},
      {"no device classes key", [] { DeleteTree(HKEY_LOCAL_MACHINE, kDeviceClasses); },
       "Yikes!: Error 2 opening HKEY_LOCAL_MACHINE Registry key.\n"},
      // One board's instance key lacks its parameters: its record must not land in another key, and the
      // other board keeps its record.
      {"a board without its parameters key",
       [] {
         // The parameters leaf is deleted before its parent, because a key with sub-keys cannot be
         // deleted.
         HKEY instance = Create(HKEY_LOCAL_MACHINE, std::string(kDeviceClasses) + "\\" + kBoardB);
         RegDeleteKeyA(instance, kParameters);
         RegDeleteKeyA(instance, "#{1CD48DCE-1C1D-4363-9833-1BB929EDE9C0}");
         RegCloseKey(instance);
       },
       std::string("Yikes!: Error 2 opening the Device Parameters key of ") + kBoardB + ".\n"},
  };
  // Each case starts from a fresh database and data folder. TearDown and SetUp are rerun so the
  // seeding and captures begin again, and any box left from the previous case is discarded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    fs::remove_all(folder_.Path() + "/data");
    fs::remove(registry_);
    SetUp();
    c.arrange();
    const std::string before = Snapshot();
    CMediaPlayerTweak tweak;
    // Each failure must stop Apply before anything is written: one box, the same snapshot, no
    // backup and no installed stub. Remove after it must fail too and change nothing.
    EXPECT_FALSE(tweak.ApplyTweak());
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], c.box);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(fs::exists(DataFile("Registry_VideoRenderer")));
    EXPECT_FALSE(fs::exists(SystemFile(kStubFilterFile)));
    EXPECT_FALSE(tweak.RemoveTweak());
    Boxes();
    EXPECT_EQ(Snapshot(), before);
    // Clears the access-denied mark so the next case starts with an accessible device-classes key.
    ryx::registry::SetKeyAccessDenied(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Control\\DeviceClasses", 0);
  }
}

TEST_F(MediaPlayerTweakTest, AKeyThatCannotBeDeletedIsLeftWholeAndApplyGoesOn) {
  auto [root, path] = Place(kTweakedKeys[1]);  // VideoRenderer
  // A second sub-key level makes this key's delete fail, with the platform's code 5.
  SetText(root, path + "\\InprocServer32\\Deeper", nullptr, "a second level");
  const std::string whole = DumpKey(root, path);
  CMediaPlayerTweak tweak;
  EXPECT_TRUE(tweak.ApplyTweak());
  // The platform refuses to delete a key with sub-keys as an access failure.
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Yikes!: Error 5 deleting key for VideoRenderer \n"});
  // A failed delete leaves the key whole, yet its backup is still written and Apply goes on with
  // the next key.
  EXPECT_EQ(DumpKey(root, path), whole);
  EXPECT_TRUE(fs::exists(DataFile("Registry_VideoRenderer")));
  auto [other_root, other_path] = Place(kTweakedKeys[2]);
  EXPECT_FALSE(KeyExists(other_root, other_path));
  // Lets the registration program started by Apply finish before the test ends.
  WaitForRegistration();
}

TEST_F(MediaPlayerTweakTest, RemoveFallsBackToTheFactoryFilesAndReportsWhatItCouldNotRestore) {
  std::vector<std::string> before;
  for (const TweakedKey& entry : kTweakedKeys) {
    auto [root, path] = Place(entry);
    before.push_back(DumpKey(root, path));
  }
  CMediaPlayerTweak tweak;
  ASSERT_TRUE(tweak.ApplyTweak());
  ASSERT_TRUE(WaitForRegistration());
  Boxes();
  // DefaultVideoRenderer: a corrupt backup and a factory file that holds the DMO list. VideoRenderer: no
  // backup, its factory file. VMR1: neither.
  fs::copy_file(DataFile("Registry_PlayerDMOs"), DataFile("FactoryRegistry_DefaultVideoRenderer"));
  // Overwriting one byte at offset 12 corrupts the backup so that restoring from it fails.
  std::fstream(DataFile("Registry_DefaultVideoRenderer"), std::ios::in | std::ios::out | std::ios::binary)
      .seekp(12)
      .put('\x7f');
  fs::rename(DataFile("Registry_VideoRenderer"), DataFile("FactoryRegistry_VideoRenderer"));
  fs::remove(DataFile("Registry_FilterClassMgr_VMR1"));

  // Every step runs; the one that failed makes Remove fail.
  EXPECT_FALSE(tweak.RemoveTweak());
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Yikes!: Error 2 restoring key for VMR1 \n"});
  auto [vmr1_root, vmr1_path] = Place(kTweakedKeys[3]);
  // A key that cannot be restored is not created empty.
  EXPECT_FALSE(KeyExists(vmr1_root, vmr1_path));  // not left behind empty
  auto [root, path] = Place(kTweakedKeys[0]);
  // Type 1 is REG_SZ, so this finds the default value "PlayerDMOs", which came from the factory
  // file.
  EXPECT_NE(DumpKey(root, path).find(" 1 " + Hex("PlayerDMOs")), std::string::npos);
  for (size_t i : {1u, 2u, 4u, 5u}) {
    auto [r, p] = Place(kTweakedKeys[i]);
    EXPECT_EQ(DumpKey(r, p), before[i]) << kTweakedKeys[i].name;
  }
  // Remove still restores the deinterlacing value to 1 even though one restore failed.
  EXPECT_NE(Snapshot().find("Deinterlace 4 01000000"), std::string::npos);
}

TEST_F(MediaPlayerTweakTest, TheInstalledFilesAndTheirFailures) {
  // Without a system folder Apply changes nothing.
  {
    std::ofstream(folder_.Path() + "/plain") << "a file";
    // The data folder is placed under a regular file, so the system folder below it cannot be
    // made.
    ScopedEnv data{"XDG_DATA_HOME", (folder_.Path() + "/plain/data").c_str()};
    const std::string before = Snapshot();
    EXPECT_FALSE(CMediaPlayerTweak().ApplyTweak());
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Yikes!: Error 3 opening System directory.\n"});
    EXPECT_EQ(Snapshot(), before);
  }
  // Without the runtime in the data folder only a box; a stub already installed is registered again.
  fs::remove(DataFile(kStubRuntimeFile));
  fs::create_directories(SystemFile(""));
  // An older stub already sits in the system folder. With the runtime missing, Apply reports only
  // the copy failure and registers the file that is there.
  std::ofstream(SystemFile(kStubFilterFile)) << "RYXFILTER 1\nclsid {AC958D93-CDB1-4311-99DD-EABF4F12CC14}\n"
                                                "name An Older Stub\ncategory {083863F1-70DE-11d0-BD40-00A0C911CE86}\n"
                                                "merit 0x00200000\n";
  EXPECT_TRUE(CMediaPlayerTweak().ApplyTweak());
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Yikes!: Error 2 copying msvcr70d.dll.\n"});
  EXPECT_FALSE(fs::exists(SystemFile(kStubRuntimeFile)));
  ASSERT_TRUE(WaitForRegistration());
  EXPECT_NE(DumpKey(HKEY_CLASSES_ROOT, kStubClass).find(Hex("An Older Stub")), std::string::npos);
  // Nothing half copied is left beside the targets.
  for (const auto& entry : fs::directory_iterator(SystemFile(""))) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == kStubFilterFile) << name;
  }
}

// The folder the panel was started from plays no part: files there named like the switch's own are neither
// read nor replaced, and nothing is written there.
TEST_F(MediaPlayerTweakTest, TheCurrentFolderIsNeitherReadNorWritten) {
  const std::string start = folder_.Path() + "/started-here";
  fs::create_directories(start);
  std::ofstream(start + "/" + kStubFilterFile) << "RYXFILTER 1\nclsid {AC958D93-CDB1-4311-99DD-EABF4F12CC14}\n"
                                                  "name Planted Stub\ncategory {083863F1-70DE-11d0-BD40-00A0C911CE86}\n"
                                                  "merit 0x00200000\n";
  for (const TweakedKey& entry : kTweakedKeys) {
    std::ofstream(start + "/Registry_" + entry.name) << "not a hive";
    std::ofstream(start + "/FactoryRegistry_" + entry.name) << "not a hive";
  }
  auto listing = [&] {
    std::vector<std::string> names;
    // Sizes are listed with the names, so a planted file that was rewritten would show up as well
    // as a new file.
    for (const auto& e : fs::directory_iterator(start)) names.push_back(e.path().filename().string() + ":" +
                                                                        std::to_string(fs::file_size(e.path())));
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto planted = listing();
  const fs::path was = fs::current_path();
  fs::current_path(start);
  const std::string before = Snapshot();
  CMediaPlayerTweak tweak;
  // Results are stored and the working folder restored before any assertion runs, so a failure
  // cannot leave later tests in the started-from folder.
  const bool applied = tweak.ApplyTweak();
  const bool registered = WaitForRegistration();
  const bool removed = tweak.RemoveTweak();
  fs::current_path(was);

  EXPECT_TRUE(applied);
  EXPECT_TRUE(registered);
  EXPECT_TRUE(removed);
  EXPECT_EQ(Boxes(), std::vector<std::string>{});
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(listing(), planted);
  EXPECT_TRUE(fs::exists(DataFile("Registry_VideoRenderer")));
  // The registered name is the stub's own, not "Planted Stub", which shows the file in the current
  // folder was not used.
  EXPECT_NE(DumpKey(HKEY_CLASSES_ROOT, kStubClass).find(Hex("Infinite Pin Tee Filter")), std::string::npos);
}

TEST(StubFilterTest, OnlyAWellFormedModuleIsRegistered) {
  StubFilter filter;
  std::string error;
  const std::string good =
      "RYXFILTER 1\nclsid {AC958D93-CDB1-4311-99DD-EABF4F12CC14}\nname Infinite Pin Tee Filter\n"
      "category {083863F1-70DE-11d0-BD40-00A0C911CE86}\nmerit 0x00200000\n";
  ASSERT_TRUE(ParseStubFilter(good, &filter, &error)) << error;
  EXPECT_EQ(filter.name, "Infinite Pin Tee Filter");
  EXPECT_EQ(filter.merit, 0x200000u);
  // The rejected inputs are: empty text, an unknown version, a clsid one digit short, missing
  // category and merit, a repeated name, a control character in the name, and a negative merit.
  const char* bad[] = {
      "",
      "RYXFILTER 2\n",
      "RYXFILTER 1\nclsid {AC958D93-CDB1-4311-99DD-EABF4F12CC1}\nname x\ncategory {083863F1-70DE-11d0-BD40-00A0C911CE86}\n"
      "merit 1\n",
      "RYXFILTER 1\nclsid {AC958D93-CDB1-4311-99DD-EABF4F12CC14}\nname x\n",
      "RYXFILTER 1\nclsid {AC958D93-CDB1-4311-99DD-EABF4F12CC14}\nname x\nname y\n"
      "category {083863F1-70DE-11d0-BD40-00A0C911CE86}\nmerit 1\n",
      "RYXFILTER 1\nclsid {AC958D93-CDB1-4311-99DD-EABF4F12CC14}\nname x\x01\n"
      "category {083863F1-70DE-11d0-BD40-00A0C911CE86}\nmerit 1\n",
      "RYXFILTER 1\nclsid {AC958D93-CDB1-4311-99DD-EABF4F12CC14}\nname x\n"
      "category {083863F1-70DE-11d0-BD40-00A0C911CE86}\nmerit -1\n",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseStubFilter(text, &filter, &error)) << text;
}

}  // namespace
