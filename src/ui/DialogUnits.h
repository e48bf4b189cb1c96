// Window layouts are designed in dialog units, so that they keep their
// proportions with any font: a horizontal unit is a quarter of the font's
// average character width, a vertical unit an eighth of its height. The
// average width is taken over the letters A-Z and a-z when that is more than
// the font's own figure, which is what the layouts were drawn against.
#pragma once

#include <QFont>
#include <QSize>

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);

  int X(int units) const;
  int Y(int units) const;
  QSize Size(int width, int height) const;

 private:
  int m_charWidth;
  int m_charHeight;
};
