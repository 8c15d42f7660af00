// A module's resources: the dialog templates, menus, string table, icons and bitmaps that a program or a
// plug-in library carries, looked up through its HINSTANCE as LoadStringA, LoadMenuA, DialogBoxParamA and
// LoadImageA do on Windows.
//
// A module states its table once, as a static object:
//
//   const ryx::user::ResourceTable kResources = {
//       .dialogs = {{.name = 131, .style = DS_SETFONT | WS_CHILD, .cx = 250, .cy = 150, .font = "MS Shell Dlg",
//                    .items = {LText("Video Format", IDC_STATIC, 7, 7, 60, 8),
//                              ComboBox(1014, 70, 5, 100, 80, CBS_DROPDOWNLIST | WS_VSCROLL)}}},
//       .strings = {{16000, "About text"}}};
//   const ryx::user::ModuleResources kRegistered(kResources);  // kRegistered.Instance() is the HINSTANCE
//
// A module is the executable or the shared library that holds the table: its HINSTANCE is the module's load
// address, the same value GetModuleHandleA(NULL) gives for the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ryx/winuser.h"

namespace ryx::user {

// A resource name: a number (as MAKEINTRESOURCE gives) or a text (matched without regard to case).
struct ResName {
  ResName(int id) : id(static_cast<WORD>(id)) {}  // NOLINT: templates name resources by number
  ResName(const char* text) : text(text) {}       // NOLINT
  bool Matches(LPCSTR name) const;

  std::optional<WORD> id;
  std::string text;
};

// One control of a dialog template. WS_CHILD is always added and WS_VISIBLE unless `hidden`, as the resource
// compiler does; the helpers below add the styles its statements add (WS_TABSTOP for push buttons and so on).
struct DialogItem {
  std::string cls;  // "BUTTON", "EDIT", "STATIC", "COMBOBOX", TRACKBAR_CLASSA, WC_TABCONTROLA or a registered class
  std::string text;  // for SS_ICON and SS_BITMAP statics: the image's name ("#119" for a number)
  int id = IDC_STATIC;
  short x = 0, y = 0, cx = 0, cy = 0;
  DWORD style = 0;
  DWORD exstyle = 0;
  bool hidden = false;
};

struct DialogResource {
  ResName name = 0;
  DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
  DWORD exstyle = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  std::string caption;
  std::string cls;  // a registered window class for the dialog, empty for the dialog class
  WORD font_size = 8;
  std::string font = "MS Shell Dlg";
  std::vector<DialogItem> items;
};

struct MenuItem {
  std::string text;  // empty with MF_SEPARATOR
  UINT id = 0;
  UINT flags = 0;  // MF_SEPARATOR, MF_GRAYED, MF_CHECKED, MF_DEFAULT
  std::vector<MenuItem> popup;  // a sub-menu when not empty
};

struct MenuResource {
  ResName name = 0;
  std::vector<MenuItem> items;
};

struct StringResource {
  UINT id;
  std::string text;
};

// An icon, cursor or bitmap: the bytes of a BMP, PNG or ICO file, or pixels made by the program.
struct ImageResource {
  enum Kind { kIcon, kBitmap, kCursor };
  ResName name = 0;
  Kind kind = kIcon;
  std::vector<uint8_t> file;
  int width = 0, height = 0;
  std::vector<uint32_t> argb;  // width x height pixels, top row first, when `file` is empty
};

struct ResourceTable {
  std::vector<DialogResource> dialogs;
  std::vector<MenuResource> menus;
  std::vector<StringResource> strings;
  std::vector<ImageResource> images;
};

// Makes `table` the resources of the module that contains `anchor` (any address inside it). The table must
// stay alive until it is unregistered. Returns the module's HINSTANCE.
HINSTANCE RegisterModuleResources(const ResourceTable* table, const void* anchor);
void UnregisterModuleResources(HINSTANCE instance, const ResourceTable* table);
// The HINSTANCE of the module that contains an address.
HINSTANCE ModuleOf(const void* address);

// Registers a table for the life of a static object of the module.
class ModuleResources {
 public:
  explicit ModuleResources(const ResourceTable& table)
      : table_(&table), instance_(RegisterModuleResources(&table, &table)) {}
  ~ModuleResources() { UnregisterModuleResources(instance_, table_); }
  ModuleResources(const ModuleResources&) = delete;
  ModuleResources& operator=(const ModuleResources&) = delete;
  HINSTANCE Instance() const { return instance_; }

 private:
  const ResourceTable* table_;
  HINSTANCE instance_;
};

// The resource compiler's statements.
DialogItem PushButton(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style = 0);
DialogItem DefPushButton(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style = 0);
DialogItem CheckBox(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style = 0);
DialogItem AutoCheckBox(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style = 0);
DialogItem RadioButton(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style = 0);
DialogItem AutoRadioButton(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style = 0);
DialogItem GroupBox(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style = 0);
DialogItem LText(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style = 0);
DialogItem CText(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style = 0);
DialogItem RText(const std::string& text, int id, short x, short y, short cx, short cy, DWORD style = 0);
DialogItem EditText(int id, short x, short y, short cx, short cy, DWORD style = 0);
DialogItem ComboBox(int id, short x, short y, short cx, short cy, DWORD style = CBS_DROPDOWNLIST);
DialogItem Icon(const std::string& image, int id, short x, short y);
DialogItem Control(const std::string& text, int id, const std::string& cls, DWORD style, short x, short y, short cx,
                   short cy, DWORD exstyle = 0);

}  // namespace ryx::user
