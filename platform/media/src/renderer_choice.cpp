/*
 * Picks the video renderer from the registry. Each entry of the platform renderer table counts
 * only when both its class key and its renderer-category instance key exist, with the registry's
 * name and merit overriding the table's. Board render filters come from the subkeys of the render
 * device class that carry the board prefix, a binary FilterData that RenderFilterMerit accepts,
 * and a SymbolicLink. One pass over the candidates then keeps the highest merit.
 */
#include "ryx/media/renderer_choice.h"

#include <cstring>

#include "ryx/filter_registration.h"
#include "ryx/registry_store.h"
#include "ryx/winreg.h"

namespace ryx::media {
namespace {

namespace mr = media_registry;

// Opens a key for reading and closes it only if the open succeeded; on a failed open every query
// answers false or empty, so callers can query without checking Ok().
class ReadKey {
 public:
  ReadKey(HKEY root, const std::string& path) {
    ok_ = RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key_) == ERROR_SUCCESS;
  }
  ~ReadKey() {
    if (ok_) RegCloseKey(key_);
  }
  ReadKey(const ReadKey&) = delete;
  ReadKey& operator=(const ReadKey&) = delete;
  bool Ok() const { return ok_; }
  bool Value(const char* name, DWORD* type, std::vector<BYTE>* data) const {
    return ok_ && registry::QueryValue(key_, name, type, data) == ERROR_SUCCESS;
  }
  bool Dword(const char* name, uint32_t* out) const {
    DWORD type = 0;
    std::vector<BYTE> data;
    // A wrong type or any size other than four bytes counts as absent and leaves *out untouched.
    if (!Value(name, &type, &data) || type != REG_DWORD || data.size() != 4) return false;
    std::memcpy(out, data.data(), 4);
    return true;
  }
  std::string Text(const char* name) const {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!Value(name, &type, &data) || type != REG_SZ) return {};
    std::string s(data.begin(), data.end());
    // REG_SZ data normally includes its terminating NUL; cutting at the first NUL drops it and
    // anything after.
    if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    return s;
  }
  std::vector<std::string> SubKeys() const {
    std::vector<std::string> out;
    for (DWORD i = 0; ok_; ++i) {
      char name[512];
      // RegEnumKeyExA takes the buffer size in chars and returns the name's length without the
      // terminator.
      DWORD chars = sizeof name;
      if (RegEnumKeyExA(key_, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      out.emplace_back(name, chars);
    }
    return out;
  }

 private:
  HKEY key_ = nullptr;
  bool ok_ = false;
};

}  // namespace

RendererChoice ChooseVideoRenderer() {
  RendererChoice choice;
  for (const mr::PlatformRenderer& r : mr::kPlatformRenderers) {
    ReadKey cls(HKEY_CLASSES_ROOT, std::string("CLSID\\") + r.clsid);
    ReadKey instance(HKEY_CLASSES_ROOT, std::string(mr::kRendererCategoryInstances) + "\\" + r.clsid);
    if (!cls.Ok() || !instance.Ok()) continue;
    RendererCandidate c;
    c.kind = RendererCandidate::kWindow;
    c.name = instance.Text("FriendlyName");
    if (c.name.empty()) c.name = r.name;
    // A registry merit overrides the table's default.
    if (!instance.Dword("Merit", &c.merit)) c.merit = r.merit;
    choice.candidates.push_back(c);
  }
  ReadKey category(HKEY_CLASSES_ROOT, mr::kRenderCategory);
  // A missing or malformed category Merit leaves category_merit at 0.
  category.Dword("Merit", &choice.category_merit);
  ReadKey classes(HKEY_LOCAL_MACHINE, mr::kRenderDeviceClasses);
  for (const std::string& instance : classes.SubKeys()) {
    // rfind with position 0 is a starts-with test on the instance name.
    if (instance.rfind(mr::kBoardInstancePrefix, 0) != 0) continue;
    const std::string base = std::string(mr::kRenderDeviceClasses) + "\\" + instance;
    ReadKey parameters(HKEY_LOCAL_MACHINE, base + "\\" + mr::kDeviceParameters);
    ReadKey reference(HKEY_LOCAL_MACHINE, base + "\\" + mr::kFilterReference);
    DWORD type = 0;
    std::vector<BYTE> record;
    if (!parameters.Value("FilterData", &type, &record) || type != REG_BINARY) continue;
    auto merit = mr::RenderFilterMerit(record);
    const std::string path = reference.Text("SymbolicLink");
    // Skipped when the record yields no merit or the key gives no device path to open.
    if (!merit || path.empty()) continue;
    RendererCandidate c;
    c.kind = RendererCandidate::kBoard;
    c.name = instance;
    c.filter_path = path;
    c.merit = *merit;
    choice.candidates.push_back(c);
  }
  const bool boards_allowed = choice.category_merit > mr::kMeritDoNotUse;
  bool have = false;
  for (const RendererCandidate& c : choice.candidates) {
    if (c.kind == RendererCandidate::kBoard && (!boards_allowed || c.merit <= mr::kMeritDoNotUse)) continue;
    // The strict comparison keeps the first of equal merits; platform renderers are pushed before
    // boards, so they win ties.
    if (!have || c.merit > choice.chosen.merit) {
      choice.chosen = c;
      have = true;
    }
  }
  // Reached when nothing registered qualifies: the player's own window with merit 0.
  if (!have) choice.chosen = RendererCandidate{RendererCandidate::kWindow, "the player's window", "", 0};
  return choice;
}

}  // namespace ryx::media
