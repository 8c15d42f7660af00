// The renderer: Qt 6 Widgets behind the window layer. Every window of the thread that started it is a real
// widget: the programs' own windows and dialogs are canvases showing the picture their WM_PAINT drew, the
// controls are Qt's own widgets kept in step with the controls' state. Input to the widgets becomes queued
// messages (clicks, keys, choices in lists, slider moves, tab clicks, dropped files), so the programs' code
// never runs inside Qt's event handling and Qt's event loop never owns the thread's message loop.
//
// Without a display Qt runs on its offscreen platform; tests use the same, and can grab any window as a PNG.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QFileDialog>
#include <QGuiApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QSocketNotifier>
#include <QStyleOptionFocusRect>
#include <QStyleOptionTabWidgetFrame>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <type_traits>

#include "internal.h"
#include "ryx/output_file.h"

namespace ryx::user::win::render {
namespace {

constexpr int kTabStrip = 22;
const char kHwndProperty[] = "ryx_hwnd";

struct TrayEntry {
  QSystemTrayIcon* system = nullptr;
  QObject* system_clicks = nullptr;  // the ClickSorter of the desktop's icon
  QWidget* stand_in = nullptr;
};

struct State {
  pid_t pid = 0;
  bool headless = false;  // Qt was started by someone else (a parent before fork): this process draws nothing
  std::thread::id thread;
  QApplication* app = nullptr;
  QThread* qthread = nullptr;
  std::string platform;
  bool offscreen = false;
  std::atomic<bool> system_tray{false};  // the icons stand in the desktop's notification area
  bool tray_without_selection = false;   // one the toolkit reaches otherwise (a desktop bus), seen at start
  QObject* tray_watch = nullptr;         // follows the tray manager selection
  int screen_w = 1024, screen_h = 768, depth = 32;
  std::mutex dirty_mu;
  std::set<HWND> dirty;
  std::map<std::pair<HWND, UINT>, TrayEntry> trays;
  QObject* filter = nullptr;
};

State* g_state = nullptr;
std::mutex g_start_mu;

HWND HwndOfWidget(const QObject* o) {
  QVariant v = o ? o->property(kHwndProperty) : QVariant();
  return v.isValid() ? reinterpret_cast<HWND>(static_cast<uintptr_t>(v.toULongLong())) : nullptr;
}

// The window a widget (or a widget inside it, such as a combo box's edit field) stands for.
HWND HwndOf(QObject* o) {
  auto* w = qobject_cast<QWidget*>(o);
  while (w) {
    if (HWND h = HwndOfWidget(w)) return h;
    if (w->isWindow()) break;
    w = w->parentWidget();
  }
  return nullptr;
}

QWidget* WidgetOf(HWND hwnd) {
  WindowPtr w = Get(hwnd);
  return w ? static_cast<QWidget*>(w->widget) : nullptr;
}

void Post(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) { PostMessageA(hwnd, message, wparam, lparam); }

QString Text(const std::string& s) { return QString::fromUtf8(s.c_str()); }

// A static's text without its mnemonic marks ("&&" is a literal "&").
QString StripMnemonic(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      if (i + 1 < s.size() && s[i + 1] == '&') out += '&';
      ++i;
      if (i < s.size() && s[i] != '&') out += s[i];
      continue;
    }
    out += s[i];
  }
  return Text(out);
}

QImage ToImage(const Image& im) {
  QImage q(reinterpret_cast<const uchar*>(im.argb.data()), im.width, im.height, im.width * 4, QImage::Format_ARGB32);
  return q.copy();
}

QFont FontFor(const std::string& face, int pixels) {
  // The dialog fonts of Windows are all plain sans-serif faces; DejaVu Sans is the one Debian ships.
  static const char* const kWindowsFaces[] = {"ms shell dlg", "ms shell dlg 2", "ms sans serif", "helv", "tahoma",
                                              "microsoft sans serif", "system", "segoe ui", "arial"};
  std::string lower;
  for (char c : face) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool windows = face.empty();
  for (const char* f : kWindowsFaces) windows = windows || lower == f;
  QFont font(windows ? QStringLiteral("DejaVu Sans") : Text(face));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixels > 0 ? pixels : 11);
  return font;
}

// The programs' windows and dialogs: they show the picture their WM_PAINT drew.
class Canvas : public QWidget {
 public:
  explicit Canvas(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags) { setMouseTracking(true); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    WindowPtr w = Get(HwndOfWidget(this));
    if (!w) return;
    std::lock_guard<std::recursive_mutex> lk(Mu());
    if (!w->picture.empty()) {
      QImage img(reinterpret_cast<const uchar*>(w->picture.data()), w->picture_w, w->picture_h, w->picture_w * 4,
                 QImage::Format_ARGB32);
      p.drawImage(0, 0, img);
      return;
    }
    COLORREF c = SysColor(w->kind == Kind::kDialog ? COLOR_BTNFACE : COLOR_WINDOW);
    p.fillRect(rect(), QColor(GetRValue(c), GetGValue(c), GetBValue(c)));
  }
};

// The focus mark where the style shows none of its own that tells: a radio button or check box whose caption
// is a label of its own (the programs' rows of inputs) has it around its box, and a push button inside its
// face, where the style's mark would look like the default button's.
template <class Button>
class Marked : public Button {
 public:
  explicit Marked(QWidget* parent) : Button(parent) {}

 protected:
  void paintEvent(QPaintEvent* e) override {
    Button::paintEvent(e);
    const bool push = std::is_same_v<Button, QPushButton>;
    if (!this->hasFocus() || (!push && !this->text().isEmpty())) return;
    QPainter p(this);
    QStyleOptionFocusRect o;
    o.initFrom(this);
    o.rect = push ? this->rect().adjusted(3, 3, -3, -3) : this->rect();
    this->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &o, &p, this);
  }
};

// A tab control: the row of tabs and the frame of the area below it.
class TabFrame : public QWidget {
 public:
  explicit TabFrame(QWidget* parent) : QWidget(parent), bar(new QTabBar(this)) {
    bar->setDrawBase(false);
    bar->setExpanding(false);
    // The row of tabs takes the control's focus: it shows the mark and moves with the arrow keys.
    setFocusProxy(bar);
  }
  QTabBar* bar;

 protected:
  void resizeEvent(QResizeEvent*) override { bar->setGeometry(0, 0, width(), kTabStrip + 2); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QStyleOptionTabWidgetFrame opt;
    opt.initFrom(this);
    opt.rect = QRect(0, kTabStrip, width(), height() - kTabStrip);
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &opt, &p, this);
  }
};

// Turns the presses of a real mouse on a tray icon into the messages a desktop's notification area sends:
// a click is a press and a release once the double-click time has passed without a second press; two presses
// within it are one double-click. So a double-click never first opens (and then closes) what a click opens.
class ClickSorter : public QObject {
 public:
  ClickSorter(HWND hwnd, UINT id) : hwnd_(hwnd), id_(id) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { Click(); });
  }

  void Press(bool right, QPoint global) {
    SetCursorPosInternal({global.x(), global.y()});
    if (timer_.isActive() && pending_right_ == right) {
      Double(right, global);  // a second press the toolkit did not count as a double-click
      return;
    }
    if (timer_.isActive()) {
      // The other button: the first click was a click.
      timer_.stop();
      Click();
    }
    pending_right_ = right;
    pending_released_ = false;
    held_ = false;
    in_double_ = false;
    timer_.start(QApplication::doubleClickInterval());
  }
  void Release(bool right) {
    if (timer_.isActive() && pending_right_ == right) {
      pending_released_ = true;
    } else if (held_ || in_double_) {
      held_ = in_double_ = false;
      Send(right ? WM_RBUTTONUP : WM_LBUTTONUP);
    }
  }
  void Double(bool right, QPoint global) {
    SetCursorPosInternal({global.x(), global.y()});
    timer_.stop();
    held_ = false;
    in_double_ = true;
    Send(right ? WM_RBUTTONDBLCLK : WM_LBUTTONDBLCLK);
  }

 private:
  void Click() {
    Send(pending_right_ ? WM_RBUTTONDOWN : WM_LBUTTONDOWN);
    if (pending_released_) Send(pending_right_ ? WM_RBUTTONUP : WM_LBUTTONUP);
    held_ = !pending_released_;
  }
  void Send(UINT mouse) {
    TrayIcon t;
    if (FindTrayIcon(hwnd_, id_, &t) && t.callback) Post(hwnd_, t.callback, id_, static_cast<LPARAM>(mouse));
  }
  HWND hwnd_;
  UINT id_;
  QTimer timer_;
  bool pending_right_ = false, pending_released_ = false, held_ = false, in_double_ = false;
};

