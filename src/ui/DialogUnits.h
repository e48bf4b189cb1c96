// Window layouts are designed in dialog units, so that they keep their
// proportions with any font: a horizontal unit is a quarter of the font's
// average character width, a vertical unit an eighth of its height. The
// average width is taken over the letters A-Z and a-z when that is more than
// the font's own figure, which is what the layouts were drawn against.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

class QWidget;

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);

  int X(int units) const;
  int Y(int units) const;
  QRect Rect(int x, int y, int width, int height) const;
  QSize Size(int width, int height) const;

  // Places `widget` at the given position and size (dialog units) inside its
  // parent.
  void Place(QWidget* widget, int x, int y, int width, int height) const;
  // The same for a control that shows a text (label, check box, radio
  // button): it grows to its text's size where the layout is too small for
  // the font, keeping its left edge and its vertical centre.
  void PlaceText(QWidget* widget, int x, int y, int width, int height) const;

 private:
  int m_charWidth;
  int m_charHeight;
};
