// Dialogs from templates: where the controls land, the keyboard interface, how a dialog ends, and a picture.
#include <QImage>

#include <algorithm>

#include "fixture.h"

namespace wt {
namespace {

using namespace ryx::user;

// A dialog for the keyboard alone, laid out as the programs' pages are: radio buttons of one group with their
// labels between them, push buttons and check boxes with mnemonics, a label that names the edit after it.
constexpr int kKeysDialog = 110;
enum : int {
  kIn0 = 2001,
  kIn1Label,
  kIn1,
  kIn2Label,
  kIn2,
  kImport,
  kStrict,
  kToBoard,
  kToPlayer,
  kName,
  kNameLabel,
};

DialogItem InGroup(DialogItem item) {
  item.style &= ~WS_GROUP;
  return item;
}

DialogResource KeysDialog() {
  DialogResource d;
  d.name = kKeysDialog;
  d.caption = "Keys";
  d.cx = 220;
  d.cy = 150;
  d.items = {
      GroupBox("Input", IDC_STATIC, 5, 5, 100, 50),
      RadioButton("", kIn0, 12, 16, 10, 10, WS_GROUP | WS_TABSTOP),
      InGroup(LText("Input 1", kIn1Label, 24, 17, 50, 8, SS_NOTIFY)),
      RadioButton("", kIn1, 12, 28, 10, 10),
      InGroup(LText("Input 2", kIn2Label, 24, 29, 50, 8, SS_NOTIFY)),
      RadioButton("Dual Link", kIn2, 12, 40, 60, 10),
      PushButton("&Import", kImport, 120, 10, 60, 14, WS_GROUP),
      AutoCheckBox("S&trict Timing", kStrict, 120, 30, 80, 10),
      GroupBox("Player", IDC_STATIC, 5, 60, 210, 40),
      RadioButton("Output to &Board", kToBoard, 12, 72, 120, 10, WS_GROUP | WS_TABSTOP),
      RadioButton("Output to &Player Window", kToPlayer, 12, 84, 120, 10),
      LText("&Name:", kNameLabel, 5, 108, 30, 8),
      EditText(kName, 40, 106, 100, 12),
      DefPushButton("OK", IDOK, 110, 128, 50, 14),
      PushButton("Cancel", IDCANCEL, 165, 128, 50, 14),
  };
  return d;
}

const ResourceTable kKeysTable = {.dialogs = {KeysDialog()}};
const ModuleResources kKeysResources(kKeysTable);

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

// The keyboard alone, with the dialog's procedure choosing its radio buttons as the programs' pages do.
class KeyboardDialogTest : public DialogTest {
 protected:
  HWND OpenKeys() {
    g_dialog_handler = [](HWND dialog, UINT message, WPARAM wparam, LPARAM) -> INT_PTR {
      if (message == WM_INITDIALOG) {
        CheckRadioButton(dialog, kIn0, kIn2, kIn0);
        CheckRadioButton(dialog, kToBoard, kToPlayer, kToBoard);
        return TRUE;
      }
      if (message != WM_COMMAND || HIWORD(wparam) != BN_CLICKED) return FALSE;
      const int id = LOWORD(wparam);
      if (id == kIn0 || id == kIn1 || id == kIn2) CheckRadioButton(dialog, kIn0, kIn2, id);
      if (id == kToBoard || id == kToPlayer) CheckRadioButton(dialog, kToBoard, kToPlayer, id);
      return TRUE;
    };
    HWND d = CreateDialogParamA(Module(), MAKEINTRESOURCEA(kKeysDialog), nullptr, RecordingDialogProc, 0);
    EXPECT_NE(d, nullptr);
    ShowWindow(d, SW_SHOW);
    Pump(d);
    return d;
  }
  // Presses a key on the focused control and lets the dialog answer it.
  static void Key(HWND d, int vk, bool shift = false, bool control = false, bool alt = false) {
    ASSERT_TRUE(PressKey(GetFocus(), vk, shift, control, alt)) << vk;
    Pump(d);
  }
  static int Focused() { return GetDlgCtrlID(GetFocus()); }
  static int Chosen(HWND d, int first, int last) {
    for (int id = first; id <= last; ++id) {
      if (IsDlgButtonChecked(d, id) == BST_CHECKED) return id;
    }
    return 0;
  }
};

TEST_F(KeyboardDialogTest, AGroupIsOneTabStopAndTheArrowsChooseWithinItPastItsLabels) {
  HWND d = OpenKeys();
  EXPECT_EQ(Focused(), kIn0);
  struct Step {
    int vk;
    bool shift;
    int focus, input;
  } steps[] = {
      {VK_DOWN, false, kIn1, kIn1},     // over the label "Input 1"
      {VK_DOWN, false, kIn2, kIn2},     // "Dual Link"
      {VK_DOWN, false, kIn0, kIn0},     // round the group's end, not into the next group
      {VK_UP, false, kIn2, kIn2},       // and back
      {VK_TAB, false, kImport, kIn2},   // the group is one stop
      {VK_TAB, true, kIn2, kIn2},       // entered again at its chosen button
      {VK_TAB, true, IDCANCEL, kIn2},   // and left backwards as forwards, round the start
      {VK_TAB, false, kIn2, kIn2},
      {VK_TAB, false, kImport, kIn2},
      {VK_TAB, false, kStrict, kIn2},
      {VK_TAB, false, kToBoard, kIn2},  // the next group, at its chosen button
      {VK_RIGHT, false, kToPlayer, kIn2},
      {VK_TAB, true, kStrict, kIn2},    // its chosen button is not its first: Shift+Tab leaves it all the same
      {VK_TAB, false, kToPlayer, kIn2},
      {VK_TAB, false, kName, kIn2},
  };
  for (const Step& s : steps) {
    Key(d, s.vk, s.shift);
    EXPECT_EQ(Focused(), s.focus) << s.vk << " to " << s.focus;
    EXPECT_EQ(Chosen(d, kIn0, kIn2), s.input) << s.vk << " to " << s.focus;
  }
  EXPECT_EQ(Chosen(d, kToBoard, kToPlayer), kToPlayer);
  // What the keys chose was the program's to say: each reached the procedure as a click.
  const auto commands = Commands(d);
  EXPECT_NE(std::find(commands.begin(), commands.end(), std::make_pair(static_cast<int>(kToPlayer), static_cast<int>(BN_CLICKED))),
            commands.end());
  DestroyWindow(d);
}

TEST_F(KeyboardDialogTest, MnemonicsMoveToOrPressTheirControlsAndSpacePressesTheFocusedOne) {
  HWND d = OpenKeys();
  Log().clear();
  Key(d, 'I', false, false, true);  // Alt+I: the push button is pressed
  EXPECT_EQ(Focused(), kImport);
  EXPECT_EQ(Commands(d), (std::vector<std::pair<int, int>>{{kImport, BN_CLICKED}}));
  Key(d, 'T', false, false, true);  // a check box toggles
  EXPECT_EQ(Focused(), kStrict);
  EXPECT_EQ(IsDlgButtonChecked(d, kStrict), BST_CHECKED);
  Key(d, VK_SPACE);
  EXPECT_EQ(IsDlgButtonChecked(d, kStrict), BST_UNCHECKED);
  Key(d, 'P', false, false, true);  // a radio button is chosen
  EXPECT_EQ(Focused(), kToPlayer);
  EXPECT_EQ(Chosen(d, kToBoard, kToPlayer), kToPlayer);
  Key(d, 'B');  // the letter alone, where the focused control takes no characters
  EXPECT_EQ(Chosen(d, kToBoard, kToPlayer), kToBoard);
  Key(d, 'N', false, false, true);  // a label hands the focus to what it names
  EXPECT_EQ(Focused(), kName);
  Key(d, 'B');  // an edit takes the letter as text
  EXPECT_EQ(Focused(), kName);
  EXPECT_EQ(Chosen(d, kToBoard, kToPlayer), kToBoard);
  Key(d, 'Q', false, false, true);  // no control marks Q
  EXPECT_EQ(Focused(), kName);
  SetFocus(GetDlgItem(d, kImport));
  Log().clear();
  Key(d, VK_SPACE);
  EXPECT_EQ(Commands(d), (std::vector<std::pair<int, int>>{{kImport, BN_CLICKED}}));
  DestroyWindow(d);
}

TEST_F(KeyboardDialogTest, TheFocusedControlShowsAFocusMarkOnceTheKeyboardIsUsed) {
  HWND d = OpenKeys();
  HWND strict = GetDlgItem(d, kStrict);
  auto picture = [&](const std::string& name) {
    Pump(d);
    EXPECT_TRUE(GrabWindowPng(strict, name));
    return QImage(QString::fromStdString(name));
  };
  const QImage plain = picture(dir_ + "/strict_plain.png");
  SetFocus(strict);  // by the program (or a click): no mark yet, as the platform hides it until a key is used
  const QImage clicked = picture(dir_ + "/strict_clicked.png");
  Key(d, VK_TAB);
  Key(d, VK_TAB, true);
  ASSERT_EQ(Focused(), kStrict);
  const QImage keyed = picture(dir_ + "/strict_keyed.png");
  SetFocus(GetDlgItem(d, kImport));
  const QImage left = picture(dir_ + "/strict_left.png");
  EXPECT_TRUE(clicked == plain) << "a mark before any key";
  EXPECT_TRUE(keyed != plain) << "no focus mark";
  EXPECT_TRUE(left == plain) << "the mark stayed";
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
