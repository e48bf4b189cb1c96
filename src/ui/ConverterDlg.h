// The main window "Veltrano ZELK Converter Tool": the folder edit box with
// its "..." button, the folder's file list, the preview box with "Enable
// preview", and the command buttons. It lays out the controls and forwards
// the commands: the settings, the batch commands and what they ask the user
// belong to its CDesktopSession, the previews to its CPreviewPane (on
// CPreviewPipeline), the entries to its CFileListCtrl. It is the session's
// window.
#pragma once

#include <QDialog>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/DesktopSession.h"
#include "ui/BackgroundWork.h"
#include "ui/FileListCtrl.h"
#include "ui/PreviewPane.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QSplitter;
class CMessageBoxPrompts;

class CConverterDlg : public QDialog, public DesktopWindow, public FileList {
  Q_OBJECT
 public:
  static constexpr int kPreviewDelayMs = CPreviewPane::kPreviewDelayMs;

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
  // ChangeFolder, and the folder edit box shows the folder then current.
  void EnterFolder(const std::string& path);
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
  // Reads the current folder into the list and clears the preview.
  void FillFileList();
  // F5: reads the folder again, keeping the selected entries and the
  // focused one where they still exist.
  void RefreshFileList();
  void OpenFocusedEntry();
  void ReselectFile(const std::string& name) { m_fileList->Reselect(name); }
  int GetEntryCount() const override { return m_fileList->GetEntryCount(); }
  std::string GetEntryName(int index) const override { return m_fileList->GetEntryName(index); }
  bool IsSelected(int index) const override { return m_fileList->IsSelected(index); }
  bool IsFocused(int index) const override { return m_fileList->IsFocused(index); }

  // ---- Preview ----
  // The preview tick run to its end: the focused entry is loaded and shown
  // when this returns. (The timer's own tick only starts the load.)
  void OnPreviewTimer() { m_preview->TickToEnd(); }
  // True while a preview load runs that the window waits for; a load no
  // longer wanted is left to end on its own.
  bool IsPreviewLoading() const { return m_preview->IsLoading(); }
  // The entry whose picture, or the reason why it cannot be shown
  // (PreviewBox()->Reason()), the preview box shows ("" for none).
  const std::string& PreviewShownName() const { return m_preview->ShownName(); }
  void ClearPreview();
  void OnEnablePreview();

  // ---- Commands ----
  void OnEncoderSettings();
  void OnCreateFiles() { m_desktop.CreateFiles(*this); }
  void OnExportImages() { m_desktop.ExportImages(*this); }
  void OnAbout();

  // ---- DesktopWindow ----
  Prompts& WindowPrompts() override { return *m_prompts; }
  bool OnWindowThread() const override;
  void CallOnWindowThread(const std::function<void()>& call) override;
  std::optional<int> ChooseExportFormat(int count) override;
  // Keeps the preview picture, shows the progress window (modal) and runs
  // `work` on a worker thread while this thread keeps its event loop
  // turning; then refills the list, focuses `focusedName` and shows the
  // kept picture again (or makes it anew when it is stale).
  void RunBatchWork(const std::function<void()>& work, const std::string& focusedName) override;
  std::unique_ptr<ProgressView> OpenBatchProgressView(AbortHandler* abortHandler) override {
    return m_batchProgress.OpenView(abortHandler);
  }
  void StopPreviewTimer() override;

  // Replaces the "Change folder" dialog behind "...": returns the chosen
  // path ("" for an item without one), or nothing when cancelled.
  using FolderChooser = std::function<std::optional<std::string>(QWidget* owner)>;
  void SetFolderChooser(FolderChooser chooser) { m_chooseFolder = std::move(chooser); }

  ConversionSettings& Settings() { return m_desktop.Settings(); }
  CConverterSession& Session() { return m_desktop.Session(); }
  CDesktopSession& Desktop() { return m_desktop; }
  const CKitImage& PreviewImage() const { return m_preview->Image(); }
  int PendingPreviewItem() const { return m_preview->PendingItem(); }
  QTimer& PreviewTimer() { return m_preview->DelayTimer(); }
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
  // A preview tick has loaded the focused entry `name` and shown its picture
  // or why it cannot be shown.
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

  CDesktopSession m_desktop{*this};
  ConversionSettings& m_settings = m_desktop.Settings();
  std::unique_ptr<CMessageBoxPrompts> m_ownPrompts;
  Prompts* m_prompts = nullptr;
  FolderChooser m_chooseFolder;
  bool m_inKillFocus = false;
  // The folder text whose typing last changed the folder, and the folder it
  // led to: a relative text stays valid for the folder it made current.
  QString m_typedFolderText;
  std::string m_typedFolderResult;
  std::unique_ptr<CPreviewPane> m_preview;
  // The progress window of the batch running on the worker thread.
  CBatchProgressRun m_batchProgress{this, m_desktop.Session()};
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
