#include "ui/DialogUnits.h"

#include <QFontMetrics>
#include <QWidget>

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  m_charWidth = metrics.averageCharWidth() > 0 ? metrics.averageCharWidth() : 6;
  m_charHeight = metrics.height() > 0 ? metrics.height() : 13;
}

int DialogUnits::X(int units) const { return (units * m_charWidth + 2) / 4; }

int DialogUnits::Y(int units) const { return (units * m_charHeight + 4) / 8; }

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
  return QRect(X(x), Y(y), X(width), Y(height));
}

QSize DialogUnits::Size(int width, int height) const { return QSize(X(width), Y(height)); }

void DialogUnits::Place(QWidget* widget, int x, int y, int width, int height) const {
  widget->setGeometry(Rect(x, y, width, height));
}
