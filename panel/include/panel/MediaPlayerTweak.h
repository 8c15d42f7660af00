// The media-player routing switch. Apply makes the desktop media player render through the boards: it
// raises the merit of every board's render filter (its FilterData record) and of the render category, backs
// up and deletes the platform's video renderer registrations and the player's DMO list, turns the player's
// deinterlacing off and installs and registers the stub filter. Remove lowers the merits again, restores the
// deleted keys from their backups (or the factory hive files) and turns deinterlacing back on.
//
// The hive files ("Registry_<name>" written by Apply, "FactoryRegistry_<name>" only read) lie in the panel's
// data folder; the stub filter "inftee.ax" comes from the folder of the panel's program and is copied into
// the system folder, where the registration program beside the panel ("ryx-regsvr") registers it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "ryx/filter_registration.h"

// The registrations that Apply deletes and Remove restores.
struct TweakedKey {
  const char* parent;
  const char* key;
  const char* name;  // the short name: "Registry_" + name is the backup, "FactoryRegistry_" + name the factory file
  const char* delete_error;   // box when Apply cannot delete the key (%d: the error code)
  const char* restore_error;  // box when the factory restore fails
};
extern const std::array<TweakedKey, 6> kTweakedKeys;

// The two forms of a board's FilterData record differ only in the merit.
enum class FilterMerit : uint32_t {
  kApply = 0x00800001,   // one above the platform's preferred merit
  kRemove = 0x00200000,  // the platform's do-not-use merit
};
inline constexpr size_t kFilterDataSize = ryx::media_registry::kFilterDataSize;
std::array<uint8_t, kFilterDataSize> BuildFilterData(FilterMerit merit);

inline constexpr const char* kDeviceClassesKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\DeviceClasses\\{65E8773E-8F56-11D0-A3B9-00A0C9223196}";
inline constexpr const char* kDeviceParametersKey = "#{1CD48DCE-1C1D-4363-9833-1BB929EDE9C0}\\Device Parameters";
inline constexpr const char* kRenderCategoryKey =
    "HKEY_CLASSES_ROOT\\CLSID\\{DA4E3DA0-D07D-11d0-BD50-00A0C911CE86}\\Instance\\"
    "{65E8773E-8F56-11D0-A3B9-00A0C9223196}";
inline constexpr const char* kScrunchKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Scrunch";
inline constexpr uint32_t kRenderCategoryMeritApply = 0x800001;
inline constexpr uint32_t kRenderCategoryMeritRemove = 0x200000;

// The stub filter, the runtime installed beside it and the program that registers the stub.
inline constexpr const char* kStubFilterFile = "inftee.ax";
inline constexpr const char* kStubRuntimeFile = "msvcr70d.dll";
inline constexpr const char* kRegisterProgram = "ryx-regsvr";

class CMediaPlayerTweak {
 public:
  CMediaPlayerTweak() = default;
  virtual ~CMediaPlayerTweak() = default;
  CMediaPlayerTweak(const CMediaPlayerTweak&) = delete;
  CMediaPlayerTweak& operator=(const CMediaPlayerTweak&) = delete;

  // False tells the preference setter to keep the previous preference. Apply changes nothing when it
  // returns false; Remove returns false when any step failed (the player may not be back to normal).
  bool ApplyTweak();
  bool RemoveTweak();

  // ---- The steps.
  // Every board render filter gets the record, or none does (a board whose key cannot be opened or written
  // fails the step and nothing stays changed). True when no board instance is registered.
  bool WriteBoardFilterData(FilterMerit merit);
  bool LowerRenderCategoryMerit();
  // Saves the key to its backup file (unless a backup exists) and deletes it with its direct sub-keys; a
  // key whose sub-keys have sub-keys of their own is left whole.
  bool BackUpAndDeleteKey(const TweakedKey& entry);
  bool DeleteSubkeys(const std::string& path);
  bool RestoreKeyFromBackup(const TweakedKey& entry);
  bool RestoreKeyFromFactoryFile(const TweakedKey& entry);
  bool ResetScrunchDeinterlace();

  // The hive files of a key, in the panel's data folder (false when the folder cannot be had).
  static bool BackupFile(const TweakedKey& entry, std::string& path);
  static bool FactoryFile(const TweakedKey& entry, std::string& path);

 private:
  // Restores from the backup, else the factory file; a key that was missing and could not be restored is
  // not left behind empty.
  bool RestoreKey(const TweakedKey& entry);
  bool InstallStubFilter(const std::string& systemFolder);
};
