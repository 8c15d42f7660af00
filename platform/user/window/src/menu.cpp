// Menus: made by calls or from a module's menu resources, and shown as popup menus (answered by the test
// script when one is set, else by a real Qt menu).
#include <algorithm>
#include <cstring>

#include "internal.h"

namespace ryx::user::win {
namespace {

// Menus live in a process-wide table from handle value to shared MenuData, and g_mu guards only
// the lookups, inserts and erases on that table. NewMenu makes entries, and Build turns a
// resource's nested item lists into a tree of menus. Locate resolves the (item, flags) pairs that
// the query and change calls take. TrackPopupMenu gets a choice from the script or from the
// renderer, then keeps it only if the menu holds that command and it is enabled.
std::mutex g_mu;
// Allocated on the heap and never deleted, so lookups still work while other static objects are
// being destroyed.
std::map<uintptr_t, std::shared_ptr<MenuData>>* g_menus = new std::map<uintptr_t, std::shared_ptr<MenuData>>();
// Handles count up by 4 from 0x30000 (0x30000, 0x30004, ...) and are never handed out again, even
// after DestroyMenu.
uintptr_t g_next = 0x30000;

HMENU NewMenu(bool popup) {
  auto m = std::make_shared<MenuData>();
  m->popup = popup;
  std::lock_guard<std::mutex> lk(g_mu);
  uintptr_t h = g_next;
  g_next += 4;
  (*g_menus)[h] = m;
  return reinterpret_cast<HMENU>(h);
}

// Each non-empty nested list becomes its own popup menu, and its item gets MF_POPUP. The caller's
// `popup` flag applies only to the top menu, so LoadMenuA's menu bar is not a popup but its
// sub-menus are.
HMENU Build(const std::vector<ryx::user::MenuItem>& items, bool popup) {
  HMENU menu = NewMenu(popup);
  auto data = GetMenuData(menu);
  for (const auto& it : items) {
    MenuData::Item item;
    item.text = it.text;
    item.flags = it.flags;
    item.id = it.id;
    if (!it.popup.empty()) {
      item.popup = Build(it.popup, true);
      item.flags |= MF_POPUP;
    }
    data->items.push_back(item);
  }
  return menu;
}

// The item an (item, flags) pair names: by position, or by command searched through the sub-menus.
MenuData::Item* Locate(HMENU menu, UINT item, UINT flags) {
  auto m = GetMenuData(menu);
  if (!m) return nullptr;
  // `item` is unsigned, so a negative position wraps to a huge value and yields null.
  if (flags & MF_BYPOSITION) return item < m->items.size() ? &m->items[item] : nullptr;
  for (auto& it : m->items) {
    // Popup items and separators never match by command. The search is depth-first in item order:
    // for [A id 5, Sub{B id 7}, C id 7], Locate(7) returns B.
    if (!(it.flags & MF_POPUP) && !(it.flags & MF_SEPARATOR) && it.id == item) return &it;
    if (it.popup) {
      if (auto* inner = Locate(it.popup, item, flags)) return inner;
    }
  }
  return nullptr;
}

// Always false, so callers that must return something else write `return Fail(e), value` with the
// comma operator.
bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

}  // namespace

// Returns a shared_ptr, so the data stays alive for the caller even if DestroyMenu erases the
// entry meanwhile.
std::shared_ptr<MenuData> GetMenuData(HMENU menu) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_menus->find(reinterpret_cast<uintptr_t>(menu));
  return it == g_menus->end() ? nullptr : it->second;
}

}  // namespace ryx::user::win

using namespace ryx::user::win;

HMENU CreateMenu() { return NewMenu(false); }
HMENU CreatePopupMenu() { return NewMenu(true); }
BOOL IsMenu(HMENU menu) { return GetMenuData(menu) ? TRUE : FALSE; }

BOOL DestroyMenu(HMENU menu) {
  auto m = GetMenuData(menu);
  if (!m) return Fail(ERROR_INVALID_MENU_HANDLE);
  for (auto& it : m->items) {
    // Sub-menus are destroyed first, so their handles stop being menus along with this one.
    if (it.popup) DestroyMenu(it.popup);
  }
  std::lock_guard<std::mutex> lk(g_mu);
  g_menus->erase(reinterpret_cast<uintptr_t>(menu));
  return TRUE;
}

HMENU LoadMenuA(HINSTANCE instance, LPCSTR name) {
  const ryx::user::MenuResource* res = FindMenuResource(instance, name);
  if (!res) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND), nullptr;
  return Build(res->items, false);
}

BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR id_or_popup, LPCSTR text) {
  auto m = GetMenuData(menu);
  if (!m) return Fail(ERROR_INVALID_MENU_HANDLE);
  MenuData::Item item;
  item.flags = flags & ~MF_BYPOSITION;
  if (!(flags & MF_SEPARATOR) && text) item.text = text;
  if (flags & MF_POPUP) {
    item.popup = reinterpret_cast<HMENU>(id_or_popup);
  } else {
    item.id = static_cast<UINT>(id_or_popup);
  }
  size_t at = m->items.size();
  // -1 means append; that is how AppendMenuA calls it.
  if (position != static_cast<UINT>(-1)) {
    if (flags & MF_BYPOSITION) {
      // A position past the end appends.
      at = std::min<size_t>(position, m->items.size());
    } else {
      for (size_t i = 0; i < m->items.size(); ++i) {
        // No break, so the last item with that id wins and the new item goes before it: ids
        // [3,5,3] with position 3 insert at index 2. If no id matches, the item is appended.
        if (m->items[i].id == position) at = i;
      }
    }
  }
  m->items.insert(m->items.begin() + static_cast<ptrdiff_t>(at), item);
  return TRUE;
}

BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR id_or_popup, LPCSTR text) {
  return InsertMenuA(menu, static_cast<UINT>(-1), flags | MF_BYPOSITION, id_or_popup, text);
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
  auto m = GetMenuData(menu);
  if (!m) return Fail(ERROR_INVALID_MENU_HANDLE);
  for (size_t i = 0; i < m->items.size(); ++i) {
    // Only the first match on this level is removed; unlike Locate, sub-menus are not searched.
    bool hit = (flags & MF_BYPOSITION) ? i == position : m->items[i].id == position;
    if (!hit) continue;
    if (m->items[i].popup) DestroyMenu(m->items[i].popup);
    m->items.erase(m->items.begin() + static_cast<ptrdiff_t>(i));
    return TRUE;
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

HMENU GetSubMenu(HMENU menu, int position) {
  auto m = GetMenuData(menu);
  if (!m || position < 0 || static_cast<size_t>(position) >= m->items.size()) return nullptr;
  return m->items[static_cast<size_t>(position)].popup;
}

int GetMenuItemCount(HMENU menu) {
  auto m = GetMenuData(menu);
  if (!m) return Fail(ERROR_INVALID_MENU_HANDLE), -1;
  return static_cast<int>(m->items.size());
}

UINT GetMenuItemID(HMENU menu, int position) {
  auto m = GetMenuData(menu);
  if (!m || position < 0 || static_cast<size_t>(position) >= m->items.size()) return static_cast<UINT>(-1);
  const auto& it = m->items[static_cast<size_t>(position)];
  // A popup item reports -1, not its stored id.
  return it.popup ? static_cast<UINT>(-1) : it.id;
}

int GetMenuStringA(HMENU menu, UINT item, LPSTR text, int max_count, UINT flags) {
  MenuData::Item* it = Locate(menu, item, flags);
  if (!it) return 0;
  // With no buffer, returns the full length without the terminator.
  if (!text || max_count <= 0) return static_cast<int>(it->text.size());
  // Truncates to max_count-1 characters: "Open" with max_count 3 gives "Op" and returns 2.
  size_t n = std::min(it->text.size(), static_cast<size_t>(max_count - 1));
  std::memcpy(text, it->text.data(), n);
  text[n] = '\0';
  return static_cast<int>(n);
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  MenuData::Item* it = Locate(menu, item, flags);
  return it ? (it->flags & ~MF_POPUP) : static_cast<UINT>(-1);
}

BOOL EnableMenuItem(HMENU menu, UINT item, UINT flags) {
  MenuData::Item* it = Locate(menu, item, flags);
  // -1 means no such item; otherwise the previous MF_GRAYED/MF_DISABLED bits are returned. Only
  // those two bits of `flags` are stored.
  if (!it) return -1;
  UINT old = it->flags & (MF_GRAYED | MF_DISABLED);
  it->flags = (it->flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
  return static_cast<BOOL>(old);
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags) {
  MenuData::Item* it = Locate(menu, item, flags);
  if (!it) return static_cast<DWORD>(-1);
  DWORD old = it->flags & MF_CHECKED;
  it->flags = (it->flags & ~MF_CHECKED) | (flags & MF_CHECKED);
  return old;
}

BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT by_position) {
  auto m = GetMenuData(menu);
  if (!m) return Fail(ERROR_INVALID_MENU_HANDLE);
  // Every other item on this level loses MF_DEFAULT, so at most one is the default. No match
  // leaves none and still returns TRUE.
  for (size_t i = 0; i < m->items.size(); ++i) {
    bool hit = by_position ? i == item : m->items[i].id == item;
    m->items[i].flags = hit ? (m->items[i].flags | MF_DEFAULT) : (m->items[i].flags & ~MF_DEFAULT);
  }
  return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  auto m = GetMenuData(menu);
  if (!m) return Fail(ERROR_INVALID_MENU_HANDLE);
  if (owner && !IsWindow(owner)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  if (owner && !(flags & TPM_NONOTIFY)) {
    SendMessageA(owner, WM_ENTERMENULOOP, TRUE, 0);
    SendMessageA(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
  }
  // Only top-level items are reported, and popup items carry id 0.
  ryx::user::MenuRecord record{{}, flags, x, y};
  for (const auto& it : m->items) record.items.push_back({it.text, it.popup ? 0u : it.id, it.flags});
  UINT chosen = 0;
  // The script answers first; if neither it nor the renderer gives a value, nothing is chosen.
  if (auto scripted = ryx::user::ScriptMenu(record)) {
    chosen = *scripted;
  } else if (auto shown = render::PopupMenu(menu, x, y)) {
    chosen = *shown;
  }
  // Only a command the menu holds, and is enabled, can be chosen.
  if (chosen) {
    // Locate by command also searches sub-menus, so a command from a sub-menu is accepted.
    MenuData::Item* it = Locate(menu, chosen, MF_BYCOMMAND);
    if (!it || (it->flags & (MF_GRAYED | MF_DISABLED))) chosen = 0;
  }
  // IsWindow is checked again because the owner may have been destroyed while the menu was up.
  if (owner && !(flags & TPM_NONOTIFY) && IsWindow(owner)) SendMessageA(owner, WM_EXITMENULOOP, TRUE, 0);
  // With TPM_RETURNCMD the command (0 for none) is returned and nothing is posted. Otherwise TRUE
  // is returned even when nothing was chosen.
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
  if (chosen && owner) PostMessageA(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(chosen), 0), 0);
  return TRUE;
}
