// The parts the main window is built from besides Qt's own and its list
// and preview: the separator between them and the row of command buttons.
#pragma once

#include <QSplitter>
#include <QWidget>
#include <functional>
#include <vector>

class QPushButton;

// The handle between the list and the preview: the sunken line that
// separates them, which can be dragged.
class CSeparatorHandle : public QSplitterHandle {
 public:
  using QSplitterHandle::QSplitterHandle;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class CSeparatorSplitter : public QSplitter {
 public:
  using QSplitter::QSplitter;

 protected:
  QSplitterHandle* createHandle() override;
};

// The row of command buttons: the first ones from the left edge, one
// starting at a position given from outside (where the preview starts), and
// the last at the right edge.
class CButtonRow : public QWidget {
 public:
  CButtonRow(int gap, QWidget* parent);
  void SetButtons(std::vector<QPushButton*> first, QPushButton* middle, QPushButton* last);
  void SetExportStart(std::function<int()> start) { m_start = std::move(start); }
  // Width of the buttons that stand under the list.
  int UnderListWidth() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  void Arrange();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // The list's column changes width.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::vector<QPushButton*> AllButtons() const;
  static int Width(const QPushButton* button);

  int m_gap;
  std::vector<QPushButton*> m_first;
  QPushButton* m_middle = nullptr;
  QPushButton* m_last = nullptr;
  std::function<int()> m_start;
};
