// The main window's preview: the box that shows the focused file's picture
// (or why it cannot be shown) and the pane that keeps it filled through the
// preview pipeline.
#pragma once

#include <QImage>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>

#include "batch/FrontEnd.h"
#include "batch/PreviewPipeline.h"
#include "kit/KitImage.h"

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

// What keeps the preview box filled: the entry that has had the focus of
// `list` for kPreviewDelayMs is loaded through the pipeline (its result
// comes back through the event loop) and shown; "Loading image..." is shown
// when a load takes a while, and the picture is made again once the box's
// size has settled. Nothing is loaded while `enabled` says no.
class CPreviewPane : public QObject {
  Q_OBJECT
 public:
  static constexpr int kPreviewDelayMs = 500;

  // `readOptions` says how files are to be read now (a chart's palette).
  CPreviewPane(CPreviewBox* box, const FileList& list, std::function<bool()> enabled,
               std::function<ReadOptions()> readOptions);

  // The list's focus moved to entry `current` from `previous` (-1: none).
  void FocusChanged(int current, int previous);
  // The delay has passed: starts loading the focused entry, leaving a load
  // of another entry to end on its own.
  void Tick();
  // The same run to its end: the picture is shown when this returns.
  void TickToEnd();
  // Makes the preview shown (or being made) again, as it is now asked for
  // (the box's size or the read options have changed).
  void Remake();
  QTimer& DelayTimer() { return m_delayTimer; }
  int PendingItem() const { return m_pendingItem; }

  // Starts loading `name` (list entry `item`) for the box at its present
  // size, leaving a running load to end on its own.
  void Load(const std::string& name, int item);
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

  // Around a batch: the picture shown is kept (with the load abandoned and
  // the delay stopped), and afterwards shown again when `focusedName` is
  // still the entry it shows and the batch did not write that file
  // (`rewritten`); otherwise the focused entry is loaded anew.
  struct Kept {
    CKitImage picture;
    std::string name;
  };
  Kept KeepForBatch();
  void RestoreAfterBatch(Kept& kept, const std::string& focusedName, bool rewritten);

 signals:
  // A load of the entry `name` has ended and is shown.
  void Loaded(const QString& name);

 private:
  void Finish(PreviewResult& result);
  void ShowLoadingSign();
  void OnResizeSettled();
  // The name of the entry a tick should load now, or false.
  bool Due(std::string* name) const;

  CPreviewBox* m_box;
  const FileList& m_list;
  std::function<bool()> m_enabled;
  std::function<ReadOptions()> m_readOptions;
  int m_pendingItem = -1;  // the entry that gained the focus last
  QTimer m_delayTimer;
  CPreviewPipeline m_pipeline;
  CKitImage m_image;
  std::string m_shownName;
  QTimer m_loadingSignTimer;
  QTimer m_resizeTimer;
};
