// The page framework on its own: the dispatch of PageDialogProc, the sheet's records and callback, the
// control wrapper and the file dialog, with the panel's own dialog templates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PanelUiTestSupport.h"
#include "panel/DialogControl.h"
#include "panel/FileDialog.h"
#include "panel/PanelResources.h"
#include "panel/PropertySheet.h"
#include "panel/WinException.h"
#include "panel/WindowLayer.h"
#include "ryx/clock.h"
#include "ryx/imaging/textexception.h"

namespace panel_test {
namespace {

// A page that records what reaches it and answers as told.
class RecordingPage : public PropertyPage {
 public:
  // Records whether the handle passed in already matches the one the page reports, as "init 1" or
  // "init 0".
  void OnInitDialog(HWND page) override { calls.push_back("init " + std::to_string(page == PageWindow())); }
  // Ids 7, 8 and 9 throw three different kinds of failure so the test can see how the dialog
  // procedure treats each; only id 1 counts as handled.
  bool OnCommand(HWND, WORD id, WORD code) override {
    calls.push_back("command " + std::to_string(id) + " " + std::to_string(code));
    if (id == 7) throw CTextException(ImgErr::kCorrupt, "The kit gave up");
    if (id == 8) throw "Waiting for Done bit Timed Out";
    if (id == 9) throw WinException(14, "Out of memory");
    return id == 1;
  }
  bool OnNotify(HWND, WPARAM, NMHDR* header) override {
    calls.push_back("notify " + std::to_string(static_cast<int>(header->code)));
    return false;
  }
  // Claims the message only for the client area, so both a true and a false answer can be traced
  // to the caller.
  bool OnSetCursor(HWND, WORD hit, WORD mouse) override {
    calls.push_back("cursor " + std::to_string(hit) + " " + std::to_string(mouse));
    return hit == HTCLIENT;
  }
  // x is the signed value the procedure unpacks from lParam; a negative x reports the message as
  // not handled.
  bool OnMouseMove(int x, int y, WPARAM) override {
    calls.push_back("move " + std::to_string(x) + " " + std::to_string(y));
    return x >= 0;
  }
  // Writes 42 to the result every time but claims the message only for WM_USER + 5, which keeps
  // the written result apart from the returned flag.
  bool OnUserMessage(UINT message, WPARAM, LPARAM, LRESULT* result) override {
    calls.push_back("user " + std::to_string(message));
    *result = 42;
    return message == WM_USER + 5;
  }
  std::vector<std::string> calls;
};

class PropertyPageTest : public PanelUiTest {
 protected:
  // Pages are child dialogs: they need a window to sit in.
  static HWND Parent() {
    // The static initializer builds this once per process, and every test in the fixture shares
    // it, so the class is registered and the window created only once.
    static HWND parent = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = DefWindowProcA;
      wc.hInstance = GetModuleHandleA(nullptr);
      wc.lpszClassName = "PageParent";
      RegisterClassExA(&wc);
      return CreateWindowExA(0, "PageParent", "page parent", WS_OVERLAPPEDWINDOW, 0, 0, 600, 500, nullptr, nullptr,
                             GetModuleHandleA(nullptr), nullptr);
    }();
    return parent;
  }
  // Each test gets a fresh virtual clock with its pump running; TearDown stops the pump before the
  // base fixture tears down, the reverse of this order.
  void SetUp() override {
    PanelUiTest::SetUp();
    ryx::Clock::InstallNew(ryx::ClockMode::kVirtual);
    ryx::Clock::Get().StartPump();
  }
  void TearDown() override {
    ryx::Clock::Get().StopPump();
    PanelUiTest::TearDown();
  }
};

TEST_F(PropertyPageTest, TheDialogProcedureCallsThePageOnlyWhileItsDialogLives) {
  RecordingPage page;
  // Before WM_INITDIALOG: no page behind the window, answered without it.
  HWND stranger = CreateDialogParamA(PanelModule(), MAKEINTRESOURCEA(CapturePage::kTemplate), Parent(),
                                     [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
  ASSERT_NE(stranger, nullptr);
  // This dialog was made with another procedure and never passed a page record, so PageDialogProc
  // finds no page and answers 0 even for messages a page would handle.
  EXPECT_EQ(PageDialogProc(stranger, WM_USER + 5, 0, 0), 0);
  EXPECT_EQ(PageDialogProc(stranger, WM_COMMAND, 1, 0), 0);
  DestroyWindow(stranger);

  // FillPageRecord stores the page pointer in the record; passing the record as the creation
  // parameter lets WM_INITDIALOG bind the page to the new window before OnInitDialog runs.
  PROPSHEETPAGEA record;
  FillPageRecord(record, "Capture", CapturePage::kTemplate, &page);
  HWND dialog = CreateDialogParamA(PanelModule(), MAKEINTRESOURCEA(CapturePage::kTemplate), Parent(), PageDialogProc,
                                   reinterpret_cast<LPARAM>(&record));
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(page.PageWindow(), dialog);
  EXPECT_TRUE(page.HasWindow());
  ASSERT_FALSE(page.calls.empty());
  EXPECT_EQ(page.calls[0], "init 1");  // then the focus notice of the first control
  page.calls.clear();

  // The return value follows the page's answer: id 1 gives true, so 1, while id 2 gives 0;
  // CBN_SELENDOK arrives as code 9, hence "command 2 9".
  EXPECT_EQ(PageDialogProc(dialog, WM_COMMAND, MAKEWPARAM(1, 0), 0), 1);
  EXPECT_EQ(PageDialogProc(dialog, WM_COMMAND, MAKEWPARAM(2, CBN_SELENDOK), 0), 0);  // not handled: 0
  // PSN_SETACTIVE is -200 as an int, which is what the notify entry shows.
  NMHDR header{dialog, 0, PSN_SETACTIVE};
  EXPECT_EQ(PageDialogProc(dialog, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&header)), 0);
  // The low word of lParam is the hit test and the high word the mouse message: HTCLIENT is 1 and
  // WM_MOUSEMOVE is 512, giving "cursor 1 512" and a handled 1.
  EXPECT_EQ(PageDialogProc(dialog, WM_SETCURSOR, 0, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)), 1);
  // 0xFFFB in the low word reaches the page as -5, so the coordinate is sign-extended; the page
  // then declines because x is negative.
  EXPECT_EQ(PageDialogProc(dialog, WM_MOUSEMOVE, 0, MAKELPARAM(static_cast<WORD>(-5), 7)), 0);
  // 42 comes back only when the page claims the message; for WM_USER + 6 the same written result
  // is dropped and 0 returned. The two messages are recorded as 1029 and 1030.
  EXPECT_EQ(PageDialogProc(dialog, WM_USER + 5, 0, 0), 42);
  EXPECT_EQ(PageDialogProc(dialog, WM_USER + 6, 0, 0), 0);
  EXPECT_EQ(PageDialogProc(dialog, WM_TIMER, 20, 0), 0);  // the base does nothing
  EXPECT_EQ(page.calls, (std::vector<std::string>{"command 1 0", "command 2 9", "notify -200", "cursor 1 512",
                                                  "move -5 7", "user 1029", "user 1030"}));

  // A failure inside a page is shown and survived; WinException goes on to the entry point.
  EXPECT_EQ(PageDialogProc(dialog, WM_COMMAND, 7, 0), 0);
  // A page's CTextException and a thrown C string are both caught, shown in a message box and
  // answered with 0, so the dialog keeps running.
  EXPECT_EQ(PageDialogProc(dialog, WM_COMMAND, 8, 0), 0);
  auto boxes = ryx::user::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  // Both boxes carry this caption; the text is the exception's message or the thrown string
  // itself.
  EXPECT_EQ(boxes[0].caption, "Oops");
  EXPECT_EQ(boxes[0].text, "The kit gave up");
  EXPECT_EQ(boxes[1].text, "Waiting for Done bit Timed Out");
  // Of the three failures, only WinException passes through PageDialogProc to its caller.
  EXPECT_THROW(PageDialogProc(dialog, WM_COMMAND, 9, 0), WinException);

  DestroyWindow(dialog);
  // Destroying the window unbinds the page.
  EXPECT_FALSE(page.HasWindow());
  EXPECT_EQ(page.PageWindow(), dialog);  // the last handle is kept
  page.calls.clear();
  // Even with the old handle the procedure no longer reaches the page, so a late message is
  // answered with 0 and not recorded.
  EXPECT_EQ(PageDialogProc(dialog, WM_USER + 5, 0, 0), 0);
  EXPECT_TRUE(page.calls.empty());
}

TEST_F(PropertyPageTest, TheSheetCarriesItsRecordsCaptionAndCallback) {
  RecordingPage a, b;
  const char* caption = "Pemu HD Control Panel Property Sheet";
  // Room for 2 page records, starting at page 1.
  CPropertySheet sheet(PanelModule(), nullptr, caption, 2, 1);
  const PROPSHEETHEADERA& h = sheet.GetHeader();
  // The header flags are checked as one raw value; the caption field holds the caller's own
  // pointer.
  EXPECT_EQ(h.dwFlags, 0x10Cu);
  EXPECT_EQ(h.pszCaption, caption);
  EXPECT_EQ(h.pszIcon, nullptr);
  EXPECT_EQ(h.nPages, 2u);
  EXPECT_EQ(h.nStartPage, 1u);
  // The sheet's callback is SheetCallback, which the test calls directly further down.
  EXPECT_EQ(h.pfnCallback, &SheetCallback);
  PROPSHEETPAGEA record;
  FillPageRecord(record, "Video Settings", VideoSettingsPage::kTemplate, &a);
  // FillPageRecord sets only PSP_USETITLE and leaves hInstance empty; AddPage fills in the module,
  // the dialog procedure and the page pointer.
  EXPECT_EQ(record.dwFlags, static_cast<DWORD>(PSP_USETITLE));
  EXPECT_EQ(record.hInstance, nullptr);
  sheet.AddPage(record, 0);
  EXPECT_EQ(h.ppsp[0].hInstance, PanelModule());
  EXPECT_EQ(h.ppsp[0].pfnDlgProc, &PageDialogProc);
  EXPECT_EQ(h.ppsp[0].lParam, reinterpret_cast<LPARAM>(&a));
  // A slot left empty: the sheet is not shown.
  EXPECT_EQ(sheet.Run(), -1);
  EXPECT_EQ(a.PageWindow(), nullptr);

  DLGTEMPLATE tmpl{WS_POPUP | WS_CAPTION, 0, 0, 0, 0, 0, 0};
  // Before creation the callback adds WS_SYSMENU to the sheet template's style and keeps the bits
  // already there.
  SheetCallback(nullptr, PSCB_PRECREATE, reinterpret_cast<LPARAM>(&tmpl));
  EXPECT_EQ(tmpl.style, static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU));
  // Another callback message leaves the template alone, so the style stays as the first call left
  // it.
  SheetCallback(nullptr, PSCB_INITIALIZED, reinterpret_cast<LPARAM>(&tmpl));
  EXPECT_EQ(tmpl.style, static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU));

  // Both pages filled: the sheet runs at its start page and closes with Cancel.
  FillPageRecord(record, "Windows Media", WindowsMediaPage::kTemplate, &b);
  sheet.AddPage(record, 1);
  // Index 5 lies past the capacity of 2, so this call changes neither slot.
  sheet.AddPage(record, 5);  // outside the capacity: ignored
  // The step runs while Run is showing the sheet: only the start page, b, has a window yet, and
  // clicking Cancel ends the sheet.
  PlaySteps({[&] {
    HWND s = FindWindowA(nullptr, caption);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(b.HasWindow());
    EXPECT_FALSE(a.HasWindow());
    ryx::user::ClickWindow(GetDlgItem(s, IDCANCEL));
  }});
  // Cancel makes Run return 0; afterwards b keeps its last handle but no longer has a window.
  EXPECT_EQ(sheet.Run(), 0);
  EXPECT_NE(b.PageWindow(), nullptr);
  EXPECT_FALSE(b.HasWindow());
}

