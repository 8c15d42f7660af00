/*
 * Loads a plug-in module: the resource section is read from the ELF file and checked before
 * anything is mapped into the process. Load picks the first PIPL, requires an acquire or export
 * kind and an entry point, and parses the terminology resource when one is present. Only then does
 * it dlopen the file and look up the entry point, which Call invokes with the module's own data
 * slot. FindModules runs the same resource checks across a folder without loading any file.
 */
#include "ryx/imagehost/module.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

namespace imagehost {

std::unique_ptr<PluginModule> PluginModule::Load(const std::string& path, std::string* error) {
  std::unique_ptr<PluginModule> m(new PluginModule());
  m->path_ = path;
  std::vector<uint8_t> section;
  if (!ReadElfSection(path, kResourceSection, &section, error) ||
      !ParseResourceDirectory(section.data(), section.size(), &m->resources_, error)) {
    return nullptr;
  }
  const ResourceEntry* pipl = nullptr;
  for (const ResourceEntry& r : m->resources_) {
    // Only the first PIPL counts; any later ones are ignored.
    if (r.type == kResourcePipl && !pipl) pipl = &r;
  }
  if (!pipl) {
    if (error) *error = path + " has no PIPL";
    return nullptr;
  }
  if (!ParsePipl(pipl->data, &m->pipl_, error)) return nullptr;
  if (m->pipl_.kind != kKindAcquire && m->pipl_.kind != kKindExport) {
    if (error) *error = path + " is neither an acquire nor an export module";
    return nullptr;
  }
  if (m->pipl_.entryPoint.empty()) {
    if (error) *error = path + " names no entry point";
    return nullptr;
  }
  // The terminology the PIPL points at, when the module carries it.
  for (const ResourceEntry& r : m->resources_) {
    // Without a terminology property the first AETE found is taken; with one, only the AETE whose
    // id matches it.
    if (r.type == kResourceAete && (!m->pipl_.hasTerminology || r.id == m->pipl_.terminology.resourceId)) {
      if (!ParseAete(r.data, &m->aete_, error)) return nullptr;
      m->has_aete_ = true;
      break;
    }
  }
  // RTLD_NOW makes unresolved symbols fail here, not in the middle of a call. RTLD_LOCAL keeps the
  // module's symbols out of the global namespace.
  m->library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m->library_) {
    const char* why = dlerror();
    if (error) *error = why ? why : ("cannot load " + path);
    return nullptr;
  }
  m->entry_ = reinterpret_cast<EntryPoint>(dlsym(m->library_, m->pipl_.entryPoint.c_str()));
  if (!m->entry_) {
    if (error) *error = path + " does not export " + m->pipl_.entryPoint;
    return nullptr;
  }
  return m;
}

PluginModule::~PluginModule() {
  // library_ stays null when Load failed before dlopen, so only a loaded library is closed.
  if (library_) dlclose(library_);
}

std::string PluginModule::DisplayName() const {
  std::string name = pipl_.name;
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

HostError PluginModule::Call(int16_t selector, void* parameterBlock) {
  int16_t result = 0;
  // data_ is the module's own slot; it lives in this object so that values stored on one call are
  // still there on the next.
  entry_(selector, parameterBlock, &data_, &result);
  return result;
}

void* PluginModule::Symbol(const char* name) const { return library_ ? dlsym(library_, name) : nullptr; }

std::vector<std::string> FindModules(const std::string& folder, uint32_t kind) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing folder sets ec and yields no entries. Files without resources, or whose PIPL is of
  // another kind, are skipped silently.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const std::string path = entry.path().string();
    std::vector<uint8_t> section;
    std::vector<ResourceEntry> resources;
    PiplInfo pipl;
    if (!ReadElfSection(path, kResourceSection, &section, nullptr) ||
        !ParseResourceDirectory(section.data(), section.size(), &resources, nullptr)) {
      continue;
    }
    for (const ResourceEntry& r : resources) {
      if (r.type == kResourcePipl && ParsePipl(r.data, &pipl, nullptr) && pipl.kind == kind) {
        out.push_back(path);
        break;
      }
    }
  }
  // Sorted so that LoadKind's choice of the first module does not depend on directory order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace imagehost
