// Dialogs from templates: where the controls land, the keyboard interface, how a dialog ends, and a picture.
#include <QImage>

#include <algorithm>

#include "fixture.h"

namespace wt {
namespace {

class DialogTest : public WindowTest {
 protected:
  HWND Open() {
    HWND d = CreateDialogParamA(Module(), MAKEINTRESOURCEA(kDialog), nullptr, RecordingDialogProc, 0);
    EXPECT_NE(d, nullptr);
    ShowWindow(d, SW_SHOW);
    Pump(d);
    return d;
  }
  // A control's rectangle in the dialog's client area.
  static RECT InDialog(HWND dialog, HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
  }
};

// Position and size are converted each on its own, as the dialog manager does.
RECT Expected(HWND dialog, const ryx::user::DialogItem& item) {
  RECT r{item.x, item.y, item.cx, item.cy};
  MapDialogRect(dialog, &r);
  return {r.left, r.top, r.left + r.right, r.top + r.bottom};
}

bool Overlap(const RECT& a, const RECT& b) {
  RECT i;
  return IntersectRect(&i, &a, &b) != FALSE;
}

TEST_F(DialogTest, ControlsSitWhereTheTemplatePutsThemInDialogUnits) {
  HWND d = Open();
  // The base units come from the dialog's font, as Windows measures them.
  RECT units{0, 0, 4, 8};
  MapDialogRect(d, &units);
  EXPECT_GE(units.right, 5);
  EXPECT_LE(units.right, 9);
  EXPECT_GE(units.bottom, 11);
  EXPECT_LE(units.bottom, 17);
  const auto& tmpl = DialogTemplate(kDialog);
  RECT client;
  GetClientRect(d, &client);
  RECT size{0, 0, tmpl.cx, tmpl.cy};
  MapDialogRect(d, &size);
  EXPECT_EQ(client.right, size.right);
  EXPECT_EQ(client.bottom, size.bottom);
  for (const auto& item : tmpl.items) {
    if (item.id == IDC_STATIC) continue;
    HWND c = GetDlgItem(d, item.id);
    ASSERT_NE(c, nullptr) << item.id;
    RECT got = InDialog(d, c), want = Expected(d, item);
    EXPECT_EQ(got.left, want.left) << item.id;
    EXPECT_EQ(got.top, want.top) << item.id;
    EXPECT_EQ(got.right, want.right) << item.id;
    if (item.cls == "COMBOBOX") {
      // A drop-down combo box is its selection field; the template's height is the list's.
      EXPECT_LT(got.bottom, want.bottom);
      EXPECT_EQ(got.bottom - got.top, units.bottom + 8);
    } else {
      EXPECT_EQ(got.bottom, want.bottom) << item.id;
    }
  }
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(d, kHiddenCheck)));
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(d, kCheck)));
  DestroyWindow(d);
}

TEST_F(DialogTest, RenderedDialogKeepsItsControlsInsideAndApart) {
  HWND d = Open();
  SendDlgItemMessageA(d, kCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("1080i 59.94 Hz."));
  SendDlgItemMessageA(d, kCombo, CB_SETCURSEL, 0, 0);
  TCITEMA tab{TCIF_TEXT, 0, 0, const_cast<char*>("Board 0"), 0, -1, 0};
  SendDlgItemMessageA(d, kTab, TCM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&tab));
  SetDlgItemTextA(d, kEdit, "Orx2Capture.bmp");
  CheckDlgButton(d, kCheck, BST_CHECKED);
  CheckRadioButton(d, kRadio1, kRadio2, kRadio2);
  SendDlgItemMessageA(d, kTrack, TBM_SETRANGEMAX, TRUE, 100);
  SendDlgItemMessageA(d, kTrack, TBM_SETPOS, TRUE, 60);
  Pump(d);
  RECT client;
  GetClientRect(d, &client);
  struct Placed {
    int id;
    RECT tmpl, got;
  };
  std::vector<Placed> placed;
  for (const auto& item : DialogTemplate(kDialog).items) {
    HWND c = item.id == IDC_STATIC ? nullptr : GetDlgItem(d, item.id);
    if (!c || !IsWindowVisible(c)) continue;
    RECT got = InDialog(d, c);
    // Nothing is drawn outside the dialog.
    EXPECT_GE(got.left, 0) << item.id;
    EXPECT_GE(got.top, 0) << item.id;
    EXPECT_LE(got.right, client.right) << item.id;
    EXPECT_LE(got.bottom, client.bottom) << item.id;
    placed.push_back({item.id, Expected(d, item), got});
  }
  // Controls the template keeps apart do not overlap on screen (the group box frames others on purpose).
  for (size_t i = 0; i < placed.size(); ++i) {
    for (size_t j = i + 1; j < placed.size(); ++j) {
      if (placed[i].id == kGroup || placed[j].id == kGroup) continue;
      if (Overlap(placed[i].tmpl, placed[j].tmpl)) continue;
      EXPECT_FALSE(Overlap(placed[i].got, placed[j].got)) << placed[i].id << " and " << placed[j].id;
    }
  }
  ASSERT_TRUE(ryx::user::GrabWindowPng(d, "window_dialog.png"));
  QImage png("window_dialog.png");
  ASSERT_FALSE(png.isNull());
  EXPECT_EQ(png.width(), client.right);
  EXPECT_EQ(png.height(), client.bottom);
  // Something was drawn: the picture is not one flat colour.
  QRgb first = png.pixel(0, 0);
  bool varied = false;
  for (int y = 0; y < png.height() && !varied; y += 3) {
    for (int x = 0; x < png.width() && !varied; x += 3) varied = png.pixel(x, y) != first;
  }
  EXPECT_TRUE(varied);
  DestroyWindow(d);
}

