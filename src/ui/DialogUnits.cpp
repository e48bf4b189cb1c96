/*
 * Measures a font once and turns layout sizes given in dialog units into whole pixels.
 */
#include "ui/DialogUnits.h"

#include <QFontMetrics>
#include <algorithm>

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters =
      metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  m_charWidth = std::max(metrics.averageCharWidth(), (letters / 26 + 1) / 2);
  if (m_charWidth <= 0) m_charWidth = 6;
  m_charHeight = metrics.height() > 0 ? metrics.height() : 13;
}

// Adding 2, half the divisor, rounds to nearest: 7 units at width 6 give (42 + 2) / 4 = 11 pixels,
// not 10.
int DialogUnits::X(int units) const { return (units * m_charWidth + 2) / 4; }

int DialogUnits::Y(int units) const { return (units * m_charHeight + 4) / 8; }

QSize DialogUnits::Size(int width, int height) const { return QSize(X(width), Y(height)); }