// A place in a row of stand-ins along the bottom of the screen, from its right-hand corner, shared by every
// process of the user: a lock file per place in the window layer's meeting folder, held while the icon is
// shown (and let go by the system when the process ends). -1 when no place could be taken.
int ClaimStandInPlace(int* fd_out) {
  *fd_out = -1;
  const std::string folder = ryx::user::WindowsFolder();
  if (folder.empty()) return -1;
  constexpr int kPlaces = 64;
  for (int place = 0; place < kPlaces; ++place) {
    const std::string path = folder + "/tray-place-" + std::to_string(place) + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      *fd_out = fd;
      return place;
    }
    close(fd);
  }
  return -1;
}

// What a stand-in's window is called: the tip on one line (a title has no line breaks; the tip keeps them).
QString StandInTitle(const std::string& tip) {
  QStringList lines;
  for (const QString& line : Text(tip).split(QLatin1Char('\n'))) {
    if (!line.trimmed().isEmpty()) lines << line.trimmed();
  }
  return lines.join(QStringLiteral(" - "));
}

// A stand-in is part of the desktop like a panel's icon, not a window of the program's: task lists and pagers
// leave it out, and window managers keep it above the others, without a frame, on every desktop. The
// toolkit has no flags for that, so the window's type and state go on its X window before it is mapped (Qt
// keeps state atoms it finds there when it adds its own).
void MarkAsDesktopPart(QWidget* w) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return;
  auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(r);
    return a;
  };
  const auto window = static_cast<xcb_window_t>(w->winId());
  const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_DOCK");
  const xcb_atom_t states[] = {atom("_NET_WM_STATE_SKIP_TASKBAR"), atom("_NET_WM_STATE_SKIP_PAGER"),
                               atom("_NET_WM_STATE_STICKY")};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                      static_cast<uint32_t>(std::size(states)), states);
  const uint32_t all_desktops = 0xFFFFFFFF;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                      &all_desktops);
  xcb_flush(c);
}

// Stands for a notification-area icon when the desktop has no notification area: a small window of its own
// in a row with the other stand-ins, showing the icon and, under the pointer, its tip.
class TrayStandIn : public QWidget {
 public:
  static constexpr int kSize = 24;
  static constexpr int kGap = 2;

  TrayStandIn(HWND hwnd, UINT id)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), clicks_(hwnd, id) {
    // No window manager makes it active, and Qt shows tips only in active windows unless told otherwise.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    place_ = ClaimStandInPlace(&place_fd_);
    Place();
    // The row stands in the screen's work area, clear of a window manager's toolbar at the bottom, and moves
    // when a toolbar comes or goes.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QObject::connect(screen, &QScreen::availableGeometryChanged, this, [this] { Place(); });
    }
    MarkAsDesktopPart(this);
  }
  ~TrayStandIn() override {
    if (place_fd_ >= 0) ::close(place_fd_);
  }
  QPixmap pixmap;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    if (!pixmap.isNull()) p.drawPixmap(rect().center() - QPoint(pixmap.width() / 2, pixmap.height() / 2), pixmap);
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (Button(e)) clicks_.Press(*Button(e), e->globalPosition().toPoint());
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (Button(e)) clicks_.Release(*Button(e));
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    if (Button(e)) clicks_.Double(*Button(e), e->globalPosition().toPoint());
  }

 private:
  void Place() {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const int slot = std::max(place_, 0);
    setGeometry(area.right() + 1 - (slot + 1) * (kSize + kGap), area.bottom() + 1 - kSize - kGap, kSize, kSize);
  }
  // Right (true) or left (false); other buttons are not the icon's.
  static std::optional<bool> Button(const QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) return false;
    if (e->button() == Qt::RightButton) return true;
    return std::nullopt;
  }
  ClickSorter clicks_;
  int place_ = -1;
  int place_fd_ = -1;
};

void RebuildTrays();

// Follows the notification area of an X desktop: the freedesktop tray manager selection of the screen, which
// a tray takes when it starts and loses when it ends (XFixes tells the selection's owner changes). The icons
// move into a tray that appears and back to their stand-ins when it goes, as the platform's shell has
// programs put their icons back when its taskbar is made anew.
class TrayWatch : public QObject {
 public:
  static TrayWatch* Open() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return nullptr;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    xcb_xfixes_query_version_reply_t* version =
        ext && ext->present ? xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 1, 0), nullptr) : nullptr;
    if (!it.rem || !atom || !version) {
      free(atom);
      free(version);
      xcb_disconnect(c);
      return nullptr;
    }
    auto* w = new TrayWatch(c, atom->atom, ext->first_event);
    free(atom);
    free(version);
    xcb_xfixes_select_selection_input(c, it.data->root, w->selection_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(c);
    return w;
  }
  ~TrayWatch() override {
    delete notifier_;
    xcb_disconnect(c_);
  }

  bool Owned() {
    xcb_get_selection_owner_reply_t* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection_), nullptr);
    const bool owned = r && r->owner != XCB_WINDOW_NONE;
    free(r);
    return owned;
  }

 private:
  TrayWatch(xcb_connection_t* c, xcb_atom_t selection, uint8_t first_event)
      : c_(c), selection_(selection), first_event_(first_event) {
    notifier_ = new QSocketNotifier(xcb_get_file_descriptor(c_), QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] { Read(); });
  }

  void Read() {
    bool changed = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      if ((e->response_type & 0x7F) == first_event_ + XCB_XFIXES_SELECTION_NOTIFY) changed = true;
      free(e);
    }
    if (xcb_connection_has_error(c_)) {
      notifier_->setEnabled(false);  // the display went away
      return;
    }
    if (!changed) return;
    const bool now = g_state->tray_without_selection || Owned();
    if (now == g_state->system_tray) return;
    g_state->system_tray = now;
    RebuildTrays();
  }

  xcb_connection_t* c_;
  xcb_atom_t selection_;
  uint8_t first_event_;
  QSocketNotifier* notifier_ = nullptr;
};

int VirtualKey(int key) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return 'A' + (key - Qt::Key_A);
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return '0' + (key - Qt::Key_0);
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return VK_F1 + (key - Qt::Key_F1);
  switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return VK_RETURN;
    case Qt::Key_Escape:
      return VK_ESCAPE;
    case Qt::Key_Backspace:
      return VK_BACK;
    case Qt::Key_Space:
      return VK_SPACE;
    case Qt::Key_Left:
      return VK_LEFT;
    case Qt::Key_Right:
      return VK_RIGHT;
    case Qt::Key_Up:
      return VK_UP;
    case Qt::Key_Down:
      return VK_DOWN;
    case Qt::Key_Home:
      return VK_HOME;
    case Qt::Key_End:
      return VK_END;
    case Qt::Key_PageUp:
      return VK_PRIOR;
    case Qt::Key_PageDown:
      return VK_NEXT;
    case Qt::Key_Delete:
      return VK_DELETE;
    case Qt::Key_Shift:
      return VK_SHIFT;
    case Qt::Key_Control:
      return VK_CONTROL;
    case Qt::Key_Alt:
      return VK_MENU;
    default:
      return 0;
  }
}

int QtKey(int vk) {
  if (vk >= 'A' && vk <= 'Z') return Qt::Key_A + (vk - 'A');
  if (vk >= '0' && vk <= '9') return Qt::Key_0 + (vk - '0');
  if (vk >= VK_F1 && vk < VK_F1 + 24) return Qt::Key_F1 + (vk - VK_F1);
  switch (vk) {
    case VK_TAB:
      return Qt::Key_Tab;
    case VK_RETURN:
      return Qt::Key_Return;
    case VK_ESCAPE:
      return Qt::Key_Escape;
    case VK_BACK:
      return Qt::Key_Backspace;
    case VK_SPACE:
      return Qt::Key_Space;
    case VK_LEFT:
      return Qt::Key_Left;
    case VK_RIGHT:
      return Qt::Key_Right;
    case VK_UP:
      return Qt::Key_Up;
    case VK_DOWN:
      return Qt::Key_Down;
    case VK_HOME:
      return Qt::Key_Home;
    case VK_END:
      return Qt::Key_End;
    case VK_PRIOR:
      return Qt::Key_PageUp;
    case VK_NEXT:
      return Qt::Key_PageDown;
    case VK_DELETE:
      return Qt::Key_Delete;
    default:
      return 0;
  }
}

