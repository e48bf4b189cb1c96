/*
 * Paints the program's picture from vector shapes and collects it at several sizes into one icon.
 * All shapes use one fixed coordinate grid, and each size is painted afresh instead of being
 * scaled from a finished bitmap.
 */
#include "ui/AppIcon.h"

#include <QPainter>
#include <QPainterPath>

QPixmap DrawAppPicture(int size) {
  QPixmap pixmap(size, size);
  // A new pixmap's contents are undefined, so it is cleared first; the corners outside the rounded
  // tile stay transparent.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Coordinates below are on a 64 by 64 grid: at size 32 the factor is 0.5, so the 60-unit tile
  // becomes 30 pixels wide.
  painter.scale(size / 64.0, size / 64.0);

  // Rounded sea-blue tile.
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x1f, 0x6f, 0x9f));
  painter.drawRoundedRect(QRectF(2, 2, 60, 60), 10, 10);

  // The map sheet: three folded panels.
  const QColor panels[3] = {QColor(0xf4, 0xec, 0xd6), QColor(0xe2, 0xd6, 0xb6),
                            QColor(0xf4, 0xec, 0xd6)};
  for (int i = 0; i < 3; ++i) {
    const double x = 12 + i * 13.33;
    QPainterPath panel;
    // Even panels slope down from 14 to 17, the odd one back up from 17 to 14, so neighbours meet
    // at the same height along each fold.
    const double top = (i % 2 == 0) ? 14 : 17;
    const double bottom = (i % 2 == 0) ? 47 : 50;
    panel.moveTo(x, top);
    panel.lineTo(x + 13.33, (i % 2 == 0) ? 17 : 14);
    panel.lineTo(x + 13.33, (i % 2 == 0) ? 50 : 47);
    panel.lineTo(x, bottom);
    panel.closeSubpath();
    painter.setBrush(panels[i]);
    painter.drawPath(panel);
  }

  // A coastline and the frame grid.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor(0x3c, 0x8d, 0x4a), 2.5, Qt::SolidLine, Qt::RoundCap));
  QPainterPath coast;
  coast.moveTo(15, 40);
  coast.cubicTo(22, 30, 28, 42, 34, 30);
  coast.cubicTo(38, 22, 44, 28, 50, 22);
  painter.drawPath(coast);
  painter.setPen(QPen(QColor(0x1f, 0x6f, 0x9f), 1.2, Qt::DashLine));
  painter.drawLine(QPointF(12, 31.5), QPointF(52, 31.5));
  painter.drawLine(QPointF(32, 15), QPointF(32, 49));
  return pixmap;
}

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128}) icon.addPixmap(DrawAppPicture(size));
  return icon;
}
