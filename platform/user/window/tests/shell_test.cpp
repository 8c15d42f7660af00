// Menus, the tray icon, dropped files, file dialogs, resources and the clipboard viewer chain.
#include <cstring>

#include "fixture.h"
#include "ryx/process.h"

namespace wt {
namespace {

using ryx::user::TakeFileDialogs;
using ryx::user::TakeMenus;

class ShellTest : public WindowTest {};

// The menu resource's first popup has five items with a separator at index 2. Each QueueMenuAnswer
// scripts the command of the next TrackPopupMenu. The checks use id 40006 at index 1, 40012 as an
// answer that is returned, 40020 as one that yields 0, and 40010 for the WM_COMMAND path.
TEST_F(ShellTest, PopupMenuWithReturnCmdGivesTheScriptedChoice) {
  HWND w = MakeWindow("panel");
  HMENU menu = LoadMenuA(Module(), MAKEINTRESOURCEA(kMenu));
  ASSERT_NE(menu, nullptr);
  HMENU popup = GetSubMenu(menu, 0);
  ASSERT_EQ(GetMenuItemCount(popup), 5);
  EXPECT_EQ(GetMenuItemID(popup, 1), 40006u);
  ryx::user::QueueMenuAnswer(40012);
  // With TPM_RETURNCMD the scripted command id is the return value itself, and no WM_COMMAND is
  // posted for it.
  EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD | TPM_RIGHTBUTTON, 30, 40, 0, w, nullptr), 40012);
  // TakeMenus hands back each menu shown since the last take, with its position and items, and
  // empties the record, so only this one call is counted.
  auto shown = TakeMenus();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].x, 30);
  ASSERT_EQ(shown[0].items.size(), 5u);
  EXPECT_EQ(shown[0].items[0].text, "Capture");
  EXPECT_TRUE(shown[0].items[2].flags & MF_SEPARATOR);
  // Nothing chosen; a grayed item cannot be chosen.
  EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 0, 0, 0, w, nullptr), 0);
  ryx::user::QueueMenuAnswer(40020);
  // 40020 is queued, yet the call yields 0, as for no choice at all.
  EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 0, 0, 0, w, nullptr), 0);
  // Without TPM_RETURNCMD the choice arrives as WM_COMMAND.
  ryx::user::QueueMenuAnswer(40010);
  // Without TPM_RETURNCMD the call only reports success (TRUE); the choice is posted, so the queue
  // must be pumped before WM_COMMAND can be seen in the log.
  EXPECT_EQ(TrackPopupMenu(popup, 0, 0, 0, 0, w, nullptr), TRUE);
  Pump();
  ASSERT_FALSE(Logged(WM_COMMAND).empty());
  EXPECT_EQ(LOWORD(Logged(WM_COMMAND).back().wparam), 40010);
  // Destroying the menu bar takes its submenus with it, so the popup handle is no longer a menu.
  EXPECT_TRUE(DestroyMenu(menu));
  EXPECT_FALSE(IsMenu(popup));
}

TEST_F(ShellTest, TrayIconCarriesItsTipAndReportsClicksToItsWindow) {
  HWND w = MakeWindow("Pemu HD Control Panel 1", WS_OVERLAPPEDWINDOW);
  NOTIFYICONDATAA nid{};
  nid.cbSize = 88;
  nid.hWnd = w;
  nid.uID = 1;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = WM_USER + 1000;
  nid.hIcon = static_cast<HICON>(LoadImageA(Module(), MAKEINTRESOURCEA(kIcon), IMAGE_ICON,
                                            GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  ASSERT_NE(nid.hIcon, nullptr);
  // 63 characters plus the terminating zero fill 64 bytes of szTip; the icon must keep all 63.
  std::string tip(63, 'x');
  std::memcpy(nid.szTip, tip.c_str(), 64);
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &nid));
  // A second NIM_ADD for the same window and uID fails, so only one icon is listed.
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &nid));
  auto icons = ryx::user::TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].tip, tip);  // a tip of 63 characters is kept whole
  EXPECT_TRUE(icons[0].has_icon);
  EXPECT_FALSE(icons[0].system_tray);  // offscreen: a stand-in window shows it

  // A right-button click is reported to the window as two callback messages, down then up, while a
  // double click is reported as the single message given; wParam carries uID 1 each time.
  ASSERT_TRUE(ryx::user::ClickTrayIcon(w, 1, WM_RBUTTONDOWN));
  ASSERT_TRUE(ryx::user::ClickTrayIcon(w, 1, WM_LBUTTONDBLCLK));
  Pump();
  std::vector<LPARAM> mouse;
  for (auto& m : Logged(WM_USER + 1000)) {
    EXPECT_EQ(m.wparam, 1u);
    mouse.push_back(m.lparam);
  }
  EXPECT_EQ(mouse, (std::vector<LPARAM>{WM_RBUTTONDOWN, WM_RBUTTONUP, WM_LBUTTONDBLCLK}));

  // A tip with a line break is kept as it is, break included.
  std::strcpy(nid.szTip, "Pemu HD Control Panel\n board 2 of 3");
  nid.uFlags = NIF_TIP;
  ASSERT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &nid));
  EXPECT_EQ(ryx::user::TrayIcons()[0].tip, "Pemu HD Control Panel\n board 2 of 3");
  ASSERT_TRUE(Shell_NotifyIconA(NIM_DELETE, &nid));
  EXPECT_TRUE(ryx::user::TrayIcons().empty());
  // After NIM_DELETE there is no icon to click, so ClickTrayIcon reports failure.
  EXPECT_FALSE(ryx::user::ClickTrayIcon(w, 1, WM_RBUTTONDOWN));
  // A window that goes takes its icons with it.
  nid.uFlags = NIF_MESSAGE;
  // Added with NIF_MESSAGE only, so no icon handle or tip is needed for this check.
  Shell_NotifyIconA(NIM_ADD, &nid);
  DestroyWindow(w);
  EXPECT_TRUE(ryx::user::TrayIcons().empty());
}

