// A loaded acquire or export module: its resources, read from the file before it is loaded, and its entry
// point, called with the module's data slot that the host keeps for it between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ryx/imagehost/interface.h"
#include "ryx/imagehost/resources.h"

namespace imagehost {

class PluginModule {
 public:
  // Reads the PIPL (and the AETE when there is one), loads the library and finds the entry point the PIPL
  // names. nullptr with a reason in *error.
  static std::unique_ptr<PluginModule> Load(const std::string& path, std::string* error);
  ~PluginModule();
  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;

  const std::string& Path() const { return path_; }
  const PiplInfo& Pipl() const { return pipl_; }
  bool HasAete() const { return has_aete_; }
  const AeteInfo& Aete() const { return aete_; }
  const std::vector<ResourceEntry>& Resources() const { return resources_; }
  // The plug-in's name without the PIPL's trailing dots ("PemuHDImport...": "PemuHDImport").
  std::string DisplayName() const;

  // Calls the entry point with the module's data slot; returns the result code the module set.
  HostError Call(int16_t selector, void* parameterBlock);
  intptr_t Data() const { return data_; }
  // Any exported function, for tests and for hosts of other kinds.
  void* Symbol(const char* name) const;

 private:
  PluginModule() = default;

  std::string path_;
  void* library_ = nullptr;
  EntryPoint entry_ = nullptr;
  intptr_t data_ = 0;
  PiplInfo pipl_;
  bool has_aete_ = false;
  AeteInfo aete_;
  std::vector<ResourceEntry> resources_;
};

// The modules of a kind (kKindAcquire, kKindExport) in a folder, by file name order. Files that are no
// modules are skipped.
std::vector<std::string> FindModules(const std::string& folder, uint32_t kind);

}  // namespace imagehost
