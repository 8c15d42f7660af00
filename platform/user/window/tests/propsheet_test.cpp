// Property sheets: pages made on first show, and the sheet's notifications in the order Windows sends them.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fixture.h"

namespace wt {
namespace {

constexpr char kCaption[] = "Pemu HD Control Panel Property Sheet";

struct Event {
  int page;
  std::string what;
  bool operator==(const Event&) const = default;
};

class PropertySheetTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    g_events = &events_;
    for (int i = 0; i < 3; ++i) {
      PROPSHEETPAGEA& p = pages_[i];
      p = PROPSHEETPAGEA{};
      p.dwSize = sizeof(PROPSHEETPAGEA);
      p.dwFlags = PSP_USETITLE;
      p.hInstance = Module();
      p.pszTemplate = MAKEINTRESOURCEA(static_cast<WORD>(kPage1 + i));
      p.pszTitle = kTitles[i];
      p.pfnDlgProc = PageProc;
      p.lParam = i;
    }
    header_ = PROPSHEETHEADERA{};
    header_.dwSize = sizeof(header_);
    header_.dwFlags = PSH_PROPSHEETPAGE | PSH_USECALLBACK;
    header_.hInstance = Module();
    header_.pszCaption = kCaption;
    header_.nPages = 3;
    header_.nStartPage = 1;
    header_.ppsp = pages_;
    header_.pfnCallback = SheetCallback;
  }

  static HWND Sheet() { return FindWindowA(nullptr, kCaption); }
  static HWND SheetTab() { return GetDlgItem(Sheet(), IDD_PROPSHEET_TAB); }

  static INT_PTR PageProc(HWND page, UINT message, WPARAM, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
      int i = static_cast<int>(reinterpret_cast<PROPSHEETPAGEA*>(lparam)->lParam);
      SetWindowLongPtrA(page, GWLP_USERDATA, i);
      g_events->push_back({i, "init"});
      return TRUE;
    }
    int i = static_cast<int>(GetWindowLongPtrA(page, GWLP_USERDATA));
    if (message == WM_DESTROY) g_events->push_back({i, "destroy"});
    if (message != WM_NOTIFY) return FALSE;
    auto* n = reinterpret_cast<PSHNOTIFY*>(lparam);
    EXPECT_EQ(n->hdr.hwndFrom, Sheet());
    switch (n->hdr.code) {
      case PSN_SETACTIVE:
        g_events->push_back({i, "setactive"});
        break;
      case PSN_KILLACTIVE:
        g_events->push_back({i, "killactive"});
        SetWindowLongPtrA(page, DWLP_MSGRESULT, g_refuse_kill ? TRUE : FALSE);
        break;
      case PSN_APPLY:
        g_events->push_back({i, "apply"});
        break;
      case PSN_RESET:
        g_events->push_back({i, "reset"});
        break;
      case PSN_QUERYCANCEL:
        g_events->push_back({i, "querycancel"});
        // Refuses the first time only.
        SetWindowLongPtrA(page, DWLP_MSGRESULT, g_refuse_cancel-- > 0 ? TRUE : FALSE);
        break;
      default:
        return FALSE;
    }
    return TRUE;
  }

  static int SheetCallback(HWND hwnd, UINT message, LPARAM lparam) {
    if (message == PSCB_PRECREATE) {
      auto* t = reinterpret_cast<DLGTEMPLATE*>(lparam);
      g_had_sysmenu = (t->style & WS_SYSMENU) != 0;
      t->style |= WS_SYSMENU;
    }
    if (message == PSCB_INITIALIZED) g_initialized = hwnd;
    return 0;
  }

  static inline const char* kTitles[3] = {"Video Settings", "Windows Media", "Test Pattern"};
  static inline std::vector<Event>* g_events = nullptr;
  static inline bool g_refuse_kill = false;
  static inline int g_refuse_cancel = 0;
  static inline bool g_had_sysmenu = true;
  static inline HWND g_initialized = nullptr;
  std::vector<Event> events_;
  PROPSHEETPAGEA pages_[3];
  PROPSHEETHEADERA header_;
};