TEST_F(ShellTest, FilesDroppedOnAControlReachTheWindowThatAcceptsThem) {
  HWND d = CreateDialogParamA(Module(), MAKEINTRESOURCEA(kDialog), nullptr, RecordingDialogProc, 0);
  ShowWindow(d, SW_SHOW);
  Pump(d);
  HWND edit = GetDlgItem(d, kEdit);
  // Neither the edit control nor its dialog accepts files yet, so the drop is refused.
  EXPECT_FALSE(ryx::user::DropFiles(edit, {"/tmp/a.bit"}, {5, 5}));
  DragAcceptFiles(d, TRUE);
  // After the dialog accepts files, a drop on its edit child goes to the dialog, the nearest
  // window that accepts them.
  ASSERT_TRUE(ryx::user::DropFiles(edit, {"/tmp/clip.bitmap.bmp", "/tmp/second file.yuv"}, {5, 5}));
  Pump(d);
  auto drops = Logged(WM_DROPFILES);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].hwnd, d);
  auto drop = reinterpret_cast<HDROP>(drops[0].wparam);
  // 0xFFFFFFFF asks for the count of files, 2 here; a null buffer with an index asks for that
  // name's length without its zero, 20 for "/tmp/second file.yuv".
  EXPECT_EQ(DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0), 2u);
  EXPECT_EQ(DragQueryFileA(drop, 1, nullptr, 0), 20u);
  char name[260];
  EXPECT_EQ(DragQueryFileA(drop, 0, name, sizeof(name)), 20u);
  EXPECT_STREQ(name, "/tmp/clip.bitmap.bmp");
  char shortbuf[6];
  // A six-byte buffer takes five characters and the zero, so "/tmp/" is copied and 5 is returned,
  // not the full 20.
  EXPECT_EQ(DragQueryFileA(drop, 1, shortbuf, sizeof(shortbuf)), 5u);
  EXPECT_STREQ(shortbuf, "/tmp/");
  POINT pt;
  DragQueryPoint(drop, &pt);
  RECT r;
  GetWindowRect(edit, &r);
  // The edit's screen rectangle is mapped into the dialog's client coordinates, because
  // DragQueryPoint reports the drop point there: the {5, 5} given lies 5 pixels right of and below
  // the edit's top-left corner.
  MapWindowPoints(nullptr, d, reinterpret_cast<POINT*>(&r), 2);
  EXPECT_EQ(pt.x, r.left + 5);
  EXPECT_EQ(pt.y, r.top + 5);
  DragFinish(drop);
  DestroyWindow(d);
}

