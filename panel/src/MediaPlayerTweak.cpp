/*
 * Applies and removes a set of registry and file changes for the boards' video rendering. Apply
 * first looks up the folders, then writes a filter record into every board instance's Device
 * Parameters key, raises a render-category merit, backs up and deletes each tweaked key, sets a
 * Deinterlace value to 0, and copies in a runtime file and a stub filter that it then registers.
 * Remove writes the other merit record, lowers the category merit, restores each key from its
 * backup or factory file, and sets Deinterlace back to 1. Failures are traced and shown in message
 * boxes, and the error code travels in the thread's last error.
 */
#include "panel/MediaPlayerTweak.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "panel/CRegistryKey.h"
#include "panel/PanelFolders.h"
#include "ryx/byteorder.h"
#include "ryx/process.h"
#include "ryx/registry_store.h"
#include "ryx/win32.h"

// Each entry gives the parent path, the key under it, the name used in trace text and in backup
// file names, and two printf formats that each take one %d error code.
const std::array<TweakedKey, 6> kTweakedKeys = {{
    {"HKEY_CLASSES_ROOT\\CLSID", "{6BC1CFFA-8FC1-4261-AC22-CFB4CC38DB50}", "DefaultVideoRenderer",
     "Error %d deleting key for DefaultVideoRenderer \n", "Error %d restoring key for DefaultVideoRenderer \n"},
    {"HKEY_CLASSES_ROOT\\CLSID", "{70E102B0-5556-11CE-97C0-00AA0055595A}", "VideoRenderer",
     "Error %d deleting key for VideoRenderer \n", "Error %d restoring key for VideoRenderer \n"},
    {"HKEY_CLASSES_ROOT\\CLSID", "{B87BEB7B-8D29-423F-AE4D-6582C10175AC}", "VideoMixingRenderer",
     "Error %d deleting key for VideoMixingRenderer \n", "Error %d restoring key for VideoMixingRenderer \n"},
    {"HKEY_CLASSES_ROOT\\CLSID\\{083863F1-70DE-11d0-BD40-00A0C911CE86}\\Instance",
     "{6BC1CFFA-8FC1-4261-AC22-CFB4CC38DB50}", "FilterClassMgr_VMR1", "Error %d deleting key for VMR1 \n",
     "Error %d restoring key for VMR1 \n"},
    {"HKEY_CLASSES_ROOT\\CLSID\\{083863F1-70DE-11d0-BD40-00A0C911CE86}\\Instance",
     "{70E102B0-5556-11CE-97C0-00AA0055595A}", "FilterClassMgr_VMR2", "Error %d deleting key for VMR2 \n",
     "Error %d restoring key for VMR2 \n"},
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\MediaPlayer", "NodeCLSIDs", "PlayerDMOs",
     "Error %d deleting key for PlayerDMOs \n", "Error %d restoring key for PlayerDMOs \n"},
}};