WPARAM MouseKeys(Qt::MouseButtons buttons, Qt::KeyboardModifiers mods) {
  WPARAM k = 0;
  if (buttons & Qt::LeftButton) k |= MK_LBUTTON;
  if (buttons & Qt::RightButton) k |= MK_RBUTTON;
  if (buttons & Qt::MiddleButton) k |= MK_MBUTTON;
  if (mods & Qt::ShiftModifier) k |= MK_SHIFT;
  if (mods & Qt::ControlModifier) k |= MK_CONTROL;
  return k;
}

LPARAM Point(QPoint p) { return MAKELPARAM(static_cast<WORD>(p.x()), static_cast<WORD>(p.y())); }

// The window that takes files dropped on this one: itself or its nearest ancestor that accepts them.
HWND DropTarget(HWND h) {
  std::lock_guard<std::recursive_mutex> lk(Mu());
  WindowPtr w = Get(h);
  while (w) {
    if (w->exstyle & WS_EX_ACCEPTFILES) return w->hwnd;
    if (!(w->style & WS_CHILD)) break;
    w = Get(w->parent);
  }
  return nullptr;
}

// Turns input to our widgets into queued messages.
class InputFilter : public QObject {
 public:
  bool eventFilter(QObject* o, QEvent* e) override {
    switch (e->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
        return Key(o, static_cast<QKeyEvent*>(e));
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
        return SystemTrayMouse(o, static_cast<QMouseEvent*>(e)) || Mouse(o, static_cast<QMouseEvent*>(e));
      case QEvent::Close: {
        HWND h = HwndOfWidget(o);
        if (!h || !static_cast<QWidget*>(o)->isWindow()) return false;
        e->ignore();
        Post(h, WM_SYSCOMMAND, SC_CLOSE, 0);
        return true;
      }
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        auto* d = static_cast<QDropEvent*>(e);
        HWND h = HwndOf(o);
        if (!h || !d->mimeData()->hasUrls() || !DropTarget(h)) return false;
        d->acceptProposedAction();
        return true;
      }
      case QEvent::Drop:
        return Drop(o, static_cast<QDropEvent*>(e));
      case QEvent::FocusIn: {
        // The user moved the focus (a click or Qt's own tabbing); the window layer's SetFocus follows.
        auto reason = static_cast<QFocusEvent*>(e)->reason();
        HWND h = HwndOf(o);
        if (h && reason == Qt::MouseFocusReason && GetFocus() != h) Post(h, kMsgTakeFocus, 0, 0);
        return false;
      }
      default:
        return false;
    }
  }

 private:
  // The desktop's icon (the toolkit's own window in the notification area) reports a press and a left
  // double-click but drops the second press of a right double-click; its presses go to the icon's sorter
  // here, whatever kind the toolkit made of them.
  static bool SystemTrayMouse(QObject* o, QMouseEvent* e) {
    if (!o->isWidgetType() || o->objectName() != QLatin1String("QSystemTrayIconSys")) return false;
    if (e->button() != Qt::LeftButton && e->button() != Qt::RightButton) return false;
    const bool right = e->button() == Qt::RightButton;
    const QPoint at = e->globalPosition().toPoint();
    ClickSorter* sorter = nullptr;
    ClickSorter* only = nullptr;
    int shown = 0;
    for (auto& [key, entry] : g_state->trays) {
      if (!entry.system) continue;
      auto* clicks = static_cast<ClickSorter*>(entry.system_clicks);
      ++shown;
      only = clicks;
      if (entry.system->geometry().contains(at)) sorter = clicks;
    }
    if (!sorter && shown == 1) sorter = only;
    if (!sorter) return false;
    if (e->type() == QEvent::MouseButtonRelease) {
      sorter->Release(right);
    } else {
      sorter->Press(right, at);
    }
    return true;
  }

  // Shift, Ctrl and Alt as the program's queue last heard of them (bits 1, 2, 4), so that GetKeyState tells
  // what was held with each key, whichever window had the focus when the modifier went down.
  static int& Held() {
    static int held = 0;
    return held;
  }
  static void PostModifier(HWND h, int bit, bool down) {
    const int vk = bit == 1 ? VK_SHIFT : (bit == 2 ? VK_CONTROL : VK_MENU);
    const bool alt = Held() & 4;
    if (down) {
      Post(h, alt || bit == 4 ? WM_SYSKEYDOWN : WM_KEYDOWN, static_cast<WPARAM>(vk), 1);
      Held() |= bit;
    } else {
      Post(h, alt ? WM_SYSKEYUP : WM_KEYUP, static_cast<WPARAM>(vk), static_cast<LPARAM>(0xC0000001u));
      Held() &= ~bit;
    }
  }
  static void SyncModifiers(HWND h, Qt::KeyboardModifiers mods) {
    const int want = ((mods & Qt::ShiftModifier) ? 1 : 0) | ((mods & Qt::ControlModifier) ? 2 : 0) |
                     ((mods & Qt::AltModifier) ? 4 : 0);
    for (int bit : {1, 2, 4}) {
      if ((want & bit) != (Held() & bit)) PostModifier(h, bit, (want & bit) != 0);
    }
  }

  static bool Key(QObject* o, QKeyEvent* e) {
    HWND h = HwndOf(o);
    if (!h) return false;
    int vk = VirtualKey(e->key());
    if (!vk) return false;
    WindowPtr w = Get(h);
    if (!w) return false;
    const bool press = e->type() == QEvent::KeyPress;
    if (press) {
      // Once the keyboard is used in a window, its focused control shows the focus mark.
      QWidget* top = static_cast<QWidget*>(o)->window();
      if (!top->testAttribute(Qt::WA_KeyboardFocusChange)) {
        top->setAttribute(Qt::WA_KeyboardFocusChange);
        if (QWidget* f = QApplication::focusWidget()) f->update();
      }
    }
    if (vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU) {
      const int bit = vk == VK_SHIFT ? 1 : (vk == VK_CONTROL ? 2 : 4);
      if (press != ((Held() & bit) != 0)) PostModifier(h, bit, press);
      return false;
    }
    SyncModifiers(h, e->modifiers());
    const bool alt = Held() & 4, control = Held() & 2;
    Kind kind = w->kind;
    bool multiline = kind == Kind::kEdit && (w->style & ES_MULTILINE);
    bool arrow = vk == VK_LEFT || vk == VK_RIGHT || vk == VK_UP || vk == VK_DOWN;
    // Keys the dialog manager and the property sheet answer are kept from Qt (Alt with a letter: the
    // controls' mnemonics); the rest the widget handles itself.
    bool keep = vk == VK_TAB || ((vk == VK_RETURN || vk == VK_ESCAPE) && !multiline) ||
                (arrow && (kind == Kind::kButton || kind == Kind::kStatic || kind == Kind::kDialog ||
                           kind == Kind::kCustom)) ||
                (control && (vk == VK_PRIOR || vk == VK_NEXT)) || (alt && vk >= '0' && vk <= 'Z');
    if (press) {
      QString text = e->text();
      if (!text.isEmpty()) {
        QByteArray utf8 = text.toUtf8();
        char c = utf8.size() == 1 ? utf8[0] : 0;
        if (e->key() == Qt::Key_Backtab) c = '\t';
        if (c) {
          std::lock_guard<std::mutex> lk(w->queue->mu);
          w->queue->chars.emplace_back(vk, c);
        }
      }
      LPARAM data = (e->isAutoRepeat() ? (1 | (1 << 30)) : 1) | (alt ? (1 << 29) : 0);
      Post(h, alt ? WM_SYSKEYDOWN : WM_KEYDOWN, static_cast<WPARAM>(vk), data);
    } else {
      Post(h, alt ? WM_SYSKEYUP : WM_KEYUP, static_cast<WPARAM>(vk),
           static_cast<LPARAM>(0xC0000001u | (alt ? (1u << 29) : 0u)));
    }
    return keep;
  }

  static bool Mouse(QObject* o, QMouseEvent* e) {
    HWND h = HwndOfWidget(o);
    if (!h) return false;
    WindowPtr w = Get(h);
    if (!w) return false;
    bool canvas = w->kind == Kind::kCustom || w->kind == Kind::kDialog;
    bool notify_static = w->kind == Kind::kStatic && (w->style & SS_NOTIFY);
    if (!canvas && !notify_static) return false;
    QPoint local = e->position().toPoint();
    QPoint global = static_cast<QWidget*>(o)->mapToGlobal(local);
    SetCursorPosInternal({global.x(), global.y()});
    WPARAM keys = MouseKeys(e->buttons(), e->modifiers());
    UINT msg = 0;
    bool left = e->button() == Qt::LeftButton, right = e->button() == Qt::RightButton;
    bool dbl = w->cls && (w->cls->style & CS_DBLCLKS);
    switch (e->type()) {
      case QEvent::MouseMove:
        if (!canvas) return false;
        Post(h, WM_MOUSEMOVE, keys, Point(local));
        return false;
      case QEvent::MouseButtonPress:
        msg = left ? WM_LBUTTONDOWN : (right ? WM_RBUTTONDOWN : WM_MBUTTONDOWN);
        break;
      case QEvent::MouseButtonRelease:
        msg = left ? WM_LBUTTONUP : (right ? WM_RBUTTONUP : WM_MBUTTONUP);
        break;
      default:
        if (left) msg = dbl || notify_static ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN;
        else msg = right ? (dbl ? WM_RBUTTONDBLCLK : WM_RBUTTONDOWN) : WM_MBUTTONDOWN;
        break;
    }
    Post(h, msg, keys, Point(local));
    return true;
  }

  static bool Drop(QObject* o, QDropEvent* e) {
    HWND h = HwndOf(o);
    HWND target = h ? DropTarget(h) : nullptr;
    if (!target || !e->mimeData()->hasUrls()) return false;
    std::vector<std::string> paths;
    for (const QUrl& u : e->mimeData()->urls()) {
      if (u.isLocalFile()) paths.push_back(u.toLocalFile().toStdString());
    }
    if (paths.empty()) return false;
    QPoint global = static_cast<QWidget*>(o)->mapToGlobal(e->position().toPoint());
    POINT pt{global.x(), global.y()};
    ScreenToClient(target, &pt);
    if (HDROP drop = MakeDrop(paths, pt)) Post(target, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
    e->acceptProposedAction();
    return true;
  }
};