TEST_F(ShellTest, FileDialogsTakeTheirAnswersFromTheScript) {
  char file[260] = "";
  OPENFILENAMEA ofn{};
  ofn.lStructSize = 76;
  // The filter pairs are separated by zeros and end with a double zero; the record shows each zero
  // as '|'.
  ofn.lpstrFilter = "(BMP,JPG)\0*.bmp;*.jpg\0BMP\0*.bmp\0";
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof(file);
  ofn.Flags = OFN_HIDEREADONLY;
  ofn.lpstrDefExt = "bmp";
  ryx::user::QueueFileDialogAnswer("/tmp/caps/shot");
  ASSERT_TRUE(GetOpenFileNameA(&ofn));
  // The answer has no extension, so lpstrDefExt is appended: "/tmp/caps/shot.bmp".
  EXPECT_STREQ(file, "/tmp/caps/shot.bmp");
  // "/tmp/caps/" is 10 characters, so the name starts at offset 10, and "shot." adds 5, so the
  // extension starts at 15.
  EXPECT_EQ(ofn.nFileOffset, 10);
  EXPECT_EQ(ofn.nFileExtension, 15);
  auto shown = TakeFileDialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_FALSE(shown[0].save);
  EXPECT_EQ(shown[0].filter, "(BMP,JPG)|*.bmp;*.jpg|BMP|*.bmp");
  EXPECT_EQ(shown[0].flags, OFN_HIDEREADONLY);

  // Cancelled: no error; a path that does not fit: the buffer-too-small error.
  ryx::user::QueueFileDialogCancel();
  EXPECT_FALSE(GetSaveFileNameA(&ofn));
  // A cancel makes the call return FALSE with no extended error, which tells it apart from a
  // failure.
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  // 304 characters cannot fit the 260-byte buffer, so the call fails with FNERR_BUFFERTOOSMALL.
  ryx::user::QueueFileDialogAnswer(std::string(300, 'a') + ".bmp");
  EXPECT_FALSE(GetOpenFileNameA(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);
  // With the script on and nothing queued the user cancels.
  EXPECT_FALSE(GetOpenFileNameA(&ofn));
}

TEST_F(ShellTest, ResourcesAreFoundThroughTheirModule) {
  EXPECT_EQ(GetModuleHandleA(nullptr), Module());
  char text[10];
  // The buffer holds 10 bytes, so 9 characters and the zero are copied and 9 is returned.
  EXPECT_EQ(LoadStringA(Module(), kString, text, sizeof(text)), 9);
  EXPECT_STREQ(text, "Pemu HD C");
  const char* whole = nullptr;
  // With a buffer size of 0 the call stores a pointer to the string inside the resource and
  // returns its full length, 21; the string is read with that length, not up to a zero.
  EXPECT_EQ(LoadStringA(Module(), kString, reinterpret_cast<LPSTR>(&whole), 0), 21);
  EXPECT_EQ(std::string(whole, 21), "Pemu HD Control Panel");
  EXPECT_EQ(LoadStringA(Module(), 9999, text, sizeof(text)), 0);
  HICON icon = LoadIconA(Module(), MAKEINTRESOURCEA(kIcon));
  ASSERT_NE(icon, nullptr);
  // kIcon + 1 names no icon, so the load fails and sets ERROR_RESOURCE_NAME_NOT_FOUND.
  EXPECT_EQ(LoadImageA(Module(), MAKEINTRESOURCEA(kIcon + 1), IMAGE_ICON, 16, 16, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  // Another module's table is not this one's.
  EXPECT_EQ(LoadStringA(reinterpret_cast<HINSTANCE>(0x1234000), kString, text, sizeof(text)), 0);
  EXPECT_EQ(GetDeviceCaps(nullptr, BITSPIXEL), 32);
  // The display depth reported by a DISPLAY device context follows this setting; 32 was reported
  // before it.
  ryx::user::SetDisplayBitsPerPixel(16);
  HDC display = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
  EXPECT_EQ(GetDeviceCaps(display, BITSPIXEL), 16);
  DeleteDC(display);
}

TEST_F(ShellTest, WindowsPaintTheirBackgroundThroughWmEraseBkgnd) {
  // As the installer's background does: a bitmap drawn over the client area on WM_ERASEBKGND.
  HWND w = MakeWindow("painted", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  // A 4-by-4 bitmap filled red is later stretched over the whole client area, so any client pixel,
  // the middle one included, must read red.
  HBITMAP bmp = CreateCompatibleBitmap(nullptr, 4, 4);
  HDC mem = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(mem, bmp);
  RECT all{0, 0, 4, 4};
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  FillRect(mem, &all, red);
  // Setting *r to 1 and returning true marks the background as erased by this handler instead of
  // the default procedure.
  g_handler = [&](HWND h, UINT msg, WPARAM wparam, LPARAM, LRESULT* r) {
    if (h != w || msg != WM_ERASEBKGND) return false;
    RECT c;
    GetClientRect(h, &c);
    auto dc = reinterpret_cast<HDC>(wparam);
    SetStretchBltMode(dc, COLORONCOLOR);
    StretchBlt(dc, 0, 0, c.right, c.bottom, mem, 0, 0, 4, 4, SRCCOPY);
    *r = 1;
    return true;
  };
  // TRUE asks for the background to be erased, which is what sends WM_ERASEBKGND when the queue is
  // pumped.
  InvalidateRect(w, nullptr, TRUE);
  Pump();
  HDC dc = GetDC(w);
  RECT c;
  GetClientRect(w, &c);
  EXPECT_EQ(GetPixel(dc, c.right / 2, c.bottom / 2), RGB(255, 0, 0));
  ReleaseDC(w, dc);
  BITMAP info;
  ASSERT_EQ(GetObjectA(bmp, sizeof(info), &info), static_cast<int>(sizeof(info)));
  EXPECT_EQ(info.bmWidth, 4);
  ASSERT_TRUE(ryx::user::GrabWindowPng(w, "window_painted.png"));
  // The old bitmap is selected back before the memory DC and the bitmap are deleted, so the bitmap
  // is not deleted while it is still selected.
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(bmp);
  DeleteObject(red);
}

TEST_F(ShellTest, ABitmapTakesItsPixelsAsRowsOfBlueGreenRedBytes) {
  HDC mem = CreateCompatibleDC(nullptr);
  HBITMAP bmp = CreateCompatibleBitmap(nullptr, 2, 2);
  HGDIOBJ old = SelectObject(mem, bmp);
  // Each pixel takes four bytes, blue, green, red, then one unused, row after row: {0, 0, 255, 0}
  // gives pure red at (0, 0), and 2 by 2 pixels make 16 bytes.
  const uint8_t rows[16] = {0, 0, 255, 0, 0, 255, 0, 0,     // red, green
                            255, 0, 0, 0, 255, 255, 255, 0};  // blue, white
  EXPECT_EQ(SetBitmapBits(bmp, sizeof rows, rows), 16);
  EXPECT_EQ(GetPixel(mem, 0, 0), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(mem, 1, 0), RGB(0, 255, 0));
  EXPECT_EQ(GetPixel(mem, 0, 1), RGB(0, 0, 255));
  EXPECT_EQ(GetPixel(mem, 1, 1), RGB(255, 255, 255));
  // More bytes than the bitmap holds: what fits is taken; a handle that is no bitmap takes nothing.
  uint8_t more[32] = {};
  // 32 zero bytes are offered but only the bitmap's 16 are taken, which turns (1, 1) black.
  EXPECT_EQ(SetBitmapBits(bmp, sizeof more, more), 16);
  EXPECT_EQ(GetPixel(mem, 1, 1), RGB(0, 0, 0));
  EXPECT_EQ(SetBitmapBits(reinterpret_cast<HBITMAP>(mem), sizeof more, more), 0);
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(bmp);
}

TEST_F(ShellTest, ClipboardViewersHearOfChangesAndMendTheChain) {
  HWND first = MakeWindow("first");
  HWND second = MakeWindow("second");
  HWND next_of_second = nullptr;
  // The second viewer forwards to the one it was handed, as a viewer must.
  g_handler = [&](HWND h, UINT msg, WPARAM wparam, LPARAM lparam, LRESULT*) {
    if (h == second && msg == WM_DRAWCLIPBOARD && next_of_second) SendMessageA(next_of_second, msg, wparam, lparam);
    if (h == second && msg == WM_CHANGECBCHAIN && reinterpret_cast<HWND>(wparam) == next_of_second) {
      next_of_second = reinterpret_cast<HWND>(lparam);
    }
    return false;
  };
  // The first viewer finds the chain empty; the second gets the first back as its next link, which
  // it must forward to.
  EXPECT_EQ(SetClipboardViewer(first), nullptr);
  next_of_second = SetClipboardViewer(second);
  EXPECT_EQ(next_of_second, first);
  Log().clear();
  // Another program changes the clipboard (a fresh one: a fork of this process, which runs Qt's threads, could
  // inherit their locks held).
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(ryx::user::CreateProcessArgv({REMOTE_PEER_PATH, "clip", "a.tga"}, nullptr, &pi));
  DWORD code = 999;
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  CloseHandle(pi.hProcess);
  ASSERT_EQ(code, 0u);
  // The change made by another process reaches the chain at the next look at the queue.
  Pump();
  std::vector<HWND> told;
  for (auto& m : Logged(WM_DRAWCLIPBOARD)) told.push_back(m.hwnd);
  // The newest viewer, second, is told first and forwards to first, so the log holds second then
  // first.
  EXPECT_EQ(told, (std::vector<HWND>{second, first}));
  // The first viewer leaving: the head of the chain is asked to mend its link.
  Log().clear();
  // Removing first sends WM_CHANGECBCHAIN to the head, second, with first in wParam and first's
  // next link, null, in lParam; the handler stores that null as its new link.
  ChangeClipboardChain(first, nullptr);
  EXPECT_EQ(Logged(WM_CHANGECBCHAIN).size(), 1u);
  EXPECT_EQ(next_of_second, nullptr);
  ChangeClipboardChain(second, nullptr);
  EXPECT_EQ(GetClipboardViewer(), nullptr);
}

}  // namespace
}  // namespace wt
