// Modules and their resource tables: which table belongs to which HINSTANCE, and the calls that load from
// them (strings, images; dialogs and menus are built by their own files).
#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

#include "internal.h"

namespace ryx::user {

// Integer names match only numbered entries and compare by their low word; other strings match
// numbered entries in "#N" form and named entries by case-insensitive text. A one-character "#" is
// compared as text, and a null name matches nothing.
bool ResName::Matches(LPCSTR name) const {
  if (!name) return false;
  if (IS_INTRESOURCE(name)) return id && *id == LOWORD(reinterpret_cast<uintptr_t>(name));
  std::string n = name;
  if (n.size() > 1 && n[0] == '#') {
    // "#123" names resource 123, as FindResource reads it.
    return id && std::to_string(*id) == n.substr(1);
  }
  return !id && win::SameTextNoCase(text, n);
}

namespace {

// Modules register from their static initialisers, so the registry is made on first use.
struct Registry {
  std::mutex mu;
  std::map<HINSTANCE, std::vector<const ResourceTable*>> tables;
};
// The registry is allocated once and never deleted, so it stays usable by modules that unregister
// while statics are being destroyed.
Registry& R() {
  static auto* r = new Registry();
  return *r;
}

// Fills the fields shared by every dialog control; exstyle is left at the DialogItem default and
// only Control sets it.
DialogItem Item(const std::string& cls, const std::string& text, int id, short x, short y, short cx, short cy,
                DWORD style) {
  DialogItem item;
  item.cls = cls;
  item.text = text;
  item.id = id;
  item.x = x;
  item.y = y;
  item.cx = cx;
  item.cy = cy;
  item.style = style;
  return item;
}

}  // namespace

// The handle is the load base that dladdr reports for the object containing the address, or null
// when the address belongs to no loaded object.
HINSTANCE ModuleOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) && info.dli_fbase) return static_cast<HINSTANCE>(info.dli_fbase);
  return nullptr;
}

// The anchor is any address inside the registering module, so the table is filed under that
// module's handle. The handle is returned so the caller can pass it to UnregisterModuleResources
// later.
HINSTANCE RegisterModuleResources(const ResourceTable* table, const void* anchor) {
  HINSTANCE module = ModuleOf(anchor);
  std::lock_guard<std::mutex> lk(R().mu);
  R().tables[module].push_back(table);
  return module;
}

// Every copy of the table pointer is removed. A module left with no tables loses its map entry, so
// later lookups for it fail as if it never registered.
void UnregisterModuleResources(HINSTANCE instance, const ResourceTable* table) {
  std::lock_guard<std::mutex> lk(R().mu);
  auto it = R().tables.find(instance);
  if (it == R().tables.end()) return;
  auto& v = it->second;
  v.erase(std::remove(v.begin(), v.end(), table), v.end());
  if (v.empty()) R().tables.erase(it);
}

// PushButton, DefPushButton and both check boxes add WS_TABSTOP; the radio buttons and group box
// add only their button style. Caller style bits are ORed on top.
DialogItem PushButton(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style) {
  return Item("BUTTON", text, id, x, y, cx, cy, BS_PUSHBUTTON | WS_TABSTOP | style);
}
DialogItem DefPushButton(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style) {
  return Item("BUTTON", text, id, x, y, cx, cy, BS_DEFPUSHBUTTON | WS_TABSTOP | style);
}
DialogItem CheckBox(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style) {
  return Item("BUTTON", text, id, x, y, cx, cy, BS_CHECKBOX | WS_TABSTOP | style);
}
DialogItem AutoCheckBox(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style) {
  return Item("BUTTON", text, id, x, y, cx, cy, BS_AUTOCHECKBOX | WS_TABSTOP | style);
}
DialogItem RadioButton(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style) {
  return Item("BUTTON", text, id, x, y, cx, cy, BS_RADIOBUTTON | style);
}
DialogItem AutoRadioButton(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style) {
  return Item("BUTTON", text, id, x, y, cx, cy, BS_AUTORADIOBUTTON | style);
}
DialogItem GroupBox(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style) {
  return Item("BUTTON", text, id, x, y, cx, cy, BS_GROUPBOX | style);
}
// The static text helpers add WS_GROUP, so each label starts a new control group.
DialogItem LText(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style) {
  return Item("STATIC", text, id, x, y, cx, cy, SS_LEFT | WS_GROUP | style);
}
DialogItem CText(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style) {
  return Item("STATIC", text, id, x, y, cx, cy, SS_CENTER | WS_GROUP | style);
}
DialogItem RText(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style) {
  return Item("STATIC", text, id, x, y, cx, cy, SS_RIGHT | WS_GROUP | style);
}
DialogItem EditText(int id, short x, short y, short cx, short cy, DWORD style) {
  return Item("EDIT", "", id, x, y, cx, cy, ES_LEFT | WS_BORDER | WS_TABSTOP | style);
}
DialogItem ComboBox(int id, short x, short y, short cx, short cy, DWORD style) {
  return Item("COMBOBOX", "", id, x, y, cx, cy, WS_TABSTOP | style);
}
// Icons get zero width and height.
DialogItem Icon(const std::string& image, int id, short x, short y) {
  return Item("STATIC", image, id, x, y, 0, 0, SS_ICON);
}
// Unlike the helpers above, the caller's style is used with no bits added, and only this helper
// sets exstyle.
DialogItem Control(const std::string& text, int id, const std::string& cls, DWORD style, short x, short y, short cx,
                   short cy, DWORD exstyle) {
  DialogItem item = Item(cls, text, id, x, y, cx, cy, style);
  item.exstyle = exstyle;
  return item;
}

}  // namespace ryx::user

