/*
 * Decides how windows are framed, how large they open and where they end up, and builds a field
 * that joins an edit box and a button. A window's opening size is worked out in FirstShowSize from
 * its layout and AvailableArea, then applied as a changeable or a fixed size. KeepFrameOnScreen
 * corrects the position later from the real frame, so it is of use once the window manager has
 * placed the window. The X11 code needs both a build with ZELK_WITH_XCB and the "xcb" platform at
 * run time; elsewhere Qt's own values serve.
 */
#include "ui/WindowLayout.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QWindow>
#include <algorithm>

#ifdef ZELK_WITH_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

// CustomizeWindowHint switches off Qt's default title bar hints, so a window gets just the boxes
// listed here.
Qt::WindowFlags DialogWindowFlags() {
  return Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
         Qt::WindowCloseButtonHint;
}

Qt::WindowFlags TitleOnlyWindowFlags() {
  return Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
}

void OfferNoCloseFunction(QWidget* window) {
#ifdef ZELK_WITH_XCB
  // A build with XCB can still run on another platform, such as Wayland, where there is no X
  // connection to use.
  if (QGuiApplication::platformName() != "xcb") return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  const char name[] = "_MOTIF_WM_HINTS";
  // The length leaves out the terminating zero (15 characters), and the 0 before it has the server
  // create the atom if it does not exist yet.
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
  if (atom == nullptr) return;
  // flags (functions and decorations given), functions (move, resize),
  // decorations (border, resize handles, title), input mode, status.
  enum : uint32_t { kFunctions = 1, kDecorations = 2 };
  enum : uint32_t { kResize = 2, kMove = 4 };
  enum : uint32_t { kBorder = 2, kResizeHandles = 4, kTitle = 8 };
  // The values come to 3, 6 and 14. Functions are listed by what is allowed, so close, minimise
  // and maximise are refused by their absence.
  const uint32_t hints[5] = {kFunctions | kDecorations, kResize | kMove,
                             kBorder | kResizeHandles | kTitle, 0, 0};
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()),
                      atom->atom, atom->atom, 32, 5, hints);
  // XCB buffers requests; without the flush the hints could reach the server too late for the
  // window manager.
  xcb_flush(connection);
  free(atom);
#else
  (void)window;
#endif
}

QRect WindowFrameOnScreen(QWidget* window) {
#ifdef ZELK_WITH_XCB
  auto* x11 = QGuiApplication::platformName() == "xcb"
                  ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                  : nullptr;
  if (x11 != nullptr && x11->connection() != nullptr && window->isVisible()) {
    xcb_connection_t* connection = x11->connection();
    // The window's topmost ancestor below the root: the frame, when the
    // window manager has put the window into one.
    xcb_window_t frame = xcb_window_t(window->winId());
    // Each step asks the server for one parent. The limit bounds the climb, and when a query fails
    // the last window reached is measured.
    for (int depth = 0; depth < 8; ++depth) {
      xcb_query_tree_reply_t* tree =
          xcb_query_tree_reply(connection, xcb_query_tree(connection, frame), nullptr);
      if (tree == nullptr) break;
      const bool top = tree->parent == tree->root || tree->parent == XCB_NONE;
      const xcb_window_t parent = tree->parent;
      free(tree);
      if (top) break;
      frame = parent;
    }
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, frame), nullptr);
    if (geometry != nullptr) {
      const qreal ratio = window->devicePixelRatioF();
      const int border = geometry->border_width;
      // X gives the size without the border, so the border counts on both sides: 800 wide with a
      // border of 1 makes 802.
      const QRect device(geometry->x, geometry->y, geometry->width + 2 * border,
                         geometry->height + 2 * border);
      free(geometry);
      // The server counts device pixels and Qt's window geometry logical ones: at a ratio of 1.5,
      // 1200 becomes 800.
      return QRect(qRound(device.x() / ratio), qRound(device.y() / ratio),
                   qRound(device.width() / ratio), qRound(device.height() / ratio));
    }
  }
#endif
  return window->frameGeometry();
}

