// The main window "Veltrano ZELK Converter Tool": the folder edit box with
// its "..." button, the folder's file list, the preview box with "Enable
// preview", and the command buttons. It owns the conversion settings and
// the session (current image, progress reporting, abort), and is the
// session's front end and file list.
#pragma once

#include <QDialog>
#include <QImage>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/ConverterSession.h"
#include "batch/FrontEnd.h"
#include "kit/KitImage.h"
#include "settings/ConversionSettings.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class CMessageBoxPrompts;
class CProgressDlg;
class CProgressGate;
class QThread;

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
// corner at its own size.
class CPreviewBox : public QWidget {
  Q_OBJECT
 public:
  explicit CPreviewBox(QWidget* parent = nullptr) : QWidget(parent) {}
  void SetPicture(const QImage& picture) { m_picture = picture; }
  const QImage& Picture() const { return m_picture; }
  // Size in device pixels, the size previews are rendered at.
  QSize PixelSize() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage m_picture;
};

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
  // (entered) or files (their folder entered, those files selected, the
  // first one current). Returns a message for each path that could not be
  // shown; with none usable the window stays where it is.
  std::vector<std::string> OpenPaths(const std::vector<std::string>& paths);
  // What a drop of `urls` on the window does: OpenPaths with the local ones
  // (paths that cannot be shown are left out, as for the command line).
  void OpenDroppedUrls(const QList<QUrl>& urls);

  // ---- File list ----
  void FillFileList();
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
  void RenderPreview();
  // True while a preview load runs on its worker thread.
  bool IsPreviewLoading() const { return m_previewThread != nullptr; }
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
  std::unique_ptr<ProgressView> OpenProgressView(AbortHandler* abortHandler) override;
  void StopPreviewTimer() override;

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
  // Files or a folder dropped on the window are opened as OpenPaths does.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void BuildLayout();
  void OnCurrentEntryChanged(const QModelIndex& current, const QModelIndex& previous);
  void ShowPreviewImage();
  // The preview timer's tick: starts loading the focused entry on a worker
  // thread (or, while a load runs, stops it and loads again after it).
  void OnPreviewTick();
  // The name of the entry a tick should load now, or false.
  bool PreviewDue(std::string* name) const;
  void StartPreviewLoad(const std::string& name);
  // Takes the ended load's picture into the preview box.
  void FinishPreviewLoad();
  // Stops a running preview load and waits for its thread; nothing of it is
  // shown.
  void CancelPreviewLoad();

  // What both batch commands do around their loop: keep the preview picture,
  // show the progress window, run `loop` on a worker thread over a snapshot of
  // the list and a copy of the settings while this thread keeps its event
  // loop turning, refill the list, focus the entry that had the focus before
  // and show the kept picture again.
  using BatchLoop = std::function<void(const FileList& list, const ConversionSettings& settings)>;
  void RunBatchCommand(const std::string& focusedName, const BatchLoop& loop);
  bool OnWindowThread() const;

  // "&Abort operation" of a batch running on the worker: asks the session's
  // question with the worker held at its next report until it is answered.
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

  // The preview load on its worker thread.
  QThread* m_previewThread = nullptr;
  unsigned m_previewGeneration = 0;
  std::string m_previewName;
  int m_previewItem = -1;
  CKitImage m_previewResult;  // built by the worker
  std::atomic<bool> m_previewAbort{false};
  bool m_previewAgain = false;

  // The batch running on the worker thread.
  CBatchAbort m_batchAbort{*this};
  CProgressDlg* m_batchDialog = nullptr;
  CProgressGate* m_batchGate = nullptr;

  CFileListCtrl* m_fileList = nullptr;
  QPushButton* m_createButton = nullptr;
  QPushButton* m_settingsButton = nullptr;
  QCheckBox* m_enablePreview = nullptr;
  CPreviewBox* m_previewBox = nullptr;
  QPushButton* m_exportButton = nullptr;
  QLineEdit* m_folderEdit = nullptr;
  QPushButton* m_browseButton = nullptr;
  QPushButton* m_aboutButton = nullptr;
};