namespace {

// The device instances of the boards' render filters, by the first 25 characters of their key names.
struct BoardInstance {
  const char* prefix;
  const char* label;
};
constexpr BoardInstance kBoardInstances[] = {
    {"##?#PCI#VEN_E0A7&DEV_CFEE", "Pemu-SD device:"},
    {"##?#PCI#VEN_E0A7&DEV_DFEE", "Pemu-HD device:"},
    {"##?#PCI#VEN_E0A7&DEV_C0FE", "Pemu-HD (revisited) device:"},
    {"##?#PCI#VEN_E0A7&DEV_EFAC", "Pemu-SD(mm) device:"},
    {"##?#PCI#VEN_E0A7&DEV_FACD", "Pemu-HD(mm) device:"},
    {"##?#PCI#VEN_E0A7&DEV_CAFE", "Ravu-SD device:"},
    {"##?#PCI#VEN_E0A7&DEV_DCAF", "Ravu-HD device:"},
    {"##?#PCI#VEN_E0A7&DEV_C0FF", "Pemu2 device:"},
};
// This equals the length of every prefix in the table, so strncmp compares each prefix whole.
constexpr size_t kPrefixLength = 25;

constexpr const char* kYikes = "Yikes!";
constexpr const char* kAccessDeniedCaption = "ERROR_ACCESS_DENIED";

void Trace(const std::string& text) { OutputDebugStringA(text.c_str()); }

std::string Format(const char* format, DWORD error) {
  char text[512];
  // snprintf cuts the text to 511 characters, and the format must take exactly one int.
  snprintf(text, sizeof text, format, static_cast<int>(error));
  return text;
}

std::string Format(const char* format, DWORD error, const std::string& what) {
  char text[1024];
  // Here the format takes the error as %d and then the name as %s.
  snprintf(text, sizeof text, format, static_cast<int>(error), what.c_str());
  return text;
}

void Box(const std::string& text, const char* caption = kYikes) {
  MessageBoxA(nullptr, text.c_str(), caption, MB_OK | MB_ICONERROR);
}

// A refusal of the registry is told as such: the user needs administrator rights.
void RegistryBox(DWORD error, const std::string& text) {
  if (error == ERROR_ACCESS_DENIED) {
    Box("Registry access denied.  Administrator privileges are required.\n", kAccessDeniedCaption);
  } else {
    Box(text);
  }
}

// A name shorter than the prefix can match no entry, so it is rejected first. Null tells the
// caller the key is not a board instance.
const char* InstanceLabel(const char* name) {
  if (std::strlen(name) < kPrefixLength) return nullptr;
  for (const BoardInstance& instance : kBoardInstances) {
    if (std::strncmp(name, instance.prefix, kPrefixLength) == 0) return instance.label;
  }
  return nullptr;
}

// Any path that stat accepts counts, a directory included.
bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Maps errno to platform codes so callers can read this step through GetLastError like the
// registry steps. Codes not listed here become ERROR_GEN_FAILURE.
DWORD CopyError(int error) {
  switch (error) {
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    default: return ERROR_GEN_FAILURE;
  }
}

// Copies a file, failing with ERROR_FILE_EXISTS when the target exists. The target appears whole or not at
// all: the bytes go to a private file beside it, which is then linked under the target's name.
bool CopyNewFile(const std::string& from, const std::string& to) {
  // The link at the end also refuses an existing target with EEXIST, which maps to
  // ERROR_FILE_EXISTS. That covers a target that appears after this check.
  if (FileExists(to)) {
    SetLastError(ERROR_FILE_EXISTS);
    return false;
  }
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    SetLastError(CopyError(errno));
    return false;
  }
  std::string temp = to + ".XXXXXX";
  // mkostemp replaces the XXXXXX with unique characters and creates the file exclusively with mode
  // 0600, hence the fchmod to 0644 below.
  const int out = mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    const int error = errno;
    close(in);
    SetLastError(CopyError(error));
    return false;
  }
  bool ok = true;
  int error = 0;
  char buffer[65536];
  for (;;) {
    // A read interrupted by a signal is retried, and zero bytes means end of file.
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      error = errno;
      break;
    }
    for (ssize_t done = 0; done < got;) {
      // A partial write continues from done. A write of zero bytes is taken as EIO, so the loop
      // cannot spin.
      const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        ok = false;
        error = put < 0 ? errno : EIO;
        break;
      }
      done += put;
    }
    if (!ok) break;
  }
  close(in);
  // The data reaches the disk before the file gets its real name.
  if (ok && (fchmod(out, 0644) != 0 || fsync(out) != 0)) {
    ok = false;
    error = errno;
  }
  close(out);
  // Unlike rename, link never replaces an existing target.
  if (ok && link(temp.c_str(), to.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  // The temporary name is always removed; after a successful link the target's name still holds
  // the data.
  unlink(temp.c_str());
  if (!ok) SetLastError(CopyError(error));
  return ok;
}

// The value as stored, or nothing when it is missing (to put back what a failed step changed).
std::optional<std::vector<BYTE>> StoredBytes(HKEY key, const char* name, DWORD* type) {
  std::vector<BYTE> data;
  if (ryx::registry::QueryValue(key, name, type, &data) != ERROR_SUCCESS) return std::nullopt;
  return data;
}

}  // namespace