TEST_F(PropertyPageTest, ControlsGiveTheirTextAndTakeTabs) {
  RecordingPage page;
  PROPSHEETPAGEA record;
  FillPageRecord(record, "Windows Media", WindowsMediaPage::kTemplate, &page);
  // The page is created through PageDialogProc, so the controls below sit in a live page.
  HWND dialog = CreateDialogParamA(PanelModule(), MAKEINTRESOURCEA(WindowsMediaPage::kTemplate), Parent(),
                                   PageDialogProc, reinterpret_cast<LPARAM>(&record));
  ASSERT_NE(dialog, nullptr);
  DialogControl text, button, tabs, none;
  // Bind looks the id up in the dialog; for an id the template lacks, such as 4242, it returns
  // false and the handle stays null.
  ASSERT_TRUE(text.Bind(dialog, WindowsMediaPage::kVideoDelayText));
  ASSERT_TRUE(button.Bind(dialog, WindowsMediaPage::kRestoreDefaults));
  ASSERT_TRUE(tabs.Bind(dialog, WindowsMediaPage::kTabs));
  EXPECT_FALSE(none.Bind(dialog, 4242));
  EXPECT_EQ(none.GetHandle(), nullptr);
  // The text control starts empty, and the button gives its caption from the template.
  EXPECT_EQ(text.GetText(), "");
  EXPECT_EQ(button.GetText(), "Restore Defaults");
  EXPECT_EQ(button.GetId(), WindowsMediaPage::kRestoreDefaults);
  // Send passes the message straight to the control, so text set this way is what GetText reads
  // back.
  text.Send(WM_SETTEXT, 0, reinterpret_cast<LPARAM>("48 ms"));
  EXPECT_EQ(text.GetText(), "48 ms");
  // InsertTab returns the index the tab took, here 0 and then 1, and the control then counts 2
  // items.
  EXPECT_EQ(tabs.InsertTab("Board 0", 0), 0);
  EXPECT_EQ(tabs.InsertTab("Board 1", 1), 1);
  EXPECT_EQ(tabs.Send(TCM_GETITEMCOUNT), 2);
  DestroyWindow(dialog);
}