TEST_F(PropertySheetTest, PagesAreMadeWhenFirstShownAndOkAppliesEveryMadePage) {
  bool sysmenu = false;
  std::string tabs;
  Script({
      [&] {
        sysmenu = (GetWindowLongPtrA(Sheet(), GWL_STYLE) & WS_SYSMENU) != 0;
        ryx::user::ChooseTab(SheetTab(), 2);
      },
      [&] {
        char t[32];
        for (int i = 0; i < 3; ++i) {
          TCITEMA item{TCIF_TEXT, 0, 0, t, sizeof(t), 0, 0};
          SendMessageA(SheetTab(), TCM_GETITEMA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
          tabs += std::string(t) + ";";
        }
        ryx::user::ClickWindow(GetDlgItem(Sheet(), IDOK));
      },
  });
  EXPECT_EQ(PropertySheetA(&header_), 1);
  EXPECT_FALSE(g_had_sysmenu);
  EXPECT_TRUE(sysmenu);
  EXPECT_NE(g_initialized, nullptr);
  EXPECT_EQ(tabs, "Video Settings;Windows Media;Test Pattern;");
  EXPECT_EQ(events_, (std::vector<Event>{{1, "init"},
                                         {1, "setactive"},
                                         {1, "killactive"},
                                         {2, "init"},
                                         {2, "setactive"},
                                         {2, "killactive"},
                                         {1, "apply"},
                                         {2, "apply"},
                                         {1, "destroy"},
                                         {2, "destroy"}}));
  EXPECT_EQ(Sheet(), nullptr);
}

// A process that ends on a signal ends its modal loops for good: a sheet is cancelled without asking (its
// pages hear PSN_RESET, not PSN_QUERYCANCEL), a dialog box returns IDCANCEL, and the program's own loop goes
// on. For good means in a process of its own.
TEST_F(PropertySheetTest, AnEndingProcessCancelsItsSheetAndDialogBoxes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto play = [this] {
    Script({[] { std::thread(ryx::user::EndModalLoops).join(); }});
    const INT_PTR sheet = PropertySheetA(&header_);
    const std::vector<Event> cancelled = {{1, "init"}, {1, "setactive"}, {1, "reset"}, {1, "destroy"}};
    const INT_PTR box = DialogBoxParamA(Module(), MAKEINTRESOURCEA(kDialog), nullptr, RecordingDialogProc, 0);
    HWND main = MakeWindow("main");
    PostMessageA(main, WM_USER + 9, 0, 0);
    MSG m{};
    while (GetMessageA(&m, nullptr, 0, 0) && m.message != WM_USER + 9) {
    }
    fprintf(stderr, "sheet %d reset %d box %d loop %d gone %d\n", static_cast<int>(sheet), events_ == cancelled,
            static_cast<int>(box), m.message == WM_USER + 9, Sheet() == nullptr);
    return sheet == 0 && events_ == cancelled && box == IDCANCEL && m.message == WM_USER + 9 && !Sheet() ? 0 : 1;
  };
  EXPECT_EXIT(std::exit(play()), ::testing::ExitedWithCode(0), "sheet 0 reset 1 box 2 loop 1 gone 1");
}

TEST_F(PropertySheetTest, APageThatRefusesToBeLeftKeepsItsTab) {
  Script({
      [&] {
        g_refuse_kill = true;
        ryx::user::ChooseTab(SheetTab(), 0);
      },
      [&] {
        EXPECT_EQ(SendMessageA(SheetTab(), TCM_GETCURSEL, 0, 0), 1);
        auto page = reinterpret_cast<HWND>(SendMessageA(Sheet(), PSM_GETCURRENTPAGEHWND, 0, 0));
        EXPECT_EQ(GetWindowLongPtrA(page, GWLP_USERDATA), 1);
        g_refuse_kill = false;
        ryx::user::PressKey(GetDlgItem(Sheet(), IDOK), VK_ESCAPE);
      },
  });
  EXPECT_EQ(PropertySheetA(&header_), 0);
  EXPECT_EQ(events_, (std::vector<Event>{{1, "init"},
                                         {1, "setactive"},
                                         {1, "killactive"},
                                         {1, "querycancel"},
                                         {1, "reset"},
                                         {1, "destroy"}}));
}

TEST_F(PropertySheetTest, QueryCancelCanRefuseAndCancelResetsEveryMadePage) {
  g_refuse_cancel = 1;
  Script({
      [&] { ryx::user::ClickWindow(GetDlgItem(Sheet(), IDCANCEL)); },
      [&] {
        EXPECT_NE(Sheet(), nullptr);  // still open
        ryx::user::ChooseTab(SheetTab(), 0);
      },
      [&] { ryx::user::CloseWindowByUser(Sheet()); },
  });
  EXPECT_EQ(PropertySheetA(&header_), 0);
  EXPECT_EQ(events_, (std::vector<Event>{{1, "init"},
                                         {1, "setactive"},
                                         {1, "querycancel"},
                                         {1, "killactive"},
                                         {0, "init"},
                                         {0, "setactive"},
                                         {0, "querycancel"},
                                         {0, "reset"},
                                         {1, "reset"},
                                         {0, "destroy"},
                                         {1, "destroy"}}));
}

TEST_F(PropertySheetTest, CtrlTabAndCtrlPageKeysChangePagesAndTheNextTabReachesThePagesFirstControl) {
  struct Case {
    int vk;
    bool shift;
    int page;
  } cases[] = {
      {VK_TAB, false, 2},   // Ctrl+Tab
      {VK_TAB, false, 0},   // round the end
      {VK_TAB, true, 2},    // Ctrl+Shift+Tab, round the start
      {VK_PRIOR, false, 1}, // Ctrl+Page Up
      {VK_NEXT, false, 2},  // Ctrl+Page Down
  };
  auto current = [] {
    auto page = reinterpret_cast<HWND>(SendMessageA(Sheet(), PSM_GETCURRENTPAGEHWND, 0, 0));
    return std::make_pair(static_cast<int>(GetWindowLongPtrA(page, GWLP_USERDATA)), page);
  };
  std::vector<std::function<void()>> steps;
  // The sheet opens with the focus on the first control of its page.
  steps.push_back([&] {
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), 10);
    EXPECT_EQ(GetParent(GetFocus()), current().second);
  });
  for (const Case& c : cases) {
    steps.push_back([c] { ryx::user::PressKey(GetFocus(), c.vk, c.shift, true); });
    steps.push_back([&, c] {
      EXPECT_EQ(current().first, c.page) << c.vk << (c.shift ? " shift" : "");
      EXPECT_EQ(SendMessageA(SheetTab(), TCM_GETCURSEL, 0, 0), c.page);
      // The page that had the focus went: the focus is on the row of tabs, and Tab goes into the page shown,
      // to its first control (pages made now and pages made before alike).
      EXPECT_EQ(GetFocus(), SheetTab()) << c.page;
      ryx::user::PressKey(GetFocus(), VK_TAB);
    });
    steps.push_back([&, c] {
      EXPECT_EQ(GetParent(GetFocus()), current().second) << c.page;
      EXPECT_EQ(GetDlgCtrlID(GetFocus()), 10) << c.page;
    });
  }
  // With the focus on the row of tabs the page changes and the focus stays there.
  steps.push_back([] {
    SetFocus(SheetTab());
    ryx::user::PressKey(GetFocus(), VK_TAB, false, true);
  });
  steps.push_back([&] {
    EXPECT_EQ(current().first, 0);
    EXPECT_EQ(GetFocus(), SheetTab());
    ryx::user::PressKey(GetFocus(), VK_TAB, true);
  });
  // Shift+Tab from the row of tabs goes back to the sheet's buttons; Tab comes back to it, and a page change
  // from there leaves the focus on it.
  steps.push_back([] {
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), IDCANCEL);
    ryx::user::PressKey(GetFocus(), VK_TAB);
  });
  steps.push_back([] {
    EXPECT_EQ(GetFocus(), SheetTab());
    ryx::user::PressKey(GetFocus(), VK_TAB, false, true);
  });
  steps.push_back([] { ryx::user::PressKey(GetFocus(), VK_TAB); });
  steps.push_back([&] {
    EXPECT_EQ(current().first, 1);
    EXPECT_EQ(GetParent(GetFocus()), current().second);
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), 10);
    ryx::user::PressKey(GetFocus(), VK_TAB, false, true);
  });
  steps.push_back([] { ryx::user::PressKey(GetFocus(), VK_TAB); });
  // A page that refuses to be left keeps the keys from changing it; the arrows stay inside the page.
  steps.push_back([] {
    g_refuse_kill = true;
    ryx::user::PressKey(GetFocus(), VK_TAB, false, true);
  });
  steps.push_back([] { ryx::user::PressKey(GetFocus(), VK_DOWN); });
  steps.push_back([&] {
    EXPECT_EQ(current().first, 2);
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), 10);
    g_refuse_kill = false;
    // The sheet's buttons are a group of their own: the arrows go round them, not to the row of tabs.
    SetFocus(GetDlgItem(Sheet(), IDOK));
    ryx::user::PressKey(GetFocus(), VK_UP);
  });
  steps.push_back([] {
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), IDCANCEL);
    ryx::user::PressKey(GetFocus(), VK_ESCAPE);
  });
  Script(std::move(steps));
  EXPECT_EQ(PropertySheetA(&header_), 0);
  EXPECT_EQ(Sheet(), nullptr);
}

TEST_F(PropertySheetTest, ASheetThatCannotMakeAnyPageFails) {
  for (auto& p : pages_) p.pszTemplate = MAKEINTRESOURCEA(999);
  EXPECT_EQ(PropertySheetA(&header_), -1);
  EXPECT_EQ(Sheet(), nullptr);
}

}  // namespace
}  // namespace wt