Qt::WindowFlags TopLevelFlags(const Window& w) {
  Qt::WindowFlags f = Qt::Window;
  if (w.exstyle & WS_EX_TOOLWINDOW) f = Qt::Tool;
  if ((w.style & WS_CAPTION) != WS_CAPTION) return f | Qt::FramelessWindowHint;
  f |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (w.style & WS_SYSMENU) f |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (w.style & WS_MINIMIZEBOX) f |= Qt::WindowMinimizeButtonHint;
  if ((w.style & WS_MAXIMIZEBOX) && (w.style & WS_THICKFRAME)) f |= Qt::WindowMaximizeButtonHint;
  return f;
}

void ForceSync(HWND h) {
  if (WindowPtr w = Get(h)) {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    if (auto* q = static_cast<QWidget*>(w->widget)) q->setProperty("ryx_v", QVariant());
    Sync(*w);
  }
}

void Connect(Window& w, QWidget* q) {
  HWND h = w.hwnd;
  if (auto* b = qobject_cast<QAbstractButton*>(q)) {
    QObject::connect(b, &QAbstractButton::clicked, [h] {
      // The button's own procedure decides what a click does; the widget shows the state it keeps.
      ForceSync(h);
      Post(h, WM_LBUTTONDOWN, MK_LBUTTON, 0);
      Post(h, WM_LBUTTONUP, 0, 0);
    });
  } else if (auto* c = qobject_cast<QComboBox*>(q)) {
    QObject::connect(c, &QComboBox::activated, [h](int index) { Post(h, kMsgUserSelect, static_cast<WPARAM>(index), 0); });
    if (QLineEdit* edit = c->lineEdit()) {
      QObject::connect(edit, &QLineEdit::textEdited, [h](const QString& text) {
        if (WindowPtr x = Get(h)) {
          std::lock_guard<std::recursive_mutex> lk(Mu());
          x->text = text.toStdString();
        }
        Post(h, kMsgUserEdited, 0, 0);
      });
    }
  } else if (auto* e = qobject_cast<QLineEdit*>(q)) {
    QObject::connect(e, &QLineEdit::textEdited, [h](const QString& text) {
      if (WindowPtr x = Get(h)) {
        std::lock_guard<std::recursive_mutex> lk(Mu());
        x->text = text.toStdString();
        x->ctl.modified = true;
      }
      Post(h, kMsgUserEdited, 0, 0);
    });
  } else if (auto* s = qobject_cast<QSlider*>(q)) {
    QObject::connect(s, &QSlider::sliderMoved, [h](int v) { Post(h, kMsgUserScroll, TB_THUMBTRACK, v); });
    QObject::connect(s, &QSlider::sliderReleased, [h, s] {
      Post(h, kMsgUserScroll, TB_THUMBPOSITION, s->sliderPosition());
      Post(h, kMsgUserScroll, TB_ENDTRACK, s->sliderPosition());
    });
    QObject::connect(s, &QSlider::actionTriggered, [h, s](int action) {
      WORD code;
      switch (action) {
        case QAbstractSlider::SliderSingleStepAdd:
          code = TB_LINEDOWN;
          break;
        case QAbstractSlider::SliderSingleStepSub:
          code = TB_LINEUP;
          break;
        case QAbstractSlider::SliderPageStepAdd:
          code = TB_PAGEDOWN;
          break;
        case QAbstractSlider::SliderPageStepSub:
          code = TB_PAGEUP;
          break;
        case QAbstractSlider::SliderToMinimum:
          code = TB_TOP;
          break;
        case QAbstractSlider::SliderToMaximum:
          code = TB_BOTTOM;
          break;
        default:
          return;  // dragging: sliderMoved tells
      }
      Post(h, kMsgUserScroll, code, s->sliderPosition());
      Post(h, kMsgUserScroll, TB_ENDTRACK, s->sliderPosition());
    });
  } else if (auto* t = dynamic_cast<TabFrame*>(q)) {
    QTabBar* bar = t->bar;
    QObject::connect(bar, &QTabBar::currentChanged, [h, bar](int index) {
      // The tab control's procedure asks the parent first (TCN_SELCHANGING); until then the old tab stays.
      WindowPtr x = Get(h);
      if (!x) return;
      int model;
      {
        std::lock_guard<std::recursive_mutex> lk(Mu());
        model = x->ctl.tab_sel;
      }
      if (index == model) return;
      QSignalBlocker block(bar);
      bar->setCurrentIndex(model);
      Post(h, kMsgUserSelect, static_cast<WPARAM>(index), 0);
    });
  }
}

// A button's caption, its mnemonic underlined. The dialog manager answers the mnemonic keys, so the
// toolkit's own shortcut for them is taken off again.
void SetButtonText(QAbstractButton* b, const std::string& text) {
  if (b->text() == Text(text)) return;
  b->setText(Text(text));
  b->setShortcut(QKeySequence());
}