// The record the board host registers; only the merit differs.
std::array<uint8_t, kFilterDataSize> BuildFilterData(FilterMerit merit) {
  return ryx::media_registry::BuildFilterData(static_cast<uint32_t>(merit));
}

// For an entry named VideoRenderer this gives <data folder>/Registry_VideoRenderer. If the folder
// lookup fails, path is left as it was.
bool CMediaPlayerTweak::BackupFile(const TweakedKey& entry, std::string& path) {
  std::string folder;
  if (!PanelDataFolder(folder)) return false;
  path = folder + "/Registry_" + entry.name;
  return true;
}

// This is the factory counterpart of BackupFile, giving <data folder>/FactoryRegistry_<name>.
bool CMediaPlayerTweak::FactoryFile(const TweakedKey& entry, std::string& path) {
  std::string folder;
  if (!PanelDataFolder(folder)) return false;
  path = folder + "/FactoryRegistry_" + entry.name;
  return true;
}

// If no sub-key matches a board prefix, nothing is written and the result is true.
bool CMediaPlayerTweak::WriteBoardFilterData(FilterMerit merit) {
  CRegistryKey classes;
  if (!classes.Open(kDeviceClassesKey)) {
    const DWORD error = GetLastError();
    RegistryBox(error, Format("Error %d opening HKEY_LOCAL_MACHINE Registry key.\n", error));
    return false;
  }

  // Every board's key is opened before anything is written: a board that cannot be reached fails the step
  // with nothing changed, and its record is never written into another key.
  struct Target {
    std::string name;
    std::unique_ptr<CRegistryKey> key;
    // Holds the FilterData value as it was before the write; when there was none, rollback deletes
    // the value instead.
    std::optional<std::vector<BYTE>> old;
    DWORD old_type = 0;
  };
  std::vector<Target> targets;
  int failures = 0;
  // Only the first failure's error and key name are shown to the user. The trace gives the total
  // count.
  DWORD first_error = ERROR_SUCCESS;
  std::string first_failed;
  // EnumSubKey is called with true for the first name and with false for each next one, until it
  // returns null.
  for (const char* name = classes.EnumSubKey(true); name; name = classes.EnumSubKey(false)) {
    const char* label = InstanceLabel(name);
    if (!label) continue;
    Trace(std::string(label) + name + "\n");
    // Each board gets its own key, opened from the device classes root down through the instance
    // to its Device Parameters. The unique_ptr keeps each open key at one address as the vector
    // grows.
    Target target{name, std::make_unique<CRegistryKey>(), std::nullopt, 0};
    if (!target.key->Open(kDeviceClassesKey) || !target.key->OpenSubKey(target.name.c_str()) ||
        !target.key->OpenSubKey(kDeviceParametersKey)) {
      // This holds only on the first failure, because failures is read before it is incremented.
      if (failures++ == 0) {
        first_error = GetLastError();
        first_failed = target.name;
      }
      continue;
    }
    targets.push_back(std::move(target));
  }
  if (failures > 0) {
    Trace("FilterData not written: " + std::to_string(failures) + " board instance(s) could not be opened.\n");
    RegistryBox(first_error, Format("Error %d opening the Device Parameters key of %s.\n", first_error, first_failed));
    return false;
  }

  const auto record = BuildFilterData(merit);
  for (size_t i = 0; i < targets.size(); ++i) {
    Target& t = targets[i];
    // The old value is read just before overwriting it, so a rollback restores exactly what this
    // step replaced.
    t.old = StoredBytes(t.key->GetKey(), "FilterData", &t.old_type);
    if (t.key->WriteBinary("FilterData", record.data(), static_cast<DWORD>(record.size()))) continue;
    const DWORD error = GetLastError();
    // Put back what this step already wrote, so the boards do not disagree.
    for (size_t j = 0; j < i; ++j) {
      Target& done = targets[j];
      if (done.old) {
        ryx::registry::SetValue(done.key->GetKey(), "FilterData", done.old_type, done.old->data(), done.old->size());
      } else {
        RegDeleteValueA(done.key->GetKey(), "FilterData");
      }
    }
    RegistryBox(error, Format("Error %d writing FilterData of %s.\n", error, t.name));
    // The message box may change the thread's last error, so the write's error is set again for
    // the caller.
    SetLastError(error);
    return false;
  }
  return true;
}

