/*
 * Writes the registry entries the media framework reads for the boards' render filters.
 * InstallPlatformOnce writes the platform renderers, player nodes, render category and a per-user
 * player setting, guarded by a marker value. RegisterMediaFilters runs it first, then gives each
 * render interface a device-class instance key. Key wraps one opened or created registry key: it
 * closes the key when destroyed, and its writes do nothing when opening failed.
 */
#include "media_registrations.h"

#include <cstdio>

#include "ryx/filter_registration.h"
#include "ryx/registry_store.h"

namespace ryx::boardhost {
namespace {

namespace mr = media_registry;

// The PCI device ID each board model shows, in the eight families the boards' installation knows.
uint16_t PciDeviceId(uint32_t board_id) {
  // Each listed board ID maps to one device ID; any unlisted ID, including future ones, falls to
  // the default.
  switch (board_id) {
    case 0x10133700: case 0x10152100: case 0x10183400: return 0xCFEE;  // Pemu-SD
    case 0x00000000: case 0x10133900: case 0x10148300: case 0x10156100: case 0x10182800: case 0x10184500:
      return 0xDFEE;  // Pemu-HD
    case 0x10133901: return 0xC0FE;  // Pemu-HD (revisited)
    case 0x10114400: case 0x10128600: return 0xEFAC;  // Pemu-SD(mm)
    case 0x10113800: case 0x10113801: case 0x10160100: case 0x10160200: return 0xFACD;  // Pemu-HD(mm)
    case 0x10111900: return 0xCAFE;  // Ravu-SD
    case 0x10120900: case 0x10120901: return 0xDCAF;  // Ravu-HD
    default: return 0xC0FF;  // Pemu2 and the boards after it
  }
}

class Key {
 public:
  // With create set, a missing key is made; otherwise a missing key leaves ok_ false, so every
  // later write is skipped and Has reports false.
  Key(HKEY root, const std::string& path, bool create) {
    if (create) {
      ok_ = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_,
                            nullptr) == ERROR_SUCCESS;
    } else {
      ok_ = RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS, &key_) == ERROR_SUCCESS;
    }
  }
  ~Key() {
    if (ok_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  bool Ok() const { return ok_; }
  // A null name checks the key's default value, queried under the empty name.
  bool Has(const char* name) const {
    DWORD type = 0;
    std::vector<BYTE> data;
    return ok_ && registry::QueryValue(key_, name ? name : "", &type, &data) == ERROR_SUCCESS;
  }
  // The size counts the terminating NUL. A null name sets the key's default value, as the CLSID
  // keys below use.
  void Text(const char* name, const std::string& text) {
    if (ok_) RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>(text.size() + 1));
  }
  void Dword(const char* name, DWORD value) {
    if (ok_) RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  void Binary(const char* name, const void* data, size_t size) {
    if (ok_) RegSetValueExA(key_, name, 0, REG_BINARY, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
  }

 private:
  HKEY key_ = nullptr;
  bool ok_ = false;
};

constexpr const char* kInstalledKey = "SOFTWARE\\Ryx\\Media";
constexpr const char* kInstalledValue = "PlatformRenderersInstalled";

// The platform's part, once: later changes (the panel's switch deleting or restoring these) are the user's.
void InstallPlatformOnce() {
  // The marker value is written only at the end, so a run that stops partway repeats the whole
  // setup on its next start. Once it exists, later edits by the user are never overwritten.
  Key installed(HKEY_LOCAL_MACHINE, kInstalledKey, true);
  if (!installed.Ok() || installed.Has(kInstalledValue)) return;
  for (const mr::PlatformRenderer& r : mr::kPlatformRenderers) {
    const std::string clsid = std::string("CLSID\\") + r.clsid;
    Key cls(HKEY_CLASSES_ROOT, clsid, true);
    cls.Text(nullptr, r.name);
    Key server(HKEY_CLASSES_ROOT, clsid + "\\InprocServer32", true);
    server.Text(nullptr, "ryx-play");
    server.Text("ThreadingModel", "Both");
    // Renderers outside the category get only their CLSID and server keys.
    if (!r.in_category) continue;
    Key instance(HKEY_CLASSES_ROOT, std::string(mr::kRendererCategoryInstances) + "\\" + r.clsid, true);
    instance.Text("FriendlyName", r.name);
    instance.Text("CLSID", r.clsid);
    instance.Dword("Merit", r.merit);
  }
  Key nodes(HKEY_LOCAL_MACHINE, mr::kPlayerNodes, true);
  nodes.Text("{94297043-BD82-4DFD-B0DE-8177739C6D20}", "Video Resizer DMO");
  nodes.Text("{7BAFB3B1-D8F4-4279-9253-27DA423108DE}", "Frame Rate Converter DMO");
  Key category(HKEY_CLASSES_ROOT, mr::kRenderCategory, true);
  // An existing Merit or Deinterlace value is left as it stands; only a missing one gets the
  // default.
  if (!category.Has("Merit")) category.Dword("Merit", mr::kMeritDoNotUse);
  category.Text("FriendlyName", "WDM Streaming Rendering Devices");
  Key scrunch(HKEY_CURRENT_USER, mr::kScrunch, true);
  if (!scrunch.Has("Deinterlace")) scrunch.Dword("Deinterlace", 1);
  installed.Dword(kInstalledValue, 1);
}

}  // namespace

std::string RenderInstanceKey(int board, uint32_t board_id) {
  char name[128];
  // The last field is 0x10 + 8 * board as four hex digits: board 0 gives 0010, board 2 gives 0020.
  // So each board on the host has its own instance key.
  std::snprintf(name, sizeof name, "%s%04X&SUBSYS_00000000#4&1&0&%04X#{65e8773e-8f56-11d0-a3b9-00a0c9223196}",
                mr::kBoardInstancePrefix, PciDeviceId(board_id), 0x10 + 8 * board);
  return name;
}

void RegisterMediaFilters(const std::vector<RenderInterface>& renders) {
  InstallPlatformOnce();
  for (const RenderInterface& r : renders) {
    // SymbolicLink is rewritten on every start to the host's current path.
    const std::string instance = std::string(mr::kRenderDeviceClasses) + "\\" + RenderInstanceKey(r.board, r.board_id);
    Key reference(HKEY_LOCAL_MACHINE, instance + "\\" + mr::kFilterReference, true);
    reference.Text("SymbolicLink", r.path);
    Key parameters(HKEY_LOCAL_MACHINE, instance + "\\" + mr::kDeviceParameters, true);
    // A record already there is the user's choice (the panel's switch); a new device gets the
    // installation's, which keeps the board out of the player's way.
    if (!parameters.Has("FilterData")) {
      // The FilterData record carries the do-not-use merit, so a new device is not picked by the
      // player on its own.
      const auto record = mr::BuildFilterData(mr::kMeritDoNotUse);
      parameters.Binary("FilterData", record.data(), record.size());
    }
  }
}

}  // namespace ryx::boardhost