TEST_F(PropertyPageTest, TheFileDialogGivesTheChosenPathOrTheReasonItGaveNone) {
  // MakeFilter takes description and pattern pairs; the recorded filter below lists them in order,
  // each part set off by |.
  const std::string filter =
      CFileDialog::MakeFilter({{"(BMP,JPG,TIF,TGA,YUV)", "*.bmp;*.jpg;*.tif;*.tga;*.yuv"}, {"JPG", "*.jpg"}});
  CFileDialog open(CFileDialog::kOpen, "bmp", "", OFN_HIDEREADONLY, filter);
  // The name buffer holds 260 characters, the first filter pair is selected, and the flags are
  // exactly those passed in.
  EXPECT_EQ(open.GetRecord().nMaxFile, 260u);
  EXPECT_EQ(open.GetRecord().nFilterIndex, 1u);
  EXPECT_EQ(open.GetRecord().Flags, static_cast<DWORD>(OFN_HIDEREADONLY));
  // The queued answer has no extension, so the default "bmp" is added to give shot.bmp.
  ryx::user::QueueFileDialogAnswer(Path("shot"));
  ASSERT_TRUE(open.Choose());
  EXPECT_EQ(std::string(open.GetPath()), Path("shot.bmp"));
  auto shown = ryx::user::TakeFileDialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_FALSE(shown[0].save);
  EXPECT_EQ(shown[0].filter, "(BMP,JPG,TIF,TGA,YUV)|*.bmp;*.jpg;*.tif;*.tga;*.yuv|JPG|*.jpg");

  // Mode 2 shows a save dialog, as the last check proves; the 400-character initial name keeps
  // kMaxPath - 1 characters plus the terminator.
  CFileDialog save(2, nullptr, std::string(400, 'n').c_str(), 0, filter);
  EXPECT_EQ(std::string(save.GetPath()).size(), CFileDialog::kMaxPath - 1);  // the initial name is cut to fit
  // Cancel and failure both make Choose return false; GetError tells them apart, with 0 for cancel
  // and FNERR_BUFFERTOOSMALL when the 304-character answer does not fit the buffer.
  ryx::user::QueueFileDialogCancel();
  EXPECT_FALSE(save.Choose());
  EXPECT_EQ(save.GetError(), 0u);
  ryx::user::QueueFileDialogAnswer(std::string(300, 'a') + ".bmp");
  EXPECT_FALSE(save.Choose());
  EXPECT_EQ(save.GetError(), FNERR_BUFFERTOOSMALL);
  EXPECT_TRUE(ryx::user::TakeFileDialogs().at(0).save);
}