// Only the folder lookups and the filter-data step make this return false. Each later step reports
// its own failure in a box, and the remaining steps still run.
bool CMediaPlayerTweak::ApplyTweak() {
  // The folders are looked up before anything changes: without them Apply ends with nothing done.
  std::string system_folder, data_folder;
  if (!SystemFolder(system_folder)) {
    Box(Format("Error %d opening System directory.\n", GetLastError()));
    return false;
  }
  if (!PanelDataFolder(data_folder)) {
    Box(Format("Error %d opening the control panel's data folder.\n", GetLastError()));
    return false;
  }
  if (!WriteBoardFilterData(FilterMerit::kApply)) return false;

  CRegistryKey category;
  if (category.Create(kRenderCategoryKey, "Merit")) {
    Trace("KSProxy Merit added (or already existed).\n");
  } else {
    const DWORD error = GetLastError();
    Trace("Error adding KSProxy Merit.\n");
    Box(Format("Error %d adding KSProxy Merit.\n", error));
  }
  // This is paired with kRenderCategoryMeritRemove, which RemoveTweak writes.
  if (!category.WriteDWORD("Merit", kRenderCategoryMeritApply)) {
    const DWORD error = GetLastError();
    Trace("Error raising KSProxy Merit value.\n");
    Box(Format("Error %d raising KSProxy Merit.\n", error));
  }

  // One key's failure does not stop the others. BackUpAndDeleteKey leaves its error in the last
  // error for this box.
  for (const TweakedKey& entry : kTweakedKeys) {
    if (!BackUpAndDeleteKey(entry)) Box(Format(entry.delete_error, GetLastError()));
  }

  CRegistryKey scrunch;
  if (scrunch.Create(kScrunchKey, "Deinterlace")) {
    Trace("bAddScrunchDeinterlaceSuccess added (or already existed).\n");
  } else {
    const DWORD error = GetLastError();
    Trace("Error adding Scrunch Deinterlace.\n");
    Box(Format("Error %d adding Scrunch Deinterlace.\n", error));
  }
  // RemoveTweak's ResetScrunchDeinterlace sets this back to 1.
  if (!scrunch.WriteDWORD("Deinterlace", 0)) {
    const DWORD error = GetLastError();
    Trace("Error setting Scrunch Deinterlace value.\n");
    Box(Format("Error %d setting Scrunch Deinterlace.\n", error));
  }

  // An existing copy counts as done and is never overwritten.
  if (!CopyNewFile(data_folder + "/" + kStubRuntimeFile, system_folder + "/" + kStubRuntimeFile) &&
      GetLastError() != ERROR_FILE_EXISTS) {
    Box(Format("Error %d copying msvcr70d.dll.\n", GetLastError()));
  }
  // The result is ignored here because InstallStubFilter shows its own boxes.
  InstallStubFilter(system_folder);
  return true;
}

