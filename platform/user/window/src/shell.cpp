// The shell's part: the notification-area icon, dropped files, the common file dialogs, and the link to the
// clipboard's viewer chain.
#include <algorithm>
#include <cstring>

#include "internal.h"

namespace ryx::user::win {
namespace {

// The tray list is heap-allocated and never freed, and g_tray_mu guards every access to it.
std::mutex g_tray_mu;
std::vector<TrayIcon>* g_tray = new std::vector<TrayIcon>();
// Holds the code CommDlgExtendedError reports for the most recent file dialog call.
std::atomic<DWORD> g_cderr{0};

// Only the fields whose NIF flag is set change. The tip stops at its first NUL or at the end of
// the szTip array, whichever comes first.
void Apply(TrayIcon* icon, const NOTIFYICONDATAA& d) {
  if (d.uFlags & NIF_MESSAGE) icon->callback = d.uCallbackMessage;
  if (d.uFlags & NIF_ICON) icon->icon = d.hIcon;
  if (d.uFlags & NIF_TIP) icon->tip.assign(d.szTip, strnlen(d.szTip, sizeof(d.szTip)));
}

}  // namespace

// Returns a copy, so callers can walk it without holding the lock.
std::vector<TrayIcon> TrayIconList() {
  std::lock_guard<std::mutex> lk(g_tray_mu);
  return *g_tray;
}

bool FindTrayIcon(HWND hwnd, UINT id, TrayIcon* out) {
  std::lock_guard<std::mutex> lk(g_tray_mu);
  for (auto& t : *g_tray) {
    if (t.hwnd == hwnd && t.id == id) {
      if (out) *out = t;
      return true;
    }
  }
  return false;
}

// Ids are collected and the icons erased under the lock. The renderer is told afterwards, and only
// when called on the render thread.
void RemoveTrayIconsOf(HWND hwnd) {
  std::vector<UINT> gone;
  {
    std::lock_guard<std::mutex> lk(g_tray_mu);
    for (auto& t : *g_tray) {
      if (t.hwnd == hwnd) gone.push_back(t.id);
    }
    g_tray->erase(std::remove_if(g_tray->begin(), g_tray->end(), [&](const TrayIcon& t) { return t.hwnd == hwnd; }),
                  g_tray->end());
  }
  if (render::OnThisThread()) {
    for (UINT id : gone) render::TrayUpdate(hwnd, id, false);
  }
}

void InstallClipboardSender() {
  static pid_t installed = 0;
  // Keyed on the process id, so a forked child installs the sender again in its own process.
  if (installed == getpid()) return;
  installed = getpid();
  ryx::clipboard::SetMessageSender(
      [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT { return SendMessageA(h, m, w, l); });
}

void PollClipboard(ThreadQueue&) { ryx::clipboard::PollChanges(); }
bool ClipboardPending(ThreadQueue&) { return ryx::clipboard::ChangePending(); }

// The block is a DROPFILES header followed by NUL-terminated narrow paths and one extra NUL. For
// {"a", "bc"}, it holds sizeof(DROPFILES) + 6 bytes laid out as "a\0bc\0\0". GHND zero-fills the
// block, and the caller frees it with DragFinish.
HDROP MakeDrop(const std::vector<std::string>& paths, POINT pt) {
  size_t size = sizeof(DROPFILES) + 1;
  for (const auto& p : paths) size += p.size() + 1;
  HGLOBAL mem = GlobalAlloc(GHND, size);
  if (!mem) return nullptr;
  auto* base = static_cast<uint8_t*>(GlobalLock(mem));
  DROPFILES head{sizeof(DROPFILES), pt, FALSE, FALSE};
  std::memcpy(base, &head, sizeof(head));
  char* out = reinterpret_cast<char*>(base + sizeof(DROPFILES));
  for (const auto& p : paths) {
    std::memcpy(out, p.c_str(), p.size() + 1);
    out += p.size() + 1;
  }
  *out = '\0';
  GlobalUnlock(mem);
  return static_cast<HDROP>(mem);
}

}  // namespace ryx::user::win

namespace ryx::user {

std::vector<TrayIconInfo> TrayIcons() {
  std::vector<TrayIconInfo> out;
  for (const auto& t : win::TrayIconList()) {
    // Each entry reports the same tray-system value from the renderer.
    out.push_back({t.hwnd, t.id, t.callback, t.tip, t.icon != nullptr, win::render::TraySystem()});
  }
  return out;
}

}  // namespace ryx::user

using namespace ryx::user::win;

BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data) {
  if (!data) return FALSE;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lk(g_tray_mu);
    auto it = std::find_if(g_tray->begin(), g_tray->end(),
                           [&](const TrayIcon& t) { return t.hwnd == data->hWnd && t.id == data->uID; });
    switch (message) {
      case NIM_ADD:
        // An icon is keyed by window and id, so NIM_ADD refuses a pair already present or a window
        // that no longer exists. A new icon starts with no callback, icon or tip, and Apply then
        // fills what the flags allow.
        if (it != g_tray->end() || !IsWindow(data->hWnd)) return FALSE;
        g_tray->push_back({data->hWnd, data->uID, 0, nullptr, {}});
        Apply(&g_tray->back(), *data);
        changed = true;
        break;
      case NIM_MODIFY:
        if (it == g_tray->end()) return FALSE;
        Apply(&*it, *data);
        changed = true;
        break;
      case NIM_DELETE:
        if (it == g_tray->end()) return FALSE;
        g_tray->erase(it);
        changed = true;
        break;
      // Any other message changes nothing and fails.
      default:
        return FALSE;
    }
  }
  // The renderer is told after the lock is released. It is passed false for a deletion, so the
  // icon is hidden.
  if (changed && render::OnThisThread()) render::TrayUpdate(data->hWnd, data->uID, message != NIM_DELETE);
  return TRUE;
}