QWidget* MakeWidget(Window& w, QWidget* parent) {
  bool child = (w.style & WS_CHILD) != 0;
  Qt::WindowFlags flags = child ? Qt::WindowFlags() : TopLevelFlags(w);
  switch (w.kind) {
    case Kind::kButton:
      switch (w.style & BS_TYPEMASK) {
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case BS_3STATE:
        case BS_AUTO3STATE:
          return new Marked<QCheckBox>(parent);
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON: {
          auto* r = new Marked<QRadioButton>(parent);
          r->setAutoExclusive(false);
          return r;
        }
        case BS_GROUPBOX: {
          auto* g = new QGroupBox(parent);
          g->setAttribute(Qt::WA_TransparentForMouseEvents);
          return g;
        }
        default:
          return new Marked<QPushButton>(parent);
      }
    case Kind::kStatic: {
      DWORD type = w.style & SS_TYPEMASK;
      if (type == SS_ETCHEDHORZ || type == SS_ETCHEDVERT || type == SS_ETCHEDFRAME || type == SS_BLACKFRAME ||
          type == SS_GRAYFRAME || type == SS_WHITEFRAME) {
        auto* f = new QFrame(parent);
        f->setFrameStyle(type == SS_ETCHEDHORZ ? QFrame::HLine | QFrame::Sunken
                                               : (type == SS_ETCHEDVERT ? QFrame::VLine | QFrame::Sunken
                                                                        : QFrame::Box | QFrame::Sunken));
        return f;
      }
      auto* l = new QLabel(parent);
      l->setTextFormat(Qt::PlainText);
      return l;
    }
    case Kind::kEdit:
      return new QLineEdit(parent);
    case Kind::kCombo: {
      auto* c = new QComboBox(parent);
      c->setEditable((w.style & 0x3) != CBS_DROPDOWNLIST);
      c->setInsertPolicy(QComboBox::NoInsert);
      return c;
    }
    case Kind::kTrackbar: {
      auto* s = new QSlider((w.style & TBS_VERT) ? Qt::Vertical : Qt::Horizontal, parent);
      s->setInvertedAppearance((w.style & TBS_VERT) != 0);
      if (!(w.style & TBS_NOTICKS)) s->setTickPosition((w.style & TBS_BOTH) ? QSlider::TicksBothSides
                                                                             : QSlider::TicksBelow);
      return s;
    }
    case Kind::kTab:
      return new TabFrame(parent);
    case Kind::kCustom:
    case Kind::kDialog:
      return new Canvas(parent, flags);
  }
  return nullptr;
}

}  // namespace

bool Start() {
  std::lock_guard<std::mutex> lk(g_start_mu);
  if (g_state && g_state->pid == getpid()) return !g_state->headless && g_state->thread == std::this_thread::get_id();
  auto* s = new State();
  s->pid = getpid();
  s->thread = std::this_thread::get_id();
  if (QCoreApplication::instance()) {
    s->headless = true;
    g_state = s;
    return false;
  }
  const char* platform = getenv("QT_QPA_PLATFORM");
  const char* display = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  if ((!platform || !*platform) && (!display || !*display) && (!wayland || !*wayland)) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  static int argc = 1;
  static char arg0[] = "ryx";
  static char* argv[] = {arg0, nullptr};
  s->app = new QApplication(argc, argv);
  s->app->setQuitOnLastWindowClosed(false);
  s->qthread = s->app->thread();
  s->platform = QGuiApplication::platformName().toStdString();
  s->offscreen = s->platform == "offscreen" || s->platform == "minimal";
  if (s->platform == "xcb") {
    auto* watch = TrayWatch::Open();
    s->tray_watch = watch;
    const bool xembed = watch && watch->Owned();
    s->tray_without_selection = !xembed && QSystemTrayIcon::isSystemTrayAvailable();
    s->system_tray = xembed || s->tray_without_selection;
  } else {
    s->system_tray = !s->offscreen && QSystemTrayIcon::isSystemTrayAvailable();
  }
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    s->screen_w = screen->geometry().width();
    s->screen_h = screen->geometry().height();
    s->depth = screen->depth();
  }
  s->filter = new InputFilter();
  s->app->installEventFilter(s->filter);
  g_state = s;
  CurrentQueue()->qt = true;
  return true;
}

bool OnThisThread() {
  State* s = g_state;
  return s && !s->headless && s->pid == getpid() && s->thread == std::this_thread::get_id();
}

void Create(Window& w) {
  if (!OnThisThread()) return;
  QWidget* parent = nullptr;
  if (w.style & WS_CHILD) {
    parent = WidgetOf(w.parent);
    if (!parent) return;
  } else if (w.owner) {
    parent = WidgetOf(w.owner);
  }
  QWidget* q = MakeWidget(w, parent);
  if (!q) return;
  q->setProperty(kHwndProperty, QVariant::fromValue<qulonglong>(reinterpret_cast<uintptr_t>(w.hwnd)));
  if (w.kind == Kind::kButton && (w.style & BS_TYPEMASK) == BS_GROUPBOX) q->lower();
  w.widget = q;
  Connect(w, q);
  Sync(w);
}

void Destroy(Window& w) {
  auto* q = static_cast<QWidget*>(w.widget);
  w.widget = nullptr;
  if (q && OnThisThread()) delete q;
  if (g_state) {
    std::lock_guard<std::mutex> lk(g_state->dirty_mu);
    g_state->dirty.erase(w.hwnd);
  }
}

void Sync(Window& w) {
  auto* q = static_cast<QWidget*>(w.widget);
  if (!q || !OnThisThread()) return;
  QVariant seen = q->property("ryx_v");
  if (seen.isValid() && seen.toULongLong() == w.version) return;
  q->setProperty("ryx_v", QVariant::fromValue<qulonglong>(w.version));
  QSignalBlocker block(q);
  bool child = (w.style & WS_CHILD) != 0;
  RECT c = ClientRectOf(w);
  if (child) {
    q->setGeometry(w.rect.left, w.rect.top, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top);
  } else {
    POINT o = ClientOriginOnScreen(w);
    q->setGeometry(o.x, o.y, std::max<int>(1, c.right), std::max<int>(1, c.bottom));
    if (q->windowTitle() != Text(w.text)) q->setWindowTitle(Text(w.text));
  }
  if (w.dlg) {
    QFont f = FontFor(w.dlg->font_face, w.dlg->font_pixels);
    if (q->font() != f) q->setFont(f);
  }
  q->setEnabled(!(w.style & WS_DISABLED));
  q->setAcceptDrops((w.exstyle & WS_EX_ACCEPTFILES) != 0);
  switch (w.kind) {
    case Kind::kButton: {
      DWORD type = w.style & BS_TYPEMASK;
      if (auto* g = qobject_cast<QGroupBox*>(q)) {
        g->setTitle(StripMnemonic(w.text));
      } else if (auto* cb = qobject_cast<QCheckBox*>(q)) {
        SetButtonText(cb, w.text);
        cb->setTristate(type == BS_3STATE || type == BS_AUTO3STATE);
        cb->setCheckState(w.ctl.check == BST_CHECKED ? Qt::Checked
                                                     : (w.ctl.check == BST_INDETERMINATE ? Qt::PartiallyChecked
                                                                                         : Qt::Unchecked));
      } else if (auto* rb = qobject_cast<QRadioButton*>(q)) {
        SetButtonText(rb, w.text);
        rb->setChecked(w.ctl.check == BST_CHECKED);
      } else if (auto* pb = qobject_cast<QPushButton*>(q)) {
        SetButtonText(pb, w.text);
        pb->setDefault(type == BS_DEFPUSHBUTTON);
        // Only a change of the pushed state the program keeps goes to the widget: a press of the mouse in
        // progress is the widget's own, and showing the focus it moved here must not lift it, or the release
        // is no click.
        QVariant shown = pb->property("ryx_pushed");
        if (!shown.isValid() || shown.toBool() != w.ctl.pushed) {
          pb->setProperty("ryx_pushed", w.ctl.pushed);
          pb->setDown(w.ctl.pushed);
        }
      }
      break;
    }
    case Kind::kStatic:
      if (auto* l = qobject_cast<QLabel*>(q)) {
        DWORD type = w.style & SS_TYPEMASK;
        if (type == SS_ICON || type == SS_BITMAP) {
          auto im = GetImage(w.ctl.image);
          l->setPixmap(im ? QPixmap::fromImage(ToImage(*im)) : QPixmap());
        } else {
          l->setText((w.style & SS_NOPREFIX) ? Text(w.text) : StripMnemonic(w.text));
          Qt::Alignment a = Qt::AlignTop | (type == SS_CENTER ? Qt::AlignHCenter
                                                              : (type == SS_RIGHT ? Qt::AlignRight : Qt::AlignLeft));
          if (w.style & SS_CENTERIMAGE) a = (a & ~Qt::AlignTop) | Qt::AlignVCenter;
          l->setAlignment(a);
          l->setWordWrap(type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT);
        }
      }
      break;
    case Kind::kEdit:
      if (auto* e = qobject_cast<QLineEdit*>(q)) {
        if (e->text() != Text(w.text)) e->setText(Text(w.text));
        e->setReadOnly((w.style & ES_READONLY) != 0);
        e->setEchoMode((w.style & ES_PASSWORD) ? QLineEdit::Password : QLineEdit::Normal);
        e->setMaxLength(std::min(w.ctl.text_limit, 32767));
        e->setAlignment((w.style & ES_CENTER) ? Qt::AlignHCenter : ((w.style & ES_RIGHT) ? Qt::AlignRight : Qt::AlignLeft));
        if (w.ctl.sel_end > w.ctl.sel_start) {
          e->setSelection(static_cast<int>(w.ctl.sel_start), static_cast<int>(w.ctl.sel_end - w.ctl.sel_start));
        }
      }
      break;
    case Kind::kCombo:
      if (auto* cb = qobject_cast<QComboBox*>(q)) {
        QVariant lv = q->property("ryx_lv");
        if (!lv.isValid() || lv.toULongLong() != w.ctl.list_version) {
          q->setProperty("ryx_lv", QVariant::fromValue<qulonglong>(w.ctl.list_version));
          cb->clear();
          for (const auto& item : w.ctl.items) cb->addItem(Text(item));
        }
        cb->setCurrentIndex(w.ctl.cursel);
        if (cb->isEditable() && cb->currentText() != Text(w.text)) cb->setEditText(Text(w.text));
      }
      break;
    case Kind::kTrackbar:
      if (auto* s = qobject_cast<QSlider*>(q)) {
        s->setRange(w.ctl.range_min, w.ctl.range_max);
        s->setSingleStep(w.ctl.line_size);
        s->setPageStep(w.ctl.page_size);
        if (!s->isSliderDown()) s->setValue(w.ctl.pos);
      }
      break;
    case Kind::kTab:
      if (auto* t = dynamic_cast<TabFrame*>(q)) {
        QSignalBlocker block_bar(t->bar);
        QVariant lv = q->property("ryx_lv");
        if (!lv.isValid() || lv.toULongLong() != w.ctl.list_version) {
          q->setProperty("ryx_lv", QVariant::fromValue<qulonglong>(w.ctl.list_version));
          while (t->bar->count() > 0) t->bar->removeTab(0);
          for (const auto& tab : w.ctl.tabs) t->bar->addTab(StripMnemonic(tab.text));
        }
        t->bar->setCurrentIndex(w.ctl.tab_sel);
      }
      break;
    case Kind::kCustom:
    case Kind::kDialog:
      q->update();
      break;
  }
  q->setVisible((w.style & WS_VISIBLE) != 0);
}