TEST_F(DialogTest, TabVisitsTheTabStopsInTemplateOrderAndEnterPressesTheDefaultButton) {
  HWND d = Open();
  auto id = [&] { return GetDlgCtrlID(GetFocus()); };
  // Focus starts on the first tab stop.
  EXPECT_EQ(id(), kCombo);
  std::vector<int> order;
  for (int i = 0; i < 8; ++i) {
    ryx::user::PressKey(GetFocus(), VK_TAB);
    Pump(d);
    order.push_back(id());
  }
  // Hidden and disabled controls are skipped; a radio group is one stop; the order wraps.
  EXPECT_EQ(order, (std::vector<int>{kCheck, kRadio1, kEdit, kTrack, kManualCheck, kTab, IDOK, IDCANCEL}));
  ryx::user::PressKey(GetFocus(), VK_TAB, true);
  Pump(d);
  EXPECT_EQ(id(), IDOK);

  Log().clear();
  SetFocus(GetDlgItem(d, kEdit));
  ryx::user::PressKey(GetFocus(), VK_RETURN);
  Pump(d);
  EXPECT_EQ(Commands(d).back(), std::make_pair(IDOK, static_cast<int>(BN_CLICKED)));
  // A focused push button is the one Enter presses.
  SetFocus(GetDlgItem(d, IDCANCEL));
  ryx::user::PressKey(GetFocus(), VK_RETURN);
  Pump(d);
  EXPECT_EQ(Commands(d).back(), std::make_pair(IDCANCEL, static_cast<int>(BN_CLICKED)));
  ryx::user::PressKey(GetDlgItem(d, kCheck), VK_ESCAPE);
  Pump(d);
  EXPECT_EQ(Commands(d).back(), std::make_pair(IDCANCEL, static_cast<int>(BN_CLICKED)));
  // Another default button.
  SendMessageA(d, DM_SETDEFID, IDCANCEL, 0);
  EXPECT_EQ(LOWORD(static_cast<uintptr_t>(SendMessageA(d, DM_GETDEFID, 0, 0))), IDCANCEL);
  EXPECT_EQ(GetWindowLongPtrA(GetDlgItem(d, IDOK), GWL_STYLE) & BS_TYPEMASK, static_cast<LONG_PTR>(BS_PUSHBUTTON));
  SetFocus(GetDlgItem(d, kEdit));
  ryx::user::PressKey(GetFocus(), VK_RETURN);
  Pump(d);
  EXPECT_EQ(Commands(d).back(), std::make_pair(IDCANCEL, static_cast<int>(BN_CLICKED)));
  // Arrows move within the radio group and check the button they reach.
  SetFocus(GetDlgItem(d, kRadio1));
  ryx::user::PressKey(GetFocus(), VK_RIGHT);
  Pump(d);
  EXPECT_EQ(id(), kRadio2);
  EXPECT_EQ(IsDlgButtonChecked(d, kRadio2), BST_CHECKED);
  DestroyWindow(d);
}

TEST_F(DialogTest, AModalDialogEndsWithItsResultAndTheCloseBoxMeansCancel) {
  g_dialog_handler = [](HWND dialog, UINT message, WPARAM wparam, LPARAM) -> INT_PTR {
    if (message == WM_INITDIALOG) {
      Script({[dialog] { ryx::user::CloseWindowByUser(dialog); }});
      return TRUE;
    }
    if (message == WM_COMMAND && LOWORD(wparam) == IDCANCEL) {
      EndDialog(dialog, 17);
      return TRUE;
    }
    return FALSE;
  };
  EXPECT_EQ(DialogBoxParamA(Module(), MAKEINTRESOURCEA(kDialog), nullptr, RecordingDialogProc, 0), 17);
  EXPECT_EQ(DialogBoxParamA(Module(), MAKEINTRESOURCEA(999), nullptr, RecordingDialogProc, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace wt
