// What every window of the desktop program shares about its frame and size:
// the title bar each kind of window gets, the size it opens at (its layout
// in dialog units, grown where texts and fonts need more, kept on the
// screen), buttons whose texts always fit, and the edit box with a button
// at its right end that the folder fields use.
//
// Window managers differ in what they make of a window's wishes: most follow
// the Motif hints Qt and OfferNoCloseFunction set, and show neither
// minimise nor maximise box on a dialog and no close box on a window that
// offers none; some (Openbox) keep the minimise and close boxes whatever a
// window says, and offer maximise only for windows that can be resized.
#pragma once

#include <QSize>
#include <QWidget>

class QLineEdit;
class QPushButton;

// Title bar of a dialog: a title and a close box, no minimise or maximise
// box.
Qt::WindowFlags DialogWindowFlags();
// Title bar of a window that only its own buttons end: a title, no box at
// all.
Qt::WindowFlags TitleOnlyWindowFlags();

// Tells the window manager that `window` (shown or about to be) offers no
// close, minimise or maximise function. Qt has no flag for a titled window
// without them, so on X11 this sets the window's Motif hints itself; on
// other platforms the flags of TitleOnlyWindowFlags() are all there is.
void OfferNoCloseFunction(QWidget* window);

// Where `window` is on the screen with the frame the window manager has put
// around it (logical pixels). On X11 the frame is asked of the X server
// itself, which knows it as soon as the window manager has made it; Qt's
// frameGeometry() may lag behind or be wrong until then.
QRect WindowFrameOnScreen(QWidget* window);

// The size `window` opens at: `designed` (its layout in dialog units), or
// more where its layout needs more for its texts and font, and no more than
// the screen it opens on can show with a window frame around it (unless its
// layout cannot be smaller).
QSize FirstShowSize(QWidget* window, QSize designed);
// Sizes a window that can be resized for its first showing.
void SizeForFirstShow(QWidget* window, QSize designed);
// Gives a dialog that one size: it is made for its content, and a window
// manager offers no maximise box for a window of one size.
void FixDialogSize(QWidget* dialog, QSize designed);
// The area of `window`'s screen (or the primary one) a window may take.
QRect AvailableArea(const QWidget* window);
// Moves (and if need be shrinks) `window` so that its frame, as the window
// manager has put it around the window, lies on the screen.
void KeepFrameOnScreen(QWidget* window);

// The smallest size at which `button` shows its text whole in its style,
// with the style's margin on either side (less than the style's preferred
// size, which may add a minimum width).
QSize TextFittingSize(const QPushButton* button);

// An edit box with a push button at its right end, drawn as one field: the
// folder fields of the main window and of the settings dialog.
class CFieldWithButton : public QWidget {
 public:
  CFieldWithButton(const QString& buttonText, QWidget* parent);
  QLineEdit* Edit() const { return m_edit; }
  QPushButton* Button() const { return m_button; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  // The frame shows the edit's focus.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FitButton();

  QLineEdit* m_edit = nullptr;
  QPushButton* m_button = nullptr;
};
