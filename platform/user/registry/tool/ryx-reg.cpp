// ryx-reg: the platform's registry editor for a console, standing in for the system's own: shows, sets and
// deletes keys and values of the registry every program of the user shares, as settings documented "set from
// outside" are set.
#include <cstdio>
#include <string>
#include <vector>

#include "ryx/cli.h"
#include "ryx/registry_store.h"
#include "ryx/winreg.h"

namespace {

const ryx::cli::Program kProgram(
    "ryx-reg",
    {"list KEY", "get KEY NAME", "set KEY NAME dword|string VALUE", "delete KEY [NAME]"},
    "Shows and edits the registry that every program of this user shares (RYX_REGISTRY names another file).\n"
    "KEY starts with its root: HKCU (HKEY_CURRENT_USER), HKLM (HKEY_LOCAL_MACHINE), HKCR or HKU, then the path\n"
    "with backslashes, e.g. 'HKCU\\Software\\Ryx\\PemuHD\\Board1' (quote it for the shell). \"set\" makes the key\n"
    "when it is missing; \"delete\" without NAME deletes the key, which must have no sub-keys.",
    {},
    "Example: ryx-reg set 'HKCU\\Software\\Ryx\\PemuHD ControlPanel\\Params' AutoClipboardDownload dword 1");

// One root key with the two spellings of it that a KEY argument may start with.
struct Root {
  const char* short_name;
  const char* long_name;
  HKEY key;
};
const Root kRoots[] = {{"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                       {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                       {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                       {"HKU", "HKEY_USERS", HKEY_USERS}};

// The text before the first backslash must equal a short or long root name exactly, so case
// matters. The rest becomes the sub-key path. For example, "HKCU\Software\Ryx" gives
// HKEY_CURRENT_USER and "Software\Ryx", and a bare "HKLM" gives an empty sub-key. An unknown root
// returns false and leaves both outputs untouched.
bool SplitKey(const std::string& path, HKEY* root, std::string* sub) {
  const size_t slash = path.find('\\');
  const std::string head = path.substr(0, slash);
  for (const Root& r : kRoots) {
    if (head == r.short_name || head == r.long_name) {
      *root = r.key;
      *sub = slash == std::string::npos ? "" : path.substr(slash + 1);
      return true;
    }
  }
  return false;
}

// One value as text: its name, type and data.
std::string ValueText(DWORD type, const std::vector<BYTE>& data, DWORD size) {
  switch (type) {
    case REG_DWORD:
      // A REG_DWORD whose size is not 4 breaks out of the switch to the hex dump below.
      if (size == 4) {
        // The bytes are read as little-endian: 01 02 00 00 gives 513. data[3] is widened to DWORD
        // before the 24-bit shift so that a high byte never shifts into an int's sign bit.
        const DWORD v = data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24;
        return "dword " + std::to_string(v);
      }
      break;
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // The stored size counts the terminating NUL, so trailing NULs are stripped: "ab\0" of size
      // 3 prints as "string ab".
      std::string s(reinterpret_cast<const char*>(data.data()), size);
      while (!s.empty() && s.back() == '\0') s.pop_back();
      return "string " + s;
    }
    default: break;
  }
  // Any other type is printed as its number and then each byte in two hex digits, so type 3
  // holding 0a ff prints "type 3, 0a ff".
  std::string hex = "type " + std::to_string(type) + ",";
  for (DWORD i = 0; i < size; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, " %02x", data[i]);
    hex += b;
  }
  return hex;
}

// Appends the registry error's text to the key, or to the key and value name, and exits through
// the program's failure path.
int Fail(const std::string& what, LONG error) {
  return kProgram.Fail(what + ": " + ryx::registry::ErrorText(error));
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  const auto args = kProgram.Parse(argc, argv, 1, &code);
  if (!args) return code;
  // A store failure is said once, in the line that names the key.
  ryx::registry::ReportStoreErrors(false);
  const std::vector<std::string>& w = args->Positional();
  // w[0] is the command and w[1] the key. Each command checks its own word count below, and a
  // wrong count falls through to the last usage error.
  if (w.size() < 2) return kProgram.Usage("a command and a key are needed");
  const std::string& command = w[0];
  HKEY root = nullptr;
  std::string sub;
  if (!SplitKey(w[1], &root, &sub)) return kProgram.Usage("a key starts with HKCU, HKLM, HKCR or HKU: " + w[1]);
  HKEY key = nullptr;
  // Opens root\sub into key and returns the LONG status, which is nonzero on failure, so callers
  // test it directly.
  auto open = [&](REGSAM access) { return RegOpenKeyExA(root, sub.c_str(), 0, access, &key); };

  if (command == "list" && w.size() == 2) {
    if (LONG e = open(KEY_READ)) return Fail(w[1], e);
    char name[256];
    for (DWORD i = 0;; ++i) {
      // The buffer size is reset every pass because each call overwrites chars with the name's
      // length.
      DWORD chars = sizeof name;
      // The first result that is not success ends the listing, whether that is the end of the
      // sub-keys or an error. Sub-keys print with a trailing backslash.
      if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      std::printf("%s\\\n", name);
    }
    for (DWORD i = 0;; ++i) {
      DWORD chars = sizeof name, type = 0, size = 0;
      // This first call passes no data buffer and only learns the size. The second call fills the
      // buffer.
      if (RegEnumValueA(key, i, name, &chars, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
      // The extra byte keeps the buffer non-empty for a value with no data. ValueText reads only
      // size bytes.
      std::vector<BYTE> data(size + 1);
      chars = sizeof name;
      // If the second read fails, that value is skipped and the listing goes on.
      if (RegEnumValueA(key, i, name, &chars, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) continue;
      std::printf("%s = %s\n", name, ValueText(type, data, size).c_str());
    }
    RegCloseKey(key);
    return ryx::cli::kDone;
  }
  if (command == "get" && w.size() == 3) {
    if (LONG e = open(KEY_READ)) return Fail(w[1], e);
    DWORD type = 0, size = 0;
    // The same two-step read: size first, then data. The second query runs only if the first
    // succeeded.
    LONG e = RegQueryValueExA(key, w[2].c_str(), nullptr, &type, nullptr, &size);
    std::vector<BYTE> data(size + 1);
    if (!e) e = RegQueryValueExA(key, w[2].c_str(), nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (e) return Fail(w[1] + " " + w[2], e);
    std::printf("%s\n", ValueText(type, data, size).c_str());
    return ryx::cli::kDone;
  }
  if (command == "set" && w.size() == 5) {
    std::vector<BYTE> data;
    DWORD type = 0;
    if (w[3] == "dword") {
      const auto v = ryx::cli::ParseUnsigned32(w[4]);
      if (!v) return kProgram.Usage("a dword is a number from 0 to 4294967295 (0x... for hex): " + w[4]);
      type = REG_DWORD;
      // The value is stored little-endian to match ValueText's decoding, so 258 becomes 02 01 00
      // 00.
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<BYTE>(*v >> (8 * i)));
    } else if (w[3] == "string") {
      type = REG_SZ;
      // The terminating NUL is stored and counted in the size passed to RegSetValueExA.
      data.assign(w[4].begin(), w[4].end());
      data.push_back(0);
    } else {
      return kProgram.Usage("the type is dword or string");
    }
    // Opens the key when it exists and otherwise creates the whole missing path.
    if (LONG e = RegCreateKeyExA(root, sub.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr)) {
      return Fail(w[1], e);
    }
    const LONG e = RegSetValueExA(key, w[2].c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return e ? Fail(w[1] + " " + w[2], e) : ryx::cli::kDone;
  }
  if (command == "delete" && (w.size() == 2 || w.size() == 3)) {
    LONG e = 0;
    if (w.size() == 3) {
      if ((e = open(KEY_WRITE))) return Fail(w[1], e);
      e = RegDeleteValueA(key, w[2].c_str());
      RegCloseKey(key);
    } else {
      // When the delete answers ERROR_ACCESS_DENIED, the key's sub-keys are counted so that this
      // case gets its own message. Any other result, or an access denial with no sub-keys found,
      // is reported as the delete's own error.
      e = RegDeleteKeyA(root, sub.c_str());
      DWORD subkeys = 0;
      if (e == ERROR_ACCESS_DENIED && open(KEY_READ) == ERROR_SUCCESS) {
        RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr);
        RegCloseKey(key);
        if (subkeys) return kProgram.Fail(w[1] + ": it has sub-keys; delete those first");
      }
    }
    return e ? Fail(w.size() == 3 ? w[1] + " " + w[2] : w[1], e) : ryx::cli::kDone;
  }
  return kProgram.Usage("unknown command or wrong number of words: " + command);
}
