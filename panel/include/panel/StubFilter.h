// The stub filter that the media-player switch installs, and its registration: this platform's stand-in for
// registering a filter module. A filter module here is a small text file:
//
//   RYXFILTER 1
//   clsid {AC958D93-CDB1-4311-99DD-EABF4F12CC14}
//   name Infinite Pin Tee Filter
//   category {083863F1-70DE-11d0-BD40-00A0C911CE86}
//   merit 0x00200000
//
// Registering it writes, in the registry store:
//   HKEY_CLASSES_ROOT\CLSID\<clsid>                       (default) = name
//   HKEY_CLASSES_ROOT\CLSID\<clsid>\InprocServer32        (default) = the module's absolute path
//   HKEY_CLASSES_ROOT\CLSID\<category>\Instance\<clsid>   FriendlyName = name, CLSID = <clsid>, Merit (DWORD)
// and unregistering deletes those keys again.
#pragma once

#include <cstdint>
#include <string>

#include "ryx/wintypes.h"

struct StubFilter {
  std::string clsid;     // "{...}", 38 characters
  std::string name;      // printable, at most 255 characters
  std::string category;  // "{...}"
  uint32_t merit = 0;
};

// False, with a reason, for anything that is not a well-formed module description.
bool ParseStubFilter(const std::string& text, StubFilter* filter, std::string* error);
// `module` is the module's absolute path. Win32 error codes; nothing half written stays on failure.
LONG RegisterStubFilter(const StubFilter& filter, const std::string& module);
LONG UnregisterStubFilter(const StubFilter& filter);