bool CMediaPlayerTweak::InstallStubFilter(const std::string& systemFolder) {
  std::string program_folder;
  const std::string target = systemFolder + "/" + kStubFilterFile;
  // When the program folder lookup fails, copied stays false and the box shows that lookup's
  // error.
  bool copied = ProgramFolder(program_folder);
  if (copied) copied = CopyNewFile(program_folder + "/" + kStubFilterFile, target) || GetLastError() == ERROR_FILE_EXISTS;
  if (!copied) {
    Box(Format("Error %d copying stub filter.  If Windows Media Player is running, please exit Windows Media Player "
               "and try again.\n",
               GetLastError()));
    return false;
  }
  // The platform's registration step, from the panel's own folder; it is not waited for.
  PROCESS_INFORMATION process{};
  // Arguments are the registration program's path and the copied filter's path. The call returns
  // once the process starts, so the outcome of registration is not known here.
  if (!ryx::user::CreateProcessArgv({program_folder + "/" + kRegisterProgram, target}, nullptr, &process)) {
    const DWORD error = GetLastError();
    Trace("Error starting " + std::string(kRegisterProgram) + ".\n");
    Box(Format("Error %d registering the stub filter.\n", error));
    return false;
  }
  CloseHandle(process.hProcess);
  return true;
}

// Opens parent\key, saves it to the backup file, empties its sub-keys and then deletes the key
// from its parent. Around each trace the error is saved and set again, so the caller's box shows
// the code from the step that failed.
bool CMediaPlayerTweak::BackUpAndDeleteKey(const TweakedKey& entry) {
  const std::string path = std::string(entry.parent) + "\\" + entry.key;
  const std::string label = std::string("Registry_") + entry.name;
  std::string file;
  CRegistryKey key;
  if (!key.Open(path.c_str()) || !BackupFile(entry, file)) {
    const DWORD error = GetLastError();
    Trace("Failed saving " + label + "\n");
    SetLastError(error);
    return false;
  }
  // The first backup survives later Applies.
  if (!FileExists(file)) {
    if (!key.SaveKey(file.c_str())) {
      const DWORD error = GetLastError();
      Trace("Failed saving " + label + "\n");
      SetLastError(error);
      return false;
    }
    Trace(label + " registry file saved.\n");
  }
  key.Close();

  // The sub-keys go first, since DeleteSubKey refuses a key that still has sub-keys of its own.
  bool deleted = DeleteSubkeys(path);
  if (deleted) {
    CRegistryKey parent;
    deleted = parent.Open(entry.parent) && parent.DeleteSubKey(entry.key);
  }
  const DWORD error = GetLastError();
  Trace((deleted ? "Deleted registry key for " : "Error deleting key for ") + label + "\n");
  SetLastError(error);
  return deleted;
}

bool CMediaPlayerTweak::DeleteSubkeys(const std::string& path) {
  CRegistryKey key;
  if (!key.Open(path.c_str())) return false;
  // A sub-key with sub-keys of its own cannot be deleted; finding that out first leaves the key whole
  // instead of half emptied. The failed deletion gives the platform's error.
  std::vector<std::string> names;
  // The names are gathered first so the check below does not disturb the enumeration.
  for (const char* name = key.EnumSubKey(true); name; name = key.EnumSubKey(false)) names.emplace_back(name);
  for (const std::string& name : names) {
    CRegistryKey child;
    if (child.Open((path + "\\" + name).c_str()) && child.GetSubKeyCount() > 0) {
      child.Close();
      if (!key.DeleteSubKey(name.c_str())) {
        const DWORD error = GetLastError();
        Trace("subkey could not be deleted\n");
        SetLastError(error);
        return false;
      }
    }
  }
  bool result = true;
  // With no sub-keys, the result is true and the last error is ERROR_SUCCESS.
  SetLastError(ERROR_SUCCESS);
  for (;;) {
    // The enumeration restarts every round, because each deletion shifts the remaining names and
    // the first one is always next.
    const char* first = key.EnumSubKey(true);
    if (!first) break;
    const std::string name = first;
    result = key.DeleteSubKey(name.c_str());
    const DWORD error = GetLastError();
    Trace(result ? "subkey deleted\n" : "subkey could not be deleted\n");
    SetLastError(error);
    if (!result) break;
  }
  return result;
}