QRect AvailableArea(const QWidget* window) {
  QScreen* screen = window != nullptr ? window->screen() : nullptr;
  // A window with a parent is measured against the parent's screen, even if Qt still assigns it to
  // another one.
  if (window != nullptr && window->parentWidget() != nullptr)
    screen = window->parentWidget()->window()->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

QSize FirstShowSize(QWidget* window, QSize designed) {
  // Style and font must be settled before the size hint is read, or the hint would be for the
  // wrong text size.
  window->ensurePolished();
  if (QLayout* layout = window->layout()) layout->activate();
  QSize size = designed.expandedTo(window->sizeHint());
  // With wrapping texts the height depends on the width, so it is asked again for the width just
  // chosen.
  if (QLayout* layout = window->layout(); layout != nullptr && layout->hasHeightForWidth())
    size.setHeight(std::max(size.height(), layout->totalHeightForWidth(size.width())));
  // Room for the frame the window manager adds: borders, and a title bar
  // of about two lines of text.
  const int line = window->fontMetrics().height();
  const QSize frame(16, 2 * line + 16);
  const QSize room = AvailableArea(window).size() - frame;
  // The order matters: the minimum is applied last and wins over the screen. With room for 1008
  // and a minimum of 1100, a width designed as 1200 becomes 1100.
  return size.boundedTo(room).expandedTo(window->minimumSizeHint());
}

void SizeForFirstShow(QWidget* window, QSize designed) {
  window->resize(FirstShowSize(window, designed));
}

void FixDialogSize(QWidget* dialog, QSize designed) {
  dialog->setFixedSize(FirstShowSize(dialog, designed));
}

QSize TextFittingSize(const QPushButton* button) {
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  if (button->isDefault()) option.features |= QStyleOptionButton::DefaultButton;
  if (button->autoDefault()) option.features |= QStyleOptionButton::AutoDefaultButton;
  // What the style keeps of a button's rectangle for its label.
  const QSize probe(1000, 500);
  // Measured on a rectangle much larger than the label needs: if the style leaves 990 x 490 of it,
  // the inset is 10 x 10.
  option.rect = QRect(QPoint(0, 0), probe);
  const QRect contents =
      button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
  const QSize inset = probe - contents.size();
  // TextShowMnemonic keeps the "&" of a shortcut from being counted as a visible character.
  const QSize text = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
  const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, button);
  return QSize(text.width() + inset.width() + margin, text.height() + inset.height());
}

// ---------------------------------------------------------------------------

CFieldWithButton::CFieldWithButton(const QString& buttonText, QWidget* parent) : QWidget(parent) {
  m_edit = new QLineEdit(this);
  // The edit draws no frame of its own because paintEvent draws one around both controls.
  m_edit->setFrame(false);
  m_button = new QPushButton(buttonText, this);
  // Otherwise Enter in the edit could press this button in a dialog.
  m_button->setAutoDefault(false);
  auto* row = new QHBoxLayout(this);
  row->setSpacing(0);
  row->addWidget(m_edit, 1);
  row->addWidget(m_button);
  setFocusProxy(m_edit);
  m_edit->installEventFilter(this);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Comes last, as it needs the layout and both controls.
  FitButton();
}

void CFieldWithButton::FitButton() {
  QStyleOptionFrame option;
  option.initFrom(m_edit);
  const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, m_edit);
  // The margins keep the controls off the frame that paintEvent draws with this same width.
  layout()->setContentsMargins(frame, frame, frame, frame);
  const QSize fit = TextFittingSize(m_button);
  m_button->setFixedWidth(fit.width());
  m_button->setMinimumHeight(fit.height());
  m_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  // The edit takes at least the height the button needs.
  m_edit->setMinimumHeight(fit.height());
}

void CFieldWithButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) FitButton();
  QWidget::changeEvent(event);
}

bool CFieldWithButton::eventFilter(QObject* watched, QEvent* event) {
  // The frame belongs to this widget, which Qt does not repaint just because its child's focus
  // changes. The event itself still goes on to the edit.
  if (watched == m_edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
    update();
  return QWidget::eventFilter(watched, event);
}

void CFieldWithButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionFrame option;
  option.initFrom(this);
  option.rect = rect();
  option.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
  option.midLineWidth = 0;
  option.state |= QStyle::State_Sunken;
  if (m_edit->hasFocus()) option.state |= QStyle::State_HasFocus;
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
}

void KeepFrameOnScreen(QWidget* window) {
  const QRect area = AvailableArea(window);
  const QRect frame = WindowFrameOnScreen(window);
  if (area.contains(frame)) return;
  const QSize border = frame.size() - window->size();
  // The frame must fit along with the contents, but the window's minimum size wins over the area.
  const QSize fitting = window->size().boundedTo(area.size() - border).expandedTo(window->minimumSize());
  if (fitting != window->size()) window->resize(fitting);
  const QSize whole = fitting + border;
  // right() is the last pixel inside, hence the + 1. In an area 1920 wide from 0, a frame 800 wide
  // at 1500 moves to 1120. The inner max keeps the clamp's bounds in order when the window is
  // wider than the area; its left edge then stays visible.
  const int x = std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - whole.width()));
  const int y = std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - whole.height()));
  // For a top-level window move() places the frame's corner, not that of the contents, so x and y
  // need no border added.
  window->move(x, y);
}