void MarkDirty(HWND hwnd) {
  State* s = g_state;
  if (!s || s->headless || s->pid != getpid()) return;
  std::lock_guard<std::mutex> lk(s->dirty_mu);
  s->dirty.insert(hwnd);
}

void SyncDirty() {
  if (!OnThisThread()) return;
  for (int round = 0; round < 4; ++round) {
    std::set<HWND> todo;
    {
      std::lock_guard<std::mutex> lk(g_state->dirty_mu);
      todo.swap(g_state->dirty);
    }
    if (todo.empty()) return;
    std::lock_guard<std::recursive_mutex> lk(Mu());
    // Parents first, so that a child's widget finds its parent shown.
    for (HWND h : todo) {
      if (WindowPtr w = Get(h)) Sync(*w);
    }
  }
}

void Pump() {
  if (!OnThisThread()) return;
  SyncDirty();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  SyncDirty();
}

void Wait(Time deadline) {
  if (!OnThisThread()) return;
  QTimer timer;
  timer.setSingleShot(true);
  if (deadline != kForever) {
    Time left = deadline - Now();
    int ms = static_cast<int>(std::clamp<Time>((left + 9'999) / 10'000, 0, 24 * 3600 * 1000));
    timer.start(ms);
  }
  Clock::IdleScope idle;
  QAbstractEventDispatcher::instance()->processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
}

void WakeUp() {
  State* s = g_state;
  if (!s || s->headless || s->pid != getpid() || !s->qthread) return;
  if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance(s->qthread)) d->wakeUp();
}

void PictureChanged(Window& w) {
  if (auto* q = static_cast<QWidget*>(w.widget); q && OnThisThread()) q->update();
}

void Raise(Window& w) {
  auto* q = static_cast<QWidget*>(w.widget);
  if (!q || !OnThisThread()) return;
  SyncDirty();
  if (g_state->offscreen) return;  // nothing to raise on a screen nobody sees
  q->raise();
  if (q->isVisible()) q->activateWindow();
}

void Focus(Window& w) {
  auto* q = static_cast<QWidget*>(w.widget);
  if (q && OnThisThread()) q->setFocus(Qt::OtherFocusReason);
}

int ScreenWidth() { return g_state && g_state->pid == getpid() ? g_state->screen_w : 1024; }
int ScreenHeight() { return g_state && g_state->pid == getpid() ? g_state->screen_h : 768; }
int DisplayDepth() { return g_state && g_state->pid == getpid() ? g_state->depth : 32; }
bool TraySystem() { return g_state && g_state->pid == getpid() && g_state->system_tray; }

// Shows a Qt dialog and runs the thread's messages until it is done.
template <class D>
void RunQtDialog(D* dialog, HWND owner) {
  bool reenable = owner && IsWindow(owner) && IsWindowEnabled(owner);
  if (reenable) EnableWindow(owner, FALSE);
  bool done = false;
  QObject::connect(dialog, &QDialog::finished, [&done] {
    done = true;
    PostMessageA(nullptr, kMsgWake, 0, 0);
  });
  dialog->setModal(true);
  dialog->show();
  ModalLoop([&] { return done; }, nullptr);
  // Left unanswered (the process ends): closed as by Escape, while what its signal reaches still lives.
  if (!done) dialog->reject();
  if (reenable && IsWindow(owner)) EnableWindow(owner, TRUE);
}

std::optional<int> MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) {
  if (!OnThisThread() || g_state->offscreen) return std::nullopt;
  QMessageBox box;
  box.setWindowTitle(Text(caption.empty() ? "Error" : caption));
  box.setText(Text(text));
  switch (type & 0xF0) {
    case MB_ICONERROR:
      box.setIcon(QMessageBox::Critical);
      break;
    case MB_ICONQUESTION:
      box.setIcon(QMessageBox::Question);
      break;
    case MB_ICONWARNING:
      box.setIcon(QMessageBox::Warning);
      break;
    case MB_ICONINFORMATION:
      box.setIcon(QMessageBox::Information);
      break;
    default:
      break;
  }
  struct Choice {
    QMessageBox::StandardButton button;
    int id;
  };
  std::vector<Choice> choices;
  switch (type & 0xF) {
    case MB_OKCANCEL:
      choices = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
      break;
    case 2:
      choices = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
      break;
    case MB_YESNOCANCEL:
      choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
      break;
    case MB_YESNO:
      choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
      break;
    case 5:
      choices = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
      break;
    default:
      choices = {{QMessageBox::Ok, IDOK}};
      break;
  }
  QMessageBox::StandardButtons buttons;
  for (auto& c : choices) buttons |= c.button;
  box.setStandardButtons(buttons);
  // A box of a process that is ending is not shown: it answers as if cancelled.
  if (!ryx::user::ModalLoopsEnded()) RunQtDialog(&box, owner);
  QAbstractButton* clicked = box.clickedButton();
  QMessageBox::StandardButton b = clicked ? box.standardButton(clicked) : QMessageBox::NoButton;
  for (auto& c : choices) {
    if (c.button == b) return c.id;
  }
  for (auto& c : choices) {
    if (c.id == IDCANCEL) return IDCANCEL;
  }
  return choices.front().id;
}

std::optional<std::optional<std::string>> FileDialog(bool save, const std::string& title,
                                                     const std::vector<std::pair<std::string, std::string>>& filters,
                                                     int filter_index, const std::string& initial, DWORD flags) {
  if (!OnThisThread() || g_state->offscreen) return std::nullopt;
  QFileDialog dialog;
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setWindowTitle(Text(title.empty() ? (save ? "Save As" : "Open") : title));
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save || !(flags & OFN_FILEMUSTEXIST) ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  QStringList names;
  for (const auto& [desc, pattern] : filters) {
    std::string p = pattern;
    for (char& ch : p) {
      if (ch == ';') ch = ' ';
    }
    names << Text(desc + " (" + p + ")");
  }
  if (!names.isEmpty()) {
    dialog.setNameFilters(names);
    if (filter_index >= 1 && filter_index <= names.size()) dialog.selectNameFilter(names[filter_index - 1]);
  }
  if (!initial.empty()) dialog.selectFile(Text(initial));
  if (!ryx::user::ModalLoopsEnded()) RunQtDialog(&dialog, nullptr);
  if (dialog.result() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::optional<std::optional<std::string>>(std::optional<std::string>());
  }
  return std::optional<std::optional<std::string>>(dialog.selectedFiles().first().toStdString());
}

