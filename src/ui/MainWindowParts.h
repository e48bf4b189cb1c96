// The parts the main window is built from besides Qt's own: the file list,
// the preview box and what keeps it filled, the separator between them and
// the row of command buttons.
#pragma once

#include <QImage>
#include <QSplitter>
#include <QString>
#include <QTimer>
#include <QDir>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "batch/PreviewPipeline.h"
#include "kit/KitImage.h"

class QPushButton;

// The file list: a two-column report view that reports double-clicks
// anywhere in it, on an entry or on empty space.
class CFileListCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  explicit CFileListCtrl(QWidget* parent = nullptr);

  // Two columns, "File" and "Size", one row an entry, several selectable.
  void SetUpColumns();
  // Shows the entries of `folder`: ".." first (but at a root), then the
  // folders, then the files this program reads, each group in name order
  // (see EntryNameLess), with their sizes.
  void Fill(const QDir& folder);
  // The order of names in the list: letters compared without regard to
  // case, runs of digits by their value ("map9" before "map10"); names that
  // differ only in case or leading zeros in a fixed order.
  static bool EntryNameLess(const QString& a, const QString& b);
  static std::string FormatSizeText(uint64_t bytes);
  static bool IsListedExtension(const std::string& name);

 signals:
  void DoubleClicked();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  // No entry becomes current just because the list gets the focus: until the
  // user moves, Enter opens nothing.
  void focusInEvent(QFocusEvent* event) override;
};

// The preview box: white, with the prepared preview picture at its top-left
// corner at its own size (scaled to fit while the box has another size than
// the picture was made for); in its place the reason why the focused file
// cannot be shown, or the text "Loading image..." while a picture is being
// made.
class CPreviewBox : public QWidget {
  Q_OBJECT
 public:
  explicit CPreviewBox(QWidget* parent = nullptr) : QWidget(parent) {}
  // Shows `picture` (none when null); the reason shown goes.
  void SetPicture(const QImage& picture);
  // The same with a 24-bit picture made for the box's pixels, drawn at once.
  void ShowPicture(const CKitImage& picture);
  const QImage& Picture() const { return m_picture; }
  // Shows "Cannot show this file:" and `reason` under it in place of the
  // picture; "" for none.
  void SetReason(const QString& reason);
  const QString& Reason() const { return m_reason; }
  void SetLoading(bool loading);
  bool IsShowingLoading() const { return m_loading; }
  // Size in device pixels, the size previews are rendered at.
  QSize PixelSize() const;

 signals:
  void Resized();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QImage m_picture;
  QString m_reason;
  bool m_loading = false;
};

// What keeps the preview box filled: loads previews through the pipeline
// (their results come back through the event loop) and shows them, shows
// "Loading image..." when a load takes a while, and asks for the picture to
// be made again once the box's size has settled. Which entry to show is the
// window's to say.
class CPreviewPane : public QObject {
  Q_OBJECT
 public:
  explicit CPreviewPane(CPreviewBox* box);

  // Starts loading `name` (list entry `item`) for the box at its present
  // size, leaving a running load to end on its own.
  void Load(const std::string& name, int item, const ReadOptions& read);
  // Waits for the running load to end and shows what it came to now.
  void FinishNow() { m_pipeline.FinishNow(); }
  // Leaves the running load to end on its own; nothing of it is shown.
  void Abandon();
  // The load running (null when none).
  const PreviewRequest* Loading() const { return m_pipeline.Loading(); }
  bool IsLoading() const { return m_pipeline.IsLoading(); }
  // Shows `picture` (made for the box; taken over) as the preview of `name`.
  void Show(CKitImage& picture, const std::string& name);
  // Abandons the running load and empties the box.
  void Clear();
  // The picture shown, and the entry it (or the reason shown) is of.
  const CKitImage& Image() const { return m_image; }
  const std::string& ShownName() const { return m_shownName; }

 signals:
  // A load of the entry `name` has ended and is shown.
  void Loaded(const QString& name);
  // The box's size has settled on another than the picture shown or being
  // made was made for.
  void RemakeWanted();

 private:
  void Finish(PreviewResult& result);
  void ShowLoadingSign();
  void OnResizeSettled();

  CPreviewBox* m_box;
  CPreviewPipeline m_pipeline;
  CKitImage m_image;
  std::string m_shownName;
  QTimer m_loadingSignTimer;
  QTimer m_resizeTimer;
};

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
