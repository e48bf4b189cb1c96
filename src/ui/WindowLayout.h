// What every window of the desktop program shares about its frame and size:
// the title bar each kind of window gets, the size it opens at (its layout
// in dialog units, grown where texts and fonts need more, kept on the
// screen), buttons whose texts always fit, and the edit box with a button
// at its right end that the folder fields use.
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

// Sizes `window` for its first showing: `designed` (its layout in dialog
// units), or more where its layout needs more, and no more than the screen
// it opens on can show with a window frame around it. Centred over its
// parent window, or on that screen.
void SizeForFirstShow(QWidget* window, QSize designed);
// The area of `window`'s screen (or the primary one) a window may take.
QRect AvailableArea(const QWidget* window);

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