static void AddItems(QMenu* qm, HMENU menu) {
  auto m = GetMenuData(menu);
  if (!m) return;
  for (const auto& it : m->items) {
    if (it.flags & MF_SEPARATOR) {
      qm->addSeparator();
    } else if (it.popup) {
      AddItems(qm->addMenu(Text(it.text)), it.popup);
    } else {
      QAction* a = qm->addAction(Text(it.text));
      a->setData(static_cast<uint>(it.id));
      a->setEnabled(!(it.flags & (MF_GRAYED | MF_DISABLED)));
      if (it.flags & MF_CHECKED) {
        a->setCheckable(true);
        a->setChecked(true);
      }
      if (it.flags & MF_DEFAULT) {
        QFont f = a->font();
        f.setBold(true);
        a->setFont(f);
      }
    }
  }
}

std::optional<UINT> PopupMenu(HMENU menu, int x, int y) {
  if (!OnThisThread() || g_state->offscreen) return std::nullopt;
  if (ryx::user::ModalLoopsEnded()) return 0;
  QMenu qm;
  AddItems(&qm, menu);
  UINT chosen = 0;
  bool done = false;
  QObject::connect(&qm, &QMenu::triggered, [&](QAction* a) { chosen = a->data().toUInt(); });
  QObject::connect(&qm, &QMenu::aboutToHide, [&] {
    done = true;
    PostMessageA(nullptr, kMsgWake, 0, 0);
  });
  qm.popup(QPoint(x, y));
  ModalLoop([&] { return done; }, nullptr);
  if (!done) qm.close();  // dismissed: the process ends
  // The chosen action's signal comes once the menu has closed.
  QCoreApplication::processEvents();
  return ryx::user::ModalLoopsEnded() ? 0 : chosen;
}

namespace {

void Forget(TrayEntry& e) {
  delete e.system;
  delete e.system_clicks;
  delete e.stand_in;
  e = TrayEntry{};
}

// The icons, shown again where they now belong (in the notification area, or as stand-ins).
void RebuildTrays() {
  std::vector<std::pair<HWND, UINT>> keys;
  for (auto& [key, entry] : g_state->trays) {
    Forget(entry);
    keys.push_back(key);
  }
  g_state->trays.clear();
  for (const auto& [hwnd, id] : keys) TrayUpdate(hwnd, id, true);
}

}  // namespace

void TrayUpdate(HWND hwnd, UINT id, bool present) {
  if (!OnThisThread()) return;
  auto key = std::make_pair(hwnd, id);
  auto& trays = g_state->trays;
  auto it = trays.find(key);
  TrayIcon t;
  if (!present || !FindTrayIcon(hwnd, id, &t)) {
    if (it != trays.end()) {
      Forget(it->second);
      trays.erase(it);
    }
    return;
  }
  TrayEntry& e = trays[key];
  QPixmap pixmap;
  if (auto im = GetImage(t.icon)) pixmap = QPixmap::fromImage(ToImage(*im));
  if (g_state->system_tray) {
    if (!e.system) {
      e.system = new QSystemTrayIcon();
      auto* clicks = new ClickSorter(hwnd, id);
      e.system_clicks = clicks;
      // The desktop's icon reports presses (and a second press as a double-click), not where they were: the
      // pointer is there.
      QObject::connect(e.system, &QSystemTrayIcon::activated, clicks, [clicks](QSystemTrayIcon::ActivationReason r) {
        const QPoint at = QCursor::pos();
        switch (r) {
          case QSystemTrayIcon::Trigger:
            clicks->Press(false, at);
            clicks->Release(false);
            break;
          case QSystemTrayIcon::Context:
            clicks->Press(true, at);
            clicks->Release(true);
            break;
          case QSystemTrayIcon::DoubleClick:
            clicks->Double(false, at);
            clicks->Release(false);
            break;
          default:
            break;
        }
      });
    }
    e.system->setIcon(QIcon(pixmap));
    e.system->setToolTip(Text(t.tip));
    e.system->show();
  } else {
    if (!e.stand_in) e.stand_in = new TrayStandIn(hwnd, id);
    auto* s = static_cast<TrayStandIn*>(e.stand_in);
    s->pixmap = pixmap;
    s->setToolTip(Text(t.tip));
    s->setWindowTitle(StandInTitle(t.tip));
    s->show();
    s->update();
  }
}

bool ClickTray(HWND hwnd, UINT id, UINT mouse_message) {
  TrayIcon t;
  if (!FindTrayIcon(hwnd, id, &t)) return false;
  if (OnThisThread()) {
    auto it = g_state->trays.find({hwnd, id});
    if (it == g_state->trays.end()) return false;
    // The click is made where the icon is, and is already sorted (a click, or a double-click).
    QPoint at = QCursor::pos();
    if (it->second.stand_in) {
      at = it->second.stand_in->geometry().center();
    } else if (it->second.system && it->second.system->geometry().isValid()) {
      at = it->second.system->geometry().center();
    }
    SetCursorPosInternal({at.x(), at.y()});
  }
  if (!t.callback) return false;
  Post(hwnd, t.callback, id, static_cast<LPARAM>(mouse_message));
  if (mouse_message == WM_LBUTTONDOWN) Post(hwnd, t.callback, id, WM_LBUTTONUP);
  if (mouse_message == WM_RBUTTONDOWN) Post(hwnd, t.callback, id, WM_RBUTTONUP);
  return true;
}

bool PointerPos(POINT* at) {
  if (!OnThisThread() || g_state->offscreen) return false;
  const QPoint p = QCursor::pos();
  *at = {p.x(), p.y()};
  return true;
}

bool MovePointer(int x, int y) {
  if (!OnThisThread() || g_state->offscreen) return false;
  QCursor::setPos(x, y);
  return true;
}

}  // namespace ryx::user::win::render

namespace ryx::user::win {

void DialogBaseUnits(const std::string& face, int point_size, int* base_x, int* base_y, int* font_pixels) {
  int pt = point_size > 0 ? point_size : 8;
  *font_pixels = (pt * 96 + 36) / 72;
  render::Start();
  if (!render::OnThisThread()) {
    // A thread without the renderer measures nothing; these are the usual units of an 8-point dialog font.
    *base_x = 6;
    *base_y = 13;
    return;
  }
  // As Windows does: the average width of the letters, rounded, and the font's height.
  QFontMetrics fm(render::FontFor(face, *font_pixels));
  int width = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  *base_x = (width / 26 + 1) / 2;
  *base_y = fm.height();
}

}  // namespace ryx::user::win