namespace ryx::user::win {

// Resolved once from the program's entry-point address in the auxiliary vector. A null instance in
// any lookup means this module.
static HINSTANCE ProgramModule() {
  static HINSTANCE program = ModuleOf(reinterpret_cast<const void*>(getauxval(AT_ENTRY)));
  return program;
}

// Looks in every table of the module (a module may state more than one).
template <class F>
static auto Search(HINSTANCE instance, F f) -> decltype(f(std::declval<const ResourceTable&>())) {
  // The registry lock is held while f runs, so f must not call back into the registry; std::mutex
  // is not recursive and would deadlock. Tables are tried in registration order, so when two
  // tables define the same name the earlier one wins. f must return a pointer, with null meaning
  // "not here".
  if (!instance) instance = ProgramModule();
  std::lock_guard<std::mutex> lk(R().mu);
  auto it = R().tables.find(instance);
  if (it == R().tables.end()) return nullptr;
  for (const ResourceTable* t : it->second) {
    if (auto r = f(*t)) return r;
  }
  return nullptr;
}

const ResourceTable* TableOf(HINSTANCE instance) {
  return Search(instance, [](const ResourceTable& t) { return &t; });
}

const DialogResource* FindDialogResource(HINSTANCE instance, LPCSTR name) {
  return Search(instance, [&](const ResourceTable& t) -> const DialogResource* {
    for (const auto& d : t.dialogs) {
      if (d.name.Matches(name)) return &d;
    }
    return nullptr;
  });
}

const MenuResource* FindMenuResource(HINSTANCE instance, LPCSTR name) {
  return Search(instance, [&](const ResourceTable& t) -> const MenuResource* {
    for (const auto& m : t.menus) {
      if (m.name.Matches(name)) return &m;
    }
    return nullptr;
  });
}

const ImageResource* FindImage(HINSTANCE instance, LPCSTR name, ImageResource::Kind kind) {
  return Search(instance, [&](const ResourceTable& t) -> const ImageResource* {
    for (const auto& i : t.images) {
      if (i.kind == kind && i.name.Matches(name)) return &i;
    }
    return nullptr;
  });
}

static const StringResource* FindString(HINSTANCE instance, UINT id) {
  return Search(instance, [&](const ResourceTable& t) -> const StringResource* {
    for (const auto& s : t.strings) {
      if (s.id == id) return &s;
    }
    return nullptr;
  });
}

// The system's own icons and cursors: small pictures made here.
static Image StockImage(UINT type, WORD id, int cx, int cy) {
  Image im;
  im.width = cx > 0 ? cx : 32;
  im.height = cy > 0 ? cy : 32;
  im.icon = type != IMAGE_BITMAP;
  uint32_t color = 0xFF2060C0;
  if (id == 32513) color = 0xFFC02020;
  if (id == 32515) color = 0xFFE0B000;
  im.argb.assign(static_cast<size_t>(im.width * im.height), 0);
  for (int y = 0; y < im.height; ++y) {
    for (int x = 0; x < im.width; ++x) {
      int dx = 2 * x - im.width + 1, dy = 2 * y - im.height + 1;
      if (dx * dx + dy * dy <= im.width * im.height) im.argb[static_cast<size_t>(y * im.width + x)] = color;
    }
  }
  return im;
}

}  // namespace ryx::user::win

using namespace ryx::user::win;

// A null name returns the program module. Any other name is compared by stem: lower-cased,
// directory stripped, a leading "lib" dropped and everything from the first dot cut. Both
// "Foo.dll" and "/usr/lib/libfoo.so.1" become "foo".
HMODULE GetModuleHandleA(LPCSTR name) {
  if (!name) return ProgramModule();
  // A module named as Windows would ("DaduPlugin.dll") or as its file is called here ("libDaduPlugin.so").
  std::string want = name;
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto stem = [](std::string s) {
    if (auto slash = s.find_last_of('/'); slash != std::string::npos) s = s.substr(slash + 1);
    if (s.rfind("lib", 0) == 0) s = s.substr(3);
    if (auto dot = s.find('.'); dot != std::string::npos) s = s.substr(0, dot);
    return s;
  };
  struct Search {
    std::string stem;
    HMODULE found = nullptr;
  } search{stem(want)};
  // dl_iterate_phdr takes a plain function pointer, so the callback cannot capture and repeats the
  // stem steps on each object name, receiving the target through the data pointer. Objects with an
  // empty name are skipped, which includes the main program, so it is reachable only through a
  // null name. Returning 1 stops the walk at the first match.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (!info->dlpi_name || !*info->dlpi_name) return 0;
        std::string n = info->dlpi_name;
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto slash = n.find_last_of('/'); slash != std::string::npos) n = n.substr(slash + 1);
        if (n.rfind("lib", 0) == 0) n = n.substr(3);
        if (auto dot = n.find('.'); dot != std::string::npos) n = n.substr(0, dot);
        if (n == s->stem) {
          s->found = reinterpret_cast<HMODULE>(info->dlpi_addr);
          return 1;
        }
        return 0;
      },
      &search);
  if (!search.found) SetLastError(ERROR_FILE_NOT_FOUND);
  return search.found;
}

