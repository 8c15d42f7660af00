/*
 * A text description of a filter module is parsed, then registered or unregistered under
 * HKEY_CLASSES_ROOT. The text must begin with the line "RYXFILTER 1", followed by "field value"
 * lines giving clsid, name, category and merit once each. Registration writes three keys in turn:
 * the class key with the name, its InprocServer32 with the module path, and the category's
 * Instance key with FriendlyName, CLSID and Merit. Any failure removes what was written through
 * UnregisterStubFilter.
 */
#include "panel/StubFilter.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "ryx/registry_store.h"
#include "ryx/winreg.h"

namespace {

constexpr size_t kMaxName = 255;

// This is the braced form, 38 characters: '{' at 0, dashes at 9, 14, 19 and 24, hex digits
// elsewhere, '}' at 37.
bool IsGuid(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool IsPrintable(const std::string& text) {
  for (char c : text) {
    if (!std::isprint(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string ClassKey(const StubFilter& f) { return "CLSID\\" + f.clsid; }
std::string InstanceKey(const StubFilter& f) { return "CLSID\\" + f.category + "\\Instance\\" + f.clsid; }

LONG SetString(HKEY key, const char* name, const std::string& text) {
  // The size counts the terminating NUL, and a null name writes the key's default value.
  return ryx::registry::SetValue(key, name ? name : "", REG_SZ, text.c_str(), text.size() + 1);
}

LONG CreateWithValues(const std::string& path, HKEY* key) {
  return RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                         key, nullptr);
}

// Deletes a key and the keys below it, deepest first.
LONG DeleteTree(const std::string& path) {
  HKEY key = nullptr;
  LONG r = RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_ALL_ACCESS, &key);
  // A key that is already missing counts as deleted.
  if (r == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (r != ERROR_SUCCESS) return r;
  for (;;) {
    char name[256];
    DWORD chars = sizeof name;
    // Index 0 is always read, because each deleted subkey moves the rest down; the loop ends on
    // ERROR_NO_MORE_ITEMS.
    r = RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (r != ERROR_SUCCESS) break;
    r = DeleteTree(path + "\\" + name);
    if (r != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  // Any other error leaves this key in place and is returned.
  if (r != ERROR_NO_MORE_ITEMS && r != ERROR_SUCCESS) return r;
  return RegDeleteKeyA(HKEY_CLASSES_ROOT, path.c_str());
}

}  // namespace

bool ParseStubFilter(const std::string& text, StubFilter* filter, std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "RYXFILTER 1") return fail("not a filter module (no \"RYXFILTER 1\" line)");
  StubFilter f;
  bool has_clsid = false, has_name = false, has_category = false, has_merit = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The value is everything after the first space, so a name may contain spaces.
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return fail("malformed line: " + line);
    const std::string field = line.substr(0, blank);
    const std::string value = line.substr(blank + 1);
    // A repeated field, or one whose value fails its check, ends up at "unexpected line".
    if (field == "clsid" && !has_clsid && IsGuid(value)) {
      f.clsid = value;
      has_clsid = true;
    } else if (field == "name" && !has_name && !value.empty() && value.size() <= kMaxName && IsPrintable(value)) {
      f.name = value;
      has_name = true;
    } else if (field == "category" && !has_category && IsGuid(value)) {
      f.category = value;
      has_category = true;
    } else if (field == "merit" && !has_merit) {
      char* end = nullptr;
      // Base 0 takes decimal, "0x" hex or leading-0 octal, e.g. "0x200000" gives 2097152. A
      // leading '-' is refused, since strtoul would negate it.
      const unsigned long merit = std::strtoul(value.c_str(), &end, 0);
      if (value.empty() || *end != '\0' || merit > 0xFFFFFFFFul || value[0] == '-') return fail("bad merit: " + value);
      f.merit = static_cast<uint32_t>(merit);
      has_merit = true;
    } else {
      return fail("unexpected line: " + line);
    }
  }
  if (!has_clsid || !has_name || !has_category || !has_merit) return fail("clsid, name, category or merit missing");
  *filter = f;
  return true;
}

LONG RegisterStubFilter(const StubFilter& filter, const std::string& module) {
  HKEY key = nullptr;
  LONG r = CreateWithValues(ClassKey(filter), &key);
  if (r == ERROR_SUCCESS) {
    r = SetString(key, nullptr, filter.name);
    RegCloseKey(key);
  }
  // Each step runs only if the one before succeeded, and r keeps the first error.
  if (r == ERROR_SUCCESS && (r = CreateWithValues(ClassKey(filter) + "\\InprocServer32", &key)) == ERROR_SUCCESS) {
    r = SetString(key, nullptr, module);
    RegCloseKey(key);
  }
  if (r == ERROR_SUCCESS && (r = CreateWithValues(InstanceKey(filter), &key)) == ERROR_SUCCESS) {
    r = SetString(key, "FriendlyName", filter.name);
    if (r == ERROR_SUCCESS) r = SetString(key, "CLSID", filter.clsid);
    if (r == ERROR_SUCCESS) r = ryx::registry::SetValue(key, "Merit", REG_DWORD, &filter.merit, sizeof filter.merit);
    RegCloseKey(key);
  }
  // A partial registration is removed, but the first error is still returned.
  if (r != ERROR_SUCCESS) UnregisterStubFilter(filter);
  return r;
}

LONG UnregisterStubFilter(const StubFilter& filter) {
  // Both deletions are always tried, and the Instance key's error comes first.
  const LONG a = DeleteTree(InstanceKey(filter));
  const LONG b = DeleteTree(ClassKey(filter));
  return a != ERROR_SUCCESS ? a : b;
}