namespace ryx::user {

using win::render::g_state;
using win::render::OnThisThread;

bool RendererActive() { return g_state && !g_state->headless && g_state->pid == getpid(); }
std::string RendererPlatform() { return RendererActive() ? g_state->platform : std::string(); }

void PumpRenderer() { win::render::Pump(); }

bool GrabWindowPng(HWND hwnd, const std::string& path) {
  if (!OnThisThread()) return false;
  win::render::SyncDirty();
  QWidget* q = win::render::WidgetOf(hwnd);
  if (!q) return false;
  // Made in memory, then written whole: a file there is replaced only by a finished picture.
  QByteArray png;
  QBuffer buffer(&png);
  if (!buffer.open(QIODevice::WriteOnly) || !q->grab().save(&buffer, "PNG")) return false;
  std::string error;
  return files::WriteWholeFile(path, png.constData(), static_cast<size_t>(png.size()), true, &error);
}

namespace {

// The widget that takes a synthetic click at a point of the window's client area.
QWidget* Target(HWND hwnd, QPoint* local) {
  win::render::SyncDirty();
  QWidget* q = win::render::WidgetOf(hwnd);
  if (!q) return nullptr;
  if (QWidget* inner = q->childAt(*local); inner && !win::render::HwndOfWidget(inner)) {
    *local = inner->mapFrom(q, *local);
    return inner;
  }
  return q;
}

bool Mouse(HWND hwnd, POINT p, bool dbl) {
  if (!OnThisThread() || !win::render::WidgetOf(hwnd)) {
    if (!IsWindow(hwnd) || !IsWindowEnabled(hwnd)) return false;
    LPARAM at = MAKELPARAM(static_cast<WORD>(p.x), static_cast<WORD>(p.y));
    PostMessageA(hwnd, dbl ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageA(hwnd, WM_LBUTTONUP, 0, at);
    return true;
  }
  QPoint local(p.x, p.y);
  QWidget* t = Target(hwnd, &local);
  if (!t || !t->isEnabled() || !t->isVisibleTo(t->window())) return false;
  QPointF at(local), global(t->mapToGlobal(local));
  QMouseEvent press(dbl ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  if (dbl) {
    QMouseEvent first(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent up(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(t, &first);
    QApplication::sendEvent(t, &up);
  }
  QApplication::sendEvent(t, &press);
  QApplication::sendEvent(t, &release);
  return true;
}

POINT Middle(HWND hwnd) {
  RECT r{};
  GetClientRect(hwnd, &r);
  return {r.right / 2, r.bottom / 2};
}

template <class T>
T* Widget(HWND hwnd) {
  if (!OnThisThread()) return nullptr;
  win::render::SyncDirty();
  auto* q = dynamic_cast<T*>(win::render::WidgetOf(hwnd));
  return q && q->isEnabled() ? q : nullptr;
}

// A key as a keyboard sends it: the modifiers go down before it and up after it.
bool SendKey(QWidget* t, int vk, Qt::KeyboardModifiers mods, const QString& text) {
  int key = vk == VK_TAB && (mods & Qt::ShiftModifier) ? Qt::Key_Backtab : win::render::QtKey(vk);
  if (!key) key = text.isEmpty() ? 0 : text.at(0).toUpper().unicode();
  if (!key) return false;
  const std::pair<Qt::KeyboardModifier, int> modifiers[] = {
      {Qt::ShiftModifier, Qt::Key_Shift}, {Qt::ControlModifier, Qt::Key_Control}, {Qt::AltModifier, Qt::Key_Alt}};
  Qt::KeyboardModifiers held;
  for (const auto& [m, k] : modifiers) {
    if (!(mods & m)) continue;
    QKeyEvent down(QEvent::KeyPress, k, held);
    QApplication::sendEvent(t, &down);
    held |= m;
  }
  QKeyEvent press(QEvent::KeyPress, key, mods, text);
  QKeyEvent release(QEvent::KeyRelease, key, mods, text);
  QApplication::sendEvent(t, &press);
  QApplication::sendEvent(t, &release);
  for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it) {
    if (!(mods & it->first)) continue;
    held &= ~it->first;
    QKeyEvent up(QEvent::KeyRelease, it->second, held);
    QApplication::sendEvent(t, &up);
  }
  return true;
}

QWidget* KeyTarget(HWND hwnd) {
  QWidget* q = win::render::WidgetOf(hwnd);
  if (!q) return nullptr;
  if (auto* c = qobject_cast<QComboBox*>(q); c && c->lineEdit()) return c->lineEdit();
  return q;
}

}  // namespace

bool ClickWindow(HWND hwnd) { return Mouse(hwnd, Middle(hwnd), false); }
bool ClickWindowAt(HWND hwnd, POINT p) { return Mouse(hwnd, p, false); }
bool DoubleClickWindow(HWND hwnd) { return Mouse(hwnd, Middle(hwnd), true); }

bool ChooseComboItem(HWND combo, int index) {
  if (!OnThisThread()) {
    if (!IsWindowEnabled(combo)) return false;
    return PostMessageA(combo, win::kMsgUserSelect, static_cast<WPARAM>(index), 0) != FALSE;
  }
  auto* c = Widget<QComboBox>(combo);
  if (!c || index < 0 || index >= c->count()) return false;
  c->setCurrentIndex(index);
  Q_EMIT c->activated(index);
  return true;
}

bool MoveTrackbar(HWND trackbar, int position) {
  auto* s = Widget<QSlider>(trackbar);
  if (!s) return false;
  s->setSliderDown(true);
  s->setSliderPosition(position);
  s->setSliderDown(false);
  return true;
}

bool StepTrackbar(HWND trackbar, WORD code) {
  auto* s = Widget<QSlider>(trackbar);
  if (!s) return false;
  QAbstractSlider::SliderAction a;
  switch (code) {
    case TB_LINEUP:
      a = QAbstractSlider::SliderSingleStepSub;
      break;
    case TB_LINEDOWN:
      a = QAbstractSlider::SliderSingleStepAdd;
      break;
    case TB_PAGEUP:
      a = QAbstractSlider::SliderPageStepSub;
      break;
    case TB_PAGEDOWN:
      a = QAbstractSlider::SliderPageStepAdd;
      break;
    case TB_TOP:
      a = QAbstractSlider::SliderToMinimum;
      break;
    case TB_BOTTOM:
      a = QAbstractSlider::SliderToMaximum;
      break;
    default:
      return false;
  }
  s->triggerAction(a);
  return true;
}

bool ChooseTab(HWND tab, int index) {
  auto* t = Widget<win::render::TabFrame>(tab);
  if (!t || index < 0 || index >= t->bar->count()) return false;
  t->bar->setCurrentIndex(index);
  return true;
}

bool TypeText(HWND hwnd, const std::string& text) {
  if (!OnThisThread() || !IsWindowEnabled(hwnd)) return false;
  SetFocus(hwnd);
  win::render::SyncDirty();
  QWidget* t = KeyTarget(hwnd);
  if (!t) return false;
  for (char ch : text) SendKey(t, 0, Qt::NoModifier, QString(QChar(static_cast<uchar>(ch))));
  return true;
}

bool PressKey(HWND hwnd, int virtual_key, bool shift, bool control, bool alt) {
  if (!OnThisThread()) return false;
  win::render::SyncDirty();
  QWidget* t = KeyTarget(hwnd);
  if (!t) return false;
  QString text;
  if (virtual_key == VK_RETURN) text = QStringLiteral("\r");
  if (virtual_key == VK_TAB) text = QStringLiteral("\t");
  if (virtual_key == VK_ESCAPE) text = QString(QChar(0x1B));
  if (virtual_key == VK_SPACE) text = QStringLiteral(" ");
  if (!control && ((virtual_key >= 'A' && virtual_key <= 'Z') || (virtual_key >= '0' && virtual_key <= '9'))) {
    text = QString(QChar(virtual_key)).toLower();
  }
  Qt::KeyboardModifiers mods;
  if (shift) mods |= Qt::ShiftModifier;
  if (control) mods |= Qt::ControlModifier;
  if (alt) mods |= Qt::AltModifier;
  return SendKey(t, virtual_key, mods, text);
}

bool DropFiles(HWND hwnd, const std::vector<std::string>& paths, POINT p) {
  if (!OnThisThread() || !win::render::WidgetOf(hwnd)) {
    HWND target = win::render::DropTarget(hwnd);
    if (!target) return false;
    POINT pt = p;
    MapWindowPoints(hwnd, target, &pt, 1);
    HDROP drop = win::MakeDrop(paths, pt);
    return drop && PostMessageA(target, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
  }
  QPoint local(p.x, p.y);
  QWidget* t = Target(hwnd, &local);
  if (!t) return false;
  QMimeData mime;
  QList<QUrl> urls;
  for (const auto& path : paths) urls << QUrl::fromLocalFile(QString::fromStdString(path));
  mime.setUrls(urls);
  QDragEnterEvent enter(local, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(t, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(local), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(t, &drop);
  return drop.isAccepted();
}

bool CloseWindowByUser(HWND hwnd) {
  if (!OnThisThread()) return PostMessageA(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0) != FALSE;
  QWidget* q = win::render::WidgetOf(hwnd);
  if (!q || !q->isWindow()) return false;
  q->close();
  return true;
}

bool ClickTrayIcon(HWND owner, UINT id, UINT mouse_message) {
  return win::render::ClickTray(owner, id, mouse_message);
}

}  // namespace ryx::user
