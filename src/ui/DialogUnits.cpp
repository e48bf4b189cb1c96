#include "ui/DialogUnits.h"

#include <QFontMetrics>
#include <QWidget>
#include <algorithm>

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters =
      metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  m_charWidth = std::max(metrics.averageCharWidth(), (letters / 26 + 1) / 2);
  if (m_charWidth <= 0) m_charWidth = 6;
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

void DialogUnits::PlaceText(QWidget* widget, int x, int y, int width, int height) const {
  QRect r = Rect(x, y, width, height);
  const QSize hint = widget->sizeHint();
  if (hint.width() > r.width()) r.setWidth(hint.width());
  if (hint.height() > r.height()) {
    const int centre = r.center().y();
    r.setHeight(hint.height());
    r.moveTop(centre - hint.height() / 2);
  }
  widget->setGeometry(r);
}
