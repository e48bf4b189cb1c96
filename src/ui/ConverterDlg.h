// The main window "Veltrano ZELK Converter Tool": the folder edit box with
// its "..." button, the folder's file list, the preview box with "Enable
// preview", and the command buttons. It owns the conversion settings and
// the session (current image, progress reporting, abort), and is the
// session's front end and file list.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch/BatchCommands.h"
#include "batch/ConverterSession.h"
#include "batch/FrontEnd.h"
#include "kit/KitImage.h"
#include "settings/ConversionSettings.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QSplitter;
class CMessageBoxPrompts;
class CProgressDlg;
class CProgressGate;

// The file list: a two-column report view that reports double-clicks
// anywhere in it, on an entry or on empty space.
class CFileListCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  explicit CFileListCtrl(QWidget* parent = nullptr);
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
// the picture was made for), or the text "Loading image..." while a picture
// is being made.
class CPreviewBox : public QWidget {
  Q_OBJECT
 public:
  explicit CPreviewBox(QWidget* parent = nullptr) : QWidget(parent) {}
  void SetPicture(const QImage& picture) { m_picture = picture; }
  const QImage& Picture() const { return m_picture; }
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
  bool m_loading = false;
};

struct PreviewLoad;

class CConverterDlg : public QDialog, public FrontEnd, public FileList {
  Q_OBJECT
 public:
  static constexpr int kPreviewDelayMs = 500;

  // `prompts` answers the message boxes (the window's own message boxes when
  // null). Loads the settings, restores the last folder and fills the list.
  explicit CConverterDlg(QWidget* parent = nullptr, Prompts* prompts = nullptr);
  ~CConverterDlg() override;

  // ---- Folder ----
  // Makes `path` the current folder (a relative path is taken from the
  // current one), remembers and saves it, refills the list and selects the
  // folder just left when `path` is "..", else the first entry. A folder that
  // cannot be entered leaves the current one in place.
  void ChangeFolder(const std::string& path);
  void OnBrowseFolder();
  void OnFolderEditChanged();
  void OnFolderEditKillFocus();
  // Opens what a file manager or the command line hands over: one folder
  // (entered with nothing selected, as at a start without arguments) or
  // files (their folder entered, those files selected, the first one
  // current). Returns a message for each path that could not be shown; with
  // none usable the window stays where it is.
  std::vector<std::string> OpenPaths(const std::vector<std::string>& paths);
  // What a drop of `urls` on the window does: OpenPaths with the local ones
  // (paths that cannot be shown are left out, as for the command line).
  void OpenDroppedUrls(const QList<QUrl>& urls);

  // ---- File list ----
  // Reads the current folder: ".." first, then the folders, then the files
  // this program reads, each in name order (see EntryNameLess).
  void FillFileList();
  // The order of names in the list: letters compared without regard to
  // case, runs of digits by their value ("map9" before "map10"); names that
  // differ only in case or leading zeros in a fixed order.
  static bool EntryNameLess(const QString& a, const QString& b);
  // F5: reads the folder again, keeping the selected entries and the
  // focused one where they still exist.
  void RefreshFileList();
  void OpenFocusedEntry();
  void ReselectFile(const std::string& name);
  static std::string FormatSizeText(uint64_t bytes);
  static bool IsListedExtension(const std::string& name);

  // ---- Preview ----
  // The preview tick, run to its end: loads the focused entry (on a worker
  // thread, waiting for it) and renders it. The timer itself starts the load
  // and returns; the picture is shown when the load has ended.
  void OnPreviewTimer();
  // True while a preview load runs that the window waits for. A load the
  // window no longer wants (the focus moved on, a batch began, the folder
  // changed) is left to end on its own: nothing waits for it.
  bool IsPreviewLoading() const { return m_previewLoad != nullptr; }
  // The list entry whose picture the preview box shows ("" for none).
  const std::string& PreviewShownName() const { return m_previewShownName; }
  void ClearPreview();
  void OnEnablePreview();

  // ---- Commands ----
  void OnEncoderSettings();
  void OnCreateFiles();
  void OnExportImages();
  void OnAbout();

