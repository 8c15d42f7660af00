// Window classes and windows: registration, creation and its failure, window longs, visibility, geometry.
#include "fixture.h"

namespace wt {
namespace {

class WindowCoreTest : public WindowTest {};

// A class registered twice from the same module fails the second time; SetLastError(0) makes sure
// the error seen comes from that second call.
TEST_F(WindowCoreTest, AClassIsRegisteredOncePerModule) {
  WNDCLASSEXA wc{sizeof(wc), 0, DefWindowProcA, 0, 0, Module(), nullptr, nullptr, nullptr, nullptr, "Twice", nullptr};
  EXPECT_NE(RegisterClassExA(&wc), 0);
  SetLastError(0);
  EXPECT_EQ(RegisterClassExA(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 1, 1, nullptr, nullptr, Module(), nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

// When WM_CREATE returns -1, creation fails with a null handle after WM_DESTROY and WM_NCDESTROY
// run, and no window with that title can be found afterwards.
TEST_F(WindowCoreTest, CreationRunsCreateMessagesAndFailsWhenCreateRefuses) {
  bool refuse = true;
  g_handler = [&](HWND, UINT msg, WPARAM, LPARAM, LRESULT* r) {
    if (msg == WM_CREATE && refuse) {
      *r = -1;
      return true;
    }
    return false;
  };
  EXPECT_EQ(MakeWindow("refused"), nullptr);
  std::vector<UINT> seen;
  for (const auto& m : Log()) seen.push_back(m.message);
  EXPECT_EQ(seen, (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_EQ(FindWindowA(kRecorder, "refused"), nullptr);

  refuse = false;
  HWND w = MakeWindow("made");
  ASSERT_NE(w, nullptr);
  auto* cs = reinterpret_cast<CREATESTRUCTA*>(Logged(WM_CREATE).back().lparam);
  static_cast<void>(cs);  // gone after the call; the title shows it was read
  char title[32];
  EXPECT_EQ(GetWindowTextA(w, title, sizeof(title)), 4);
  EXPECT_STREQ(title, "made");
  // FindWindowA matches titles without regard to case, so "MADE" finds "made".
  EXPECT_EQ(FindWindowA(nullptr, "MADE"), w);  // titles match without regard to case
  // (Windows of earlier tests in this process may be up too: the class is checked together with the title.)
  EXPECT_EQ(FindWindowA(kRecorder, "made"), w);
  EXPECT_EQ(FindWindowA("NoSuchClass", "made"), nullptr);
}

TEST_F(WindowCoreTest, UserDataKeepsAWholePointer) {
  HWND w = MakeWindow();
  // The value needs more than 32 bits, so it shows that user data is stored whole.
  auto big = static_cast<LONG_PTR>(0x7F00'1234'5678'9ABCLL);
  EXPECT_EQ(SetWindowLongPtrA(w, GWLP_USERDATA, big), 0);
  EXPECT_EQ(GetWindowLongPtrA(w, GWLP_USERDATA), big);
  // SetWindowLongA returns the previous value, the whole 64-bit one, and stores big + 1 whole as
  // well.
  EXPECT_EQ(SetWindowLongA(w, GWL_USERDATA, big + 1), big);
  EXPECT_EQ(GetWindowLongA(w, GWL_USERDATA), big + 1);
  // Index 4096 is not a valid window long, so 0 comes back with ERROR_INVALID_INDEX.
  EXPECT_EQ(GetWindowLongPtrA(w, 4096), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
}

TEST_F(WindowCoreTest, DefaultPositionWithShowCommandHidesAVisibleWindow) {
  // With CW_USEDEFAULT as x, the y argument is read as a show command: SW_HIDE keeps the window
  // hidden, and SW_SHOW on the next window shows it.
  HWND w = CreateWindowExA(0, "STATIC", "x", 0x10CF0000, CW_USEDEFAULT, SW_HIDE, CW_USEDEFAULT, 0, nullptr, nullptr,
                           Module(), nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(IsWindowVisible(w));
  HWND v = CreateWindowExA(0, "STATIC", "y", 0x10CF0000, CW_USEDEFAULT, SW_SHOW, CW_USEDEFAULT, 0, nullptr, nullptr,
                           Module(), nullptr);
  EXPECT_TRUE(IsWindowVisible(v));
}

TEST_F(WindowCoreTest, ChildGeometryIsInTheParentsClientArea) {
  HWND top = MakeWindow("top", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  HWND child = CreateWindowExA(0, "BUTTON", "b", WS_CHILD | WS_VISIBLE, 10, 15, 40, 20, top,
                               reinterpret_cast<HMENU>(5), Module(), nullptr);
  RECT outer, client, rc;
  GetWindowRect(top, &outer);
  GetClientRect(top, &client);
  RECT frame = client;
  // The outer window rectangle must equal the client rectangle grown by the frame of
  // WS_OVERLAPPEDWINDOW without a menu.
  AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
  EXPECT_EQ(outer.right - outer.left, frame.right - frame.left);
  EXPECT_EQ(outer.bottom - outer.top, frame.bottom - frame.top);
  GetWindowRect(child, &rc);
  POINT p{rc.left, rc.top};
  ScreenToClient(top, &p);
  EXPECT_EQ(p.x, 10);
  EXPECT_EQ(p.y, 15);
  // The menu argument 5 of a child window is its control id, which GetDlgItem finds.
  EXPECT_EQ(GetDlgItem(top, 5), child);
  EXPECT_EQ(GetParent(child), top);
  EXPECT_TRUE(IsChild(top, child));
  ShowWindow(top, SW_HIDE);
  EXPECT_FALSE(IsWindowVisible(child));  // visible only with every ancestor
  // Destroying the parent destroys its children too.
  DestroyWindow(top);
  EXPECT_FALSE(IsWindow(child));
}

}  // namespace
}  // namespace wt