void DragAcceptFiles(HWND hwnd, BOOL accept) {
  WindowPtr w = Get(hwnd);
  if (!w) return;
  std::lock_guard<std::recursive_mutex> lk(Mu());
  w->exstyle = accept ? (w->exstyle | WS_EX_ACCEPTFILES) : (w->exstyle & ~WS_EX_ACCEPTFILES);
  Touch(*w);
}

UINT DragQueryFileA(HDROP drop, UINT index, LPSTR file, UINT size) {
  auto* base = static_cast<const uint8_t*>(GlobalLock(drop));
  if (!base) return 0;
  SIZE_T total = GlobalSize(drop);
  DROPFILES head;
  std::memcpy(&head, base, sizeof(head));
  std::vector<std::string> names;
  // Names are read from pFiles until an empty string or the end of the block, and each read is
  // bounded by the bytes remaining.
  for (SIZE_T at = head.pFiles; at < total && base[at];) {
    const char* s = reinterpret_cast<const char*>(base + at);
    size_t len = strnlen(s, total - at);
    names.emplace_back(s, len);
    at += len + 1;
  }
  GlobalUnlock(drop);
  // Index 0xFFFFFFFF asks for the number of files. A null buffer asks for a name's length without
  // its terminator.
  if (index == 0xFFFFFFFF) return static_cast<UINT>(names.size());
  if (index >= names.size()) return 0;
  const std::string& n = names[index];
  if (!file) return static_cast<UINT>(n.size());
  if (size == 0) return 0;
  // Copies at most size - 1 characters and terminates them. For "/tmp/x.txt" with size 5, the
  // buffer gets "/tmp" and the call returns 4.
  size_t copy = std::min(n.size(), static_cast<size_t>(size - 1));
  std::memcpy(file, n.data(), copy);
  file[copy] = '\0';
  return static_cast<UINT>(copy);
}

BOOL DragQueryPoint(HDROP drop, LPPOINT point) {
  auto* base = static_cast<const uint8_t*>(GlobalLock(drop));
  if (!base || !point) return FALSE;
  DROPFILES head;
  std::memcpy(&head, base, sizeof(head));
  GlobalUnlock(drop);
  *point = head.pt;
  // Returns FALSE when the drop point lies outside the client area (fNC set). MakeDrop always
  // clears that flag.
  return head.fNC ? FALSE : TRUE;
}

void DragFinish(HDROP drop) { GlobalFree(drop); }

