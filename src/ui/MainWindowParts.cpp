/*
 * Draws the separator line of the splitter and places the command buttons by hand, without a Qt
 * layout. SetButtons must come before the row is measured or arranged, since both use the middle
 * and last buttons directly. The row is arranged again whenever it, or an object it filters events
 * for, is resized.
 */
#include "ui/MainWindowParts.h"

#include <QEvent>
#include <QPainter>
#include <QPushButton>
#include <algorithm>

void CSeparatorHandle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Centres the pair of lines: a handle 6 wide gives x = 2, with dark at 2 and light at 3.
  const int x = width() / 2 - 1;
  painter.setPen(palette().color(QPalette::Dark));
  painter.drawLine(x, 0, x, height() - 1);
  painter.setPen(palette().color(QPalette::Light));
  painter.drawLine(x + 1, 0, x + 1, height() - 1);
}

QSplitterHandle* CSeparatorSplitter::createHandle() {
  return new CSeparatorHandle(orientation(), this);
}

// ---------------------------------------------------------------------------

CButtonRow::CButtonRow(int gap, QWidget* parent) : QWidget(parent), m_gap(gap) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void CButtonRow::SetButtons(std::vector<QPushButton*> first, QPushButton* middle,
                            QPushButton* last) {
  m_first = std::move(first);
  m_middle = middle;
  m_last = last;
}

int CButtonRow::UnderListWidth() const {
  int width = 0;
  // The gap goes only between buttons: widths 80 and 90 with a gap of 6 give 176.
  for (QPushButton* button : m_first) width += Width(button) + (width > 0 ? m_gap : 0);
  return width;
}

QSize CButtonRow::sizeHint() const {
  int height = 0;
  for (QPushButton* button : AllButtons()) height = std::max(height, button->sizeHint().height());
  return QSize(UnderListWidth() + 2 * m_gap + Width(m_middle) + Width(m_last), height);
}

void CButtonRow::Arrange() {
  const int height = this->height();
  int x = 0;
  for (QPushButton* button : m_first) {
    button->setGeometry(x, 0, Width(button), height);
    x += Width(button) + m_gap;
  }
  // In a row 500 wide with x = 182, gap 6, middle 100 and last 70, a start of 300 is used as it
  // is, while 400 is cut to 324 to leave room for the last button. In a row too narrow for all,
  // the buttons keep their order and run past the right edge instead of overlapping.
  const int start = std::max(x, m_start ? m_start() : 0);
  const int right = width() - Width(m_last);
  const int middleX = std::min(start, right - m_gap - Width(m_middle));
  m_middle->setGeometry(std::max(middleX, x), 0, Width(m_middle), height);
  m_last->setGeometry(std::max(right, m_middle->geometry().right() + 1 + m_gap), 0,
                      Width(m_last), height);
}

void CButtonRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Arrange();
}

bool CButtonRow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) Arrange();
  return QWidget::eventFilter(watched, event);
}

std::vector<QPushButton*> CButtonRow::AllButtons() const {
  std::vector<QPushButton*> all = m_first;
  all.push_back(m_middle);
  all.push_back(m_last);
  return all;
}

int CButtonRow::Width(const QPushButton* button) {
  return std::max(button->minimumWidth(), button->sizeHint().width());
}