TEST_F(PropertyPageTest, TheWindowLayerWrappersReportFailuresAsWinException) {
  CWindowClass window_class(kMainWindowClassResource, "Pemu HD Control Panel 7", PanelModule(), DefWindowProcA);
  // Resource 3 names neither an icon nor a menu of the panel.
  EXPECT_EQ(window_class.GetRecord().hIcon, nullptr);
  // The background brush is the system color index plus one, the form window classes take.
  EXPECT_EQ(window_class.GetRecord().hbrBackground, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
  // The copy holds its own class-name storage: a different pointer with the same text.
  CWindowClass copy = window_class;
  EXPECT_NE(copy.GetRecord().lpszClassName, window_class.GetRecord().lpszClassName);
  EXPECT_STREQ(copy.GetRecord().lpszClassName, "Pemu HD Control Panel 7");
  // The first registration succeeds; the copy has the same name, so its registration throws with
  // ERROR_CLASS_ALREADY_EXISTS, the fixed message and no detail.
  window_class.Register();
  try {
    copy.Register();
    ADD_FAILURE() << "registered twice";
  } catch (const WinException& e) {
    EXPECT_STREQ(e.GetMessage(), "Internal error: RegisterClassEx failed.");
    EXPECT_EQ(e.GetErrorCode(), ERROR_CLASS_ALREADY_EXISTS);
    EXPECT_EQ(e.GetDetail(), nullptr);
  }

  CWindow window(&window_class, "Pemu HD Control Panel 7");
  window.Create();
  ASSERT_NE(window.GetHandle(), nullptr);
  EXPECT_FALSE(IsWindowVisible(window.GetHandle()));  // y = 0 is the show command: hidden
  CTrayIcon tray(window.GetHandle(), 1);
  // The 70-character tip reaches the tray cut to its first 63 characters, and Delete leaves no
  // icon behind.
  const std::string tip(70, 't');
  ASSERT_TRUE(tray.Add(2024, tip.c_str(), nullptr));
  EXPECT_EQ(ryx::user::TrayIcons().at(0).tip, tip.substr(0, 63));
  ASSERT_TRUE(tray.Delete());
  EXPECT_TRUE(ryx::user::TrayIcons().empty());
  DestroyWindow(window.GetHandle());

  // This class is never registered, so Create throws, carrying a nonzero error code from the
  // system.
  CWindowClass unknown("NoSuchClassRegistered", PanelModule(), DefWindowProcA);
  CWindow orphan(&unknown, "orphan");
  try {
    orphan.Create();
    ADD_FAILURE() << "created a window of an unknown class";
  } catch (const WinException& e) {
    EXPECT_STREQ(e.GetMessage(), "Internal error: Window Creation Failed.");
    EXPECT_NE(e.GetErrorCode(), 0u);
  }

  // The allocation-failure handler speaks to both kinds of handler.
  try {
    // OnOutOfMemory throws one object that is both std::bad_alloc and WinException, so a handler
    // for either type takes it, and both what() and GetMessage give "Out of memory".
    OnOutOfMemory();
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(), "Out of memory");
    const auto* win = dynamic_cast<const WinException*>(&e);
    ASSERT_NE(win, nullptr);
    EXPECT_STREQ(win->GetMessage(), "Out of memory");
  }
}

}  // namespace
}  // namespace panel_test