  // ---- FrontEnd ----
  int ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons,
                  MessageIcon icon) override;
  // The error box of a failed file, with the choice to show no more of
  // them in this batch; the failure is kept for the batch's summary.
  void ShowFailure(const std::string& text, const std::string& reason,
                   const std::string& caption) override;
  std::unique_ptr<ProgressView> OpenProgressView(AbortHandler* abortHandler) override;
  void StopPreviewTimer() override;
  void FileWritten(const std::string& input, const std::string& output) override;

  // The summary a batch that had failures ends with: how many files were
  // written, failed and skipped (not attempted after an abort), then each
  // failure with its reason.
  static std::string BatchSummaryText(int written, const std::vector<std::string>& failures,
                                      int skipped);

  // ---- FileList ----
  int GetEntryCount() const override;
  std::string GetEntryName(int index) const override;
  bool IsSelected(int index) const override;
  bool IsFocused(int index) const override;

  // Replaces the "Change folder" dialog behind "...": returns the chosen
  // path ("" for an item without one), or nothing when cancelled.
  using FolderChooser = std::function<std::optional<std::string>(QWidget* owner)>;
  void SetFolderChooser(FolderChooser chooser) { m_chooseFolder = std::move(chooser); }

  ConversionSettings& Settings() { return m_settings; }
  CConverterSession& Session() { return m_session; }
  const CKitImage& PreviewImage() const { return m_previewImage; }
  int PendingPreviewItem() const { return m_pendingPreviewItem; }
  QTimer& PreviewTimer() { return m_previewTimer; }
  QLineEdit* FolderEdit() const { return m_folderEdit; }
  CFileListCtrl* FileListCtrl() const { return m_fileList; }
  CPreviewBox* PreviewBox() const { return m_previewBox; }
  QSplitter* Splitter() const { return m_splitter; }
  QCheckBox* EnablePreviewBox() const { return m_enablePreview; }
  QPushButton* CreateButton() const { return m_createButton; }
  QPushButton* SettingsButton() const { return m_settingsButton; }
  QPushButton* ExportButton() const { return m_exportButton; }
  QPushButton* BrowseButton() const { return m_browseButton; }
  QPushButton* AboutButton() const { return m_aboutButton; }

 signals:
  // A preview tick has loaded the focused entry `name` (successfully or not)
  // and rendered it.
  void PreviewLoaded(const QString& name);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // Files or a folder dropped on the window are opened as OpenPaths does.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void BuildLayout();
  void OnCurrentEntryChanged(const QModelIndex& current, const QModelIndex& previous);
  void ShowPreviewImage();
  // The preview timer's tick: starts loading the focused entry on a worker
  // thread (leaving a load of another entry to end on its own).
  void OnPreviewTick();
  // The name of the entry a tick should load now, or false.
  bool PreviewDue(std::string* name) const;
  // Starts loading `name` (list entry `item`) for the preview; returns the
  // thread it runs on.
  QPointer<QThread> StartPreviewLoad(const std::string& name, int item);
  // Takes the ended load's picture into the preview box.
  void FinishPreviewLoad(const std::shared_ptr<PreviewLoad>& load);
  // Leaves the running preview load to end on its own; nothing of it is
  // shown and nothing waits for it.
  void AbandonPreviewLoad();
  // The box has a new size: the picture shown is made again for it.
  void OnPreviewBoxResized();
  // Makes the preview shown (or being made) again, as it is now asked for.
  void RemakePreview();
  // The box shows "Loading image..." when a load takes a while.
  void ShowLoadingSign();
  // Keeps the preview picture of `focusedName` across a batch, or makes it
  // anew when the batch has written over it or it was not shown.
  void RestorePreviewAfterBatch(const std::string& focusedName, const std::string& keptName,
                                CKitImage& keptPreview);
  // Shows the batch's summary when files failed.
  void ShowBatchSummary(const BatchResult& result);
  void KeepFrameOnScreen();

  // What both batch commands do around their loop: leave a preview load to
  // end on its own, keep the preview picture, clear the abort flag and show
  // the progress window, run `loop` on a worker thread over a snapshot of
  // the list and a copy of the settings while this thread keeps its event
  // loop turning, refill the list, focus the entry that had the focus before,
  // show the kept picture again (or make it anew when it is stale) and sum
  // up a batch that had failures.
  using BatchLoop =
      std::function<BatchResult(const FileList& list, const ConversionSettings& settings)>;
  void RunBatchCommand(const std::string& focusedName, const BatchLoop& loop);
  bool OnWindowThread() const;

  // "&Abort operation" of a batch running on the worker: asks the session's
  // question with the worker held at its next report or abort check until
  // it is answered.
  class CBatchAbort : public AbortHandler {
   public:
    explicit CBatchAbort(CConverterDlg& window) : m_window(window) {}
    int OnAbortRequest() override;

   private:
    CConverterDlg& m_window;
  };

  ConversionSettings m_settings;
  CConverterSession m_session;
  std::unique_ptr<CMessageBoxPrompts> m_ownPrompts;
  Prompts* m_prompts = nullptr;
  FolderChooser m_chooseFolder;

  CKitImage m_previewImage;
  int m_pendingPreviewItem = -1;
  QTimer m_previewTimer;
  bool m_inKillFocus = false;
  // The folder text whose typing last changed the folder, and the folder it
  // led to: a relative text stays valid for the folder it made current.
  QString m_typedFolderText;
  std::string m_typedFolderResult;

  // The preview load the window waits for (null when none).
  std::shared_ptr<PreviewLoad> m_previewLoad;
  std::string m_previewShownName;
  QTimer m_loadingSignTimer;
  QTimer m_previewResizeTimer;

  // The batch running on the worker thread.
  CBatchAbort m_batchAbort{*this};
  CProgressDlg* m_batchDialog = nullptr;
  CProgressGate* m_batchGate = nullptr;
  // What the batch's files came to (written by the worker, read after it).
  std::mutex m_batchMutex;
  std::vector<std::string> m_batchWritten;   // outputs, absolute paths
  std::vector<std::string> m_batchFailures;  // message and reason of each
  std::atomic<bool> m_stopAskingFailures{false};
  bool m_firstShow = true;

  CFileListCtrl* m_fileList = nullptr;
  QPushButton* m_createButton = nullptr;
  QPushButton* m_settingsButton = nullptr;
  QCheckBox* m_enablePreview = nullptr;
  CPreviewBox* m_previewBox = nullptr;
  QPushButton* m_exportButton = nullptr;
  QLineEdit* m_folderEdit = nullptr;
  QPushButton* m_browseButton = nullptr;
  QPushButton* m_aboutButton = nullptr;
  QSplitter* m_splitter = nullptr;
  QSize m_designedSize;
};