bool CMediaPlayerTweak::RemoveTweak() {
  // A failure here stops Remove before anything else changes.
  if (!WriteBoardFilterData(FilterMerit::kRemove)) return false;
  // Every step's outcome counts: the player is back to normal only when all of them worked.
  bool ok = LowerRenderCategoryMerit();
  // The call comes before && ok, so a failure earlier never short-circuits a later restore.
  for (const TweakedKey& entry : kTweakedKeys) ok = RestoreKey(entry) && ok;
  // This is called before && ok for the same reason, so Deinterlace is always reset.
  return ResetScrunchDeinterlace() && ok;
}

bool CMediaPlayerTweak::LowerRenderCategoryMerit() {
  CRegistryKey category;
  if (!category.Open(kRenderCategoryKey)) {
    Trace("Error opening KSProxy entry.\n");
    Box("Error opening KSProxy entry.\n");
  }
  // The result depends on this write alone; a failed open above is only reported.
  if (!category.WriteDWORD("Merit", kRenderCategoryMeritRemove)) {
    Trace("Error lowering KSProxy Merit value.\n");
    Box("Error lowering KSProxy Merit \n");
    return false;
  }
  return true;
}

namespace {

// Creates parent\key first, so the restore has a key to load into even after Apply deleted it. The
// file is then restored into that key through its parent.
bool RestoreFromFile(const TweakedKey& entry, const std::string& file) {
  const std::string path = std::string(entry.parent) + "\\" + entry.key;
  CRegistryKey key;
  if (!key.Create(path.c_str())) return false;
  key.Close();
  CRegistryKey parent;
  if (!parent.Open(entry.parent)) return false;
  return parent.RestoreKey(entry.key, file.c_str());
}

}  // namespace

// Fails quietly so RestoreKey can fall back to the factory file.
bool CMediaPlayerTweak::RestoreKeyFromBackup(const TweakedKey& entry) {
  std::string file;
  return BackupFile(entry, file) && RestoreFromFile(entry, file);
}

bool CMediaPlayerTweak::RestoreKeyFromFactoryFile(const TweakedKey& entry) {
  std::string file;
  if (FactoryFile(entry, file) && RestoreFromFile(entry, file)) return true;
  const DWORD error = GetLastError();
  // This box is the only report when both files fail, and the error is set again afterwards.
  Box(Format(entry.restore_error, error));
  SetLastError(error);
  return false;
}

bool CMediaPlayerTweak::RestoreKey(const TweakedKey& entry) {
  const std::string path = std::string(entry.parent) + "\\" + entry.key;
  // This is read before any restore, because RestoreFromFile creates the key even when the load
  // fails.
  const bool existed = CRegistryKey().Open(path.c_str());
  if (RestoreKeyFromBackup(entry) || RestoreKeyFromFactoryFile(entry)) return true;
  if (!existed) {
    // The restore created the key to restore into; an empty one is not left behind.
    const DWORD error = GetLastError();
    CRegistryKey parent;
    if (parent.Open(entry.parent)) parent.DeleteSubKey(entry.key);
    SetLastError(error);
  }
  return false;
}

bool CMediaPlayerTweak::ResetScrunchDeinterlace() {
  CRegistryKey scrunch;
  if (!scrunch.Open(kScrunchKey)) {
    Trace("Error opening Scrunch entry.\n");
    Box("Error opening Scrunch entry.\n");
  }
  // Writes 1, undoing the 0 that ApplyTweak wrote. A failed open above is only reported, and the
  // result depends on this write.
  if (!scrunch.WriteDWORD("Deinterlace", 1)) {
    Trace("Error setting Scrunch value.\n");
    Box("Error Setting Scrunch \n");
    return false;
  }
  return true;
}