static BOOL FileDialog(LPOPENFILENAMEA ofn, bool save) {
  // A missing structure, a missing file buffer or a zero-length one is reported as an
  // initialisation failure.
  if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) {
    g_cderr = CDERR_INITIALIZATION;
    return FALSE;
  }
  std::vector<std::pair<std::string, std::string>> filters;
  std::string joined;
  if (ofn->lpstrFilter) {
    const char* p = ofn->lpstrFilter;
    // The filter is pairs of NUL-terminated description and pattern strings, ended by an empty
    // string. For "Text\0*.txt\0All\0*.*\0\0", joined becomes "Text|*.txt|All|*.*".
    while (*p) {
      std::string desc = p;
      p += desc.size() + 1;
      std::string pattern = p;
      p += pattern.size() + 1;
      filters.emplace_back(desc, pattern);
      joined += (joined.empty() ? "" : "|") + desc + "|" + pattern;
    }
  }
  std::string initial(ofn->lpstrFile, strnlen(ofn->lpstrFile, ofn->nMaxFile));
  ryx::user::FileDialogRecord record{save,    ofn->lpstrTitle ? ofn->lpstrTitle : "",
                                     joined,  initial,
                                     ofn->lpstrDefExt ? ofn->lpstrDefExt : "", ofn->Flags};
  std::optional<std::string> chosen;
  // A scripted answer, when present, is used instead of showing the renderer's dialog.
  if (auto scripted = ryx::user::ScriptFileDialog(record)) {
    chosen = *scripted;
  } else {
    std::string start = initial;
    // The initial directory is prepended only when the starting name has no '/' of its own.
    if (ofn->lpstrInitialDir && start.find('/') == std::string::npos) {
      start = std::string(ofn->lpstrInitialDir) + "/" + start;
    }
    auto shown = render::FileDialog(save, record.title, filters, static_cast<int>(ofn->nFilterIndex), start,
                                    ofn->Flags);
    if (shown) chosen = *shown;
  }
  g_cderr = 0;
  // A cancelled or empty choice returns FALSE with the error code left at 0.
  if (!chosen || chosen->empty()) return FALSE;
  std::string path = *chosen;
  size_t name_at = path.find_last_of("/\\");
  name_at = name_at == std::string::npos ? 0 : name_at + 1;
  // The dot search starts at the file name, so dots in directories are ignored. "/tmp/a.b/report"
  // with default extension "txt" becomes "/tmp/a.b/report.txt".
  size_t dot = path.find('.', name_at);
  if (dot == std::string::npos && ofn->lpstrDefExt && *ofn->lpstrDefExt) path += std::string(".") + ofn->lpstrDefExt;
  if (path.size() + 1 > ofn->nMaxFile) {
    // The size the buffer would need, in its first two bytes, as the common dialogs report it.
    if (ofn->nMaxFile >= 2) {
      auto need = static_cast<WORD>(std::min<size_t>(path.size() + 1, 0xFFFF));
      std::memcpy(ofn->lpstrFile, &need, sizeof(need));
    }
    g_cderr = FNERR_BUFFERTOOSMALL;
    return FALSE;
  }
  std::memcpy(ofn->lpstrFile, path.c_str(), path.size() + 1);
  ofn->nFileOffset = static_cast<WORD>(name_at);
  size_t ext = path.find_last_of('.');
  // The offset points just past the last dot in the name, or is 0 when there is none. For
  // "/tmp/report.txt", nFileOffset is 5 and nFileExtension is 12.
  ofn->nFileExtension = static_cast<WORD>(ext != std::string::npos && ext >= name_at ? ext + 1 : 0);
  if (ofn->lpstrFileTitle && ofn->nMaxFileTitle > 0) {
    std::string title = path.substr(name_at);
    // The title gets the name part, truncated to nMaxFileTitle - 1 characters and terminated.
    size_t n = std::min(title.size(), static_cast<size_t>(ofn->nMaxFileTitle - 1));
    std::memcpy(ofn->lpstrFileTitle, title.data(), n);
    ofn->lpstrFileTitle[n] = '\0';
  }
  return TRUE;
}

BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn) { return FileDialog(ofn, false); }
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn) { return FileDialog(ofn, true); }
DWORD CommDlgExtendedError() { return g_cderr.load(); }