// When the string is missing, the buffer is emptied if it has room, the error is set and 0 is
// returned.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int max_count) {
  const StringResource* s = FindString(instance, id);
  if (!s) {
    if (buffer && max_count > 0) buffer[0] = '\0';
    return SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND), 0;
  }
  if (!buffer) return 0;
  // With max_count 0, the buffer must hold a const char*. It receives a pointer into the
  // registered table, which stays valid only while that table is registered. The length returned
  // excludes the terminator.
  if (max_count == 0) {
    // The caller gets a pointer to the text itself.
    *reinterpret_cast<const char**>(buffer) = s->text.c_str();
    return static_cast<int>(s->text.size());
  }
  // Text is truncated to max_count - 1 characters and always terminated. For "Hello" with
  // max_count 4, the buffer gets "Hel" and the call returns 3.
  size_t n = std::min(s->text.size(), static_cast<size_t>(max_count - 1));
  std::memcpy(buffer, s->text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int cx, int cy, UINT flags) {
  if (!name) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  // LR_DEFAULTSIZE replaces only zero dimensions, and only for icons and cursors; bitmaps keep
  // whatever size they have.
  if ((flags & LR_DEFAULTSIZE) && type != IMAGE_BITMAP) {
    if (cx == 0) cx = GetSystemMetrics(SM_CXICON);
    if (cy == 0) cy = GetSystemMetrics(SM_CYICON);
  }
  Image im;
  if (flags & LR_LOADFROMFILE) {
    std::ifstream f(name, std::ios::binary);
    if (!f) return SetLastError(ERROR_FILE_NOT_FOUND), nullptr;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!DecodeImage(bytes, &im)) return SetLastError(ERROR_INVALID_DATA), nullptr;
  } else if (!instance && IS_INTRESOURCE(name)) {
    im = StockImage(type, LOWORD(reinterpret_cast<uintptr_t>(name)), cx, cy);
  } else {
    // Any type other than IMAGE_BITMAP or IMAGE_CURSOR is looked up as an icon.
    auto kind = type == IMAGE_BITMAP ? ryx::user::ImageResource::kBitmap
                                     : (type == IMAGE_CURSOR ? ryx::user::ImageResource::kCursor
                                                             : ryx::user::ImageResource::kIcon);
    const ryx::user::ImageResource* res = FindImage(instance, name, kind);
    if (!res) return SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND), nullptr;
    // A resource carries either encoded file bytes or raw ARGB pixels; raw pixels are accepted
    // only when there are exactly width times height of them.
    if (!res->file.empty()) {
      if (!DecodeImage(res->file, &im)) return SetLastError(ERROR_INVALID_DATA), nullptr;
    } else {
      if (res->width <= 0 || res->height <= 0 ||
          res->argb.size() != static_cast<size_t>(res->width) * static_cast<size_t>(res->height)) {
        return SetLastError(ERROR_INVALID_DATA), nullptr;
      }
      im.width = res->width;
      im.height = res->height;
      im.argb = res->argb;
    }
  }
  im.icon = type != IMAGE_BITMAP;
  // Only icons and cursors are scaled. A dimension left at zero keeps the image's own, so cx = 16
  // with cy = 0 on a 32x32 icon gives 16x32. LoadBitmapA passes zero sizes and no flags, so
  // bitmaps come back at their stored size.
  if (type != IMAGE_BITMAP && (cx > 0 || cy > 0)) ScaleImage(&im, cx > 0 ? cx : im.width, cy > 0 ? cy : im.height);
  return NewImage(std::move(im));
}

HICON LoadIconA(HINSTANCE instance, LPCSTR name) {
  return static_cast<HICON>(LoadImageA(instance, name, IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
}

HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name) {
  return static_cast<HCURSOR>(LoadImageA(instance, name, IMAGE_CURSOR, 0, 0, LR_DEFAULTSIZE));
}

HBITMAP LoadBitmapA(HINSTANCE instance, LPCSTR name) {
  return static_cast<HBITMAP>(LoadImageA(instance, name, IMAGE_BITMAP, 0, 0, 0));
}

BOOL DestroyIcon(HICON icon) { return DeleteObject(icon); }
