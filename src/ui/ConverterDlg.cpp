#include "ui/ConverterDlg.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSplitter>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>

#include "batch/EncoderOptions.h"
#include "settings/SettingsStore.h"
#include "sources/ReadOptions.h"
#include "ui/AboutDlg.h"
#include "ui/AppIcon.h"
#include "ui/DialogUnits.h"
#include "ui/EncoderSettingsDlg.h"
#include "ui/ExportDlg.h"
#include "ui/FolderTreeDlg.h"
#include "ui/MainWindowParts.h"
#include "ui/MessageBoxPrompts.h"
#include "ui/WindowLayout.h"

namespace {

bool IsExistingFolder(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

}  // namespace

CConverterDlg::CConverterDlg(QWidget* parent, Prompts* prompts)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  if (prompts == nullptr) m_ownPrompts = std::make_unique<CMessageBoxPrompts>(this);
  m_prompts = prompts != nullptr ? prompts : m_ownPrompts.get();
  m_chooseFolder = &CFolderTreeDlg::Choose;

  BuildLayout();
  SizeForFirstShow(this, m_designedSize);

  LoadSettings(m_settings);
  if (!m_settings.SrcFolder.empty()) EnterFolder(m_settings.SrcFolder);
  FillFileList();
  m_enablePreview->setChecked(m_settings.EnablePreview != 0);
  m_fileList->setFocus(Qt::OtherFocusReason);
}

CConverterDlg::~CConverterDlg() {
  // The list's signals reach members that are going away.
  m_preview->DelayTimer().stop();
  m_preview->Abandon();
  // Loads left to end on their own are given a moment to see their abort
  // flags before the program ends.
  CPreviewPipeline::WaitForAllLoads(2000);
  if (m_fileList != nullptr) m_fileList->selectionModel()->disconnect(this);
  if (m_folderEdit != nullptr) m_folderEdit->removeEventFilter(this);
  if (m_fileList != nullptr) m_fileList->removeEventFilter(this);
}

void CConverterDlg::BuildLayout() {
  setWindowTitle("Veltrano ZELK Converter Tool");
  setWindowIcon(AppIcon());
  const DialogUnits du(font());

  // Left: the folder field and the list; right: "Enable preview" and the
  // preview box; between them the separator, which can be dragged. Created
  // in tab order.
  m_splitter = new CSeparatorSplitter(Qt::Horizontal, this);
  m_splitter->setChildrenCollapsible(false);
  m_splitter->setHandleWidth(du.X(10));
  auto* left = new QWidget(m_splitter);
  auto* right = new QWidget(m_splitter);

  m_fileList = new CFileListCtrl(left);
  m_fileList->SetUpColumns();
  m_fileList->setMinimumSize(du.X(60), du.Y(40));

  auto* folderLabel = new QLabel("Select folder", left);
  // The folder edit and its "..." button look like one field.
  auto* folderField = new CFieldWithButton("...", left);
  m_folderEdit = folderField->Edit();
  m_browseButton = folderField->Button();

  auto* leftColumn = new QVBoxLayout(left);
  leftColumn->setContentsMargins(0, 0, 0, 0);
  leftColumn->setSpacing(du.Y(1));
  leftColumn->addWidget(folderLabel);
  leftColumn->addWidget(folderField);
  leftColumn->addSpacing(du.Y(2));
  leftColumn->addWidget(m_fileList, 1);

  m_enablePreview = new QCheckBox("Enable preview", right);
  auto* previewFrame = new QFrame(right);
  previewFrame->setFrameShape(QFrame::StyledPanel);
  previewFrame->setFrameShadow(QFrame::Sunken);
  m_previewBox = new CPreviewBox(previewFrame);
  m_previewBox->setMinimumSize(du.X(60), du.Y(40));
  m_preview = std::make_unique<CPreviewPane>(
      m_previewBox, *m_fileList, [this]() { return m_enablePreview->isChecked(); },
      [this]() { return ReadOptions{false, ChartPaletteFromSettings(m_settings)}; });
  auto* inFrame = new QVBoxLayout(previewFrame);
  inFrame->setContentsMargins(1, 1, 1, 1);
  inFrame->addWidget(m_previewBox);
  auto* rightColumn = new QVBoxLayout(right);
  rightColumn->setContentsMargins(0, 0, 0, 0);
  rightColumn->setSpacing(du.Y(2));
  rightColumn->addWidget(m_enablePreview, 0, Qt::AlignLeft);
  rightColumn->addWidget(previewFrame, 1);

  // The list and the preview keep the layout's proportions as the window
  // grows.
  m_splitter->setStretchFactor(0, 136);
  m_splitter->setStretchFactor(1, 362);

  auto* bottomLine = new QFrame(this);
  bottomLine->setFrameShape(QFrame::HLine);
  bottomLine->setFrameShadow(QFrame::Sunken);

  // The buttons: the first two under the list, "&Export images" under the
  // preview. The About box: desktops here give a program no entry in the
  // window menu of its title bar, so the entry sits at the free right end of
  // the row, and also on the window's right-click menu and F1.
  auto* buttonRow = new CButtonRow(du.X(10), this);
  m_settingsButton = new QPushButton("ZELK &settings", buttonRow);
  m_createButton = new QPushButton("Create ZELK files", buttonRow);
  m_exportButton = new QPushButton("&Export images", buttonRow);
  m_aboutButton = new QPushButton("&About zelkconv...", buttonRow);
  const struct {
    QPushButton* button;
    int width;
  } designed[] = {{m_settingsButton, 58}, {m_createButton, 68}, {m_exportButton, 56},
                  {m_aboutButton, 70}};
  for (const auto& [button, width] : designed) {
    button->setAutoDefault(false);
    button->setMinimumWidth(std::max(du.X(width), button->sizeHint().width()));
  }
  buttonRow->SetButtons({m_settingsButton, m_createButton}, m_exportButton, m_aboutButton);
  // "&Export images" starts where the preview does, wherever the separator
  // is dragged; the list is never narrower than the buttons under it.
  buttonRow->SetExportStart([this, left]() { return left->width() + m_splitter->handleWidth(); });
  connect(m_splitter, &QSplitter::splitterMoved, buttonRow, &CButtonRow::Arrange);
  left->installEventFilter(buttonRow);
  left->setMinimumWidth(buttonRow->UnderListWidth());

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(du.X(7), du.Y(7), du.X(8), du.Y(7));
  outer->setSpacing(du.Y(3));
  outer->addWidget(m_splitter, 1);
  outer->addWidget(bottomLine);
  outer->addWidget(buttonRow);

  setTabOrder(m_fileList, m_createButton);
  setTabOrder(m_createButton, m_settingsButton);
  setTabOrder(m_settingsButton, m_enablePreview);
  setTabOrder(m_enablePreview, m_exportButton);
  setTabOrder(m_exportButton, m_folderEdit);
  setTabOrder(m_folderEdit, m_browseButton);
  setTabOrder(m_browseButton, m_aboutButton);
  setSizeGripEnabled(true);
  m_designedSize = du.Size(523, 337);

  auto* refresh = new QAction("Refresh", this);
  refresh->setShortcut(QKeySequence::Refresh);
  refresh->setShortcutContext(Qt::WindowShortcut);
  addAction(refresh);
  connect(refresh, &QAction::triggered, this, &CConverterDlg::RefreshFileList);
  setAcceptDrops(true);

  auto* about = new QAction("&About zelkconv...", this);
  about->setShortcut(QKeySequence::HelpContents);
  addAction(about);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(about, &QAction::triggered, this, &CConverterDlg::OnAbout);
  connect(m_aboutButton, &QPushButton::clicked, this, &CConverterDlg::OnAbout);

  connect(m_createButton, &QPushButton::clicked, this, &CConverterDlg::OnCreateFiles);
  connect(m_settingsButton, &QPushButton::clicked, this, &CConverterDlg::OnEncoderSettings);
  connect(m_exportButton, &QPushButton::clicked, this, &CConverterDlg::OnExportImages);
  connect(m_browseButton, &QPushButton::clicked, this, &CConverterDlg::OnBrowseFolder);
  connect(m_enablePreview, &QCheckBox::clicked, this, &CConverterDlg::OnEnablePreview);
  connect(m_preview.get(), &CPreviewPane::Loaded, this, &CConverterDlg::PreviewLoaded);
  connect(m_folderEdit, &QLineEdit::textChanged, this, &CConverterDlg::OnFolderEditChanged);
  connect(m_fileList, &CFileListCtrl::DoubleClicked, this, &CConverterDlg::OpenFocusedEntry);
  connect(m_fileList->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current, const QModelIndex& previous) {
            m_preview->FocusChanged(current.isValid() ? current.row() : -1,
                                    previous.isValid() ? previous.row() : -1);
          });
  m_fileList->installEventFilter(this);
  m_folderEdit->installEventFilter(this);
}

// ---- Folder ---------------------------------------------------------------

void CConverterDlg::ChangeFolder(const std::string& path) {
  std::string reselect;
  if (path == "..") {
    const std::string current = QDir::currentPath().toStdString();
    const size_t slash = current.rfind('/');
    if (slash != std::string::npos) reselect = current.substr(slash + 1);
  }
  QDir::setCurrent(QString::fromStdString(path));  // on failure the folder stays
  m_settings.SrcFolder = QDir::currentPath().toStdString();
  SaveSettings(m_settings);
  FillFileList();
  ReselectFile(reselect);
}

void CConverterDlg::EnterFolder(const std::string& path) {
  ChangeFolder(path);
  m_folderEdit->setText(QString::fromStdString(m_settings.SrcFolder));
}

void CConverterDlg::OnBrowseFolder() {
  const std::optional<std::string> chosen = m_chooseFolder(this);
  if (!chosen) return;
  EnterFolder(*chosen);
}

void CConverterDlg::OnFolderEditChanged() {
  const QString text = m_folderEdit->text();
  if (IsExistingFolder(text) && text.toStdString() != m_settings.SrcFolder) {
    ChangeFolder(text.toStdString());
    m_typedFolderText = text;
    m_typedFolderResult = m_settings.SrcFolder;
  }
}

void CConverterDlg::OnFolderEditKillFocus() {
  if (m_inKillFocus) return;
  m_inKillFocus = true;
  const QString text = m_folderEdit->text();
  if (!text.isEmpty() && text == m_typedFolderText && m_settings.SrcFolder == m_typedFolderResult) {
    // Typed relative to the folder that was current then, and already made
    // current by the typing: taken as it is, not resolved a second time.
  } else if (!IsExistingFolder(text)) {
    m_prompts->ShowMessage("Invalid folder name", "Error", MessageButtons::Ok, MessageIcon::Error);
    m_folderEdit->setText(QString::fromStdString(m_settings.SrcFolder));
  } else if (text.toStdString() != m_settings.SrcFolder) {
    ChangeFolder(text.toStdString());
  }
  m_inKillFocus = false;
}

std::vector<std::string> CConverterDlg::OpenPaths(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  const QFileInfo first(QString::fromStdString(paths.front()));
  if (paths.size() == 1 && first.isDir()) {
    EnterFolder(first.absoluteFilePath().toStdString());
    FillFileList();  // as at a start in the folder used last: nothing selected yet
    return {};
  }
  const CFileListCtrl::ListablePaths listable = CFileListCtrl::SortOutPaths(paths);
  if (listable.folder.isEmpty()) return listable.problems;
  EnterFolder(listable.folder.toStdString());
  m_fileList->SelectNames(listable.names);
  return listable.problems;
}

// ---- File list --------------------------------------------------------------

void CConverterDlg::FillFileList() {
  m_fileList->Fill(QDir(QDir::currentPath()));
  ClearPreview();
}

void CConverterDlg::RefreshFileList() {
  const CFileListCtrl::Selection selection = m_fileList->SavedSelection();
  FillFileList();
  m_fileList->RestoreSelection(selection);
}

void CConverterDlg::dragEnterEvent(QDragEnterEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  const bool local = !urls.isEmpty() && std::all_of(urls.begin(), urls.end(),
                                                    [](const QUrl& url) { return url.isLocalFile(); });
  if (local) event->acceptProposedAction();
}

void CConverterDlg::dropEvent(QDropEvent* event) {
  event->acceptProposedAction();
  OpenDroppedUrls(event->mimeData()->urls());
}

void CConverterDlg::OpenDroppedUrls(const QList<QUrl>& urls) {
  std::vector<std::string> paths;
  for (const QUrl& url : urls)
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  OpenPaths(paths);
}

void CConverterDlg::OpenFocusedEntry() {
  const std::string focused = m_fileList->FocusedName();
  if (IsExistingFolder(QString::fromStdString(focused))) {
    EnterFolder(focused);
  } else if (!m_fileList->selectedItems().isEmpty()) {
    OnCreateFiles();
  }
}

// ---- Preview ----------------------------------------------------------------

void CConverterDlg::ClearPreview() {
  m_preview->Clear();
  Session().ClearCurrentImage();
  m_preview->DelayTimer().stop();
}

void CConverterDlg::OnEnablePreview() {
  const bool on = m_enablePreview->isChecked();
  if (on) {
    m_preview->DelayTimer().start(kPreviewDelayMs);
  } else {
    m_preview->Clear();
  }
  m_settings.EnablePreview = on ? 1 : 0;
  SaveSettings(m_settings);
}

// ---- Commands ---------------------------------------------------------------

void CConverterDlg::OnEncoderSettings() {
  const std::string palette = m_settings.ChartPalette;
  EditEncoderSettings(this, m_settings, *m_prompts);
  // A chart's preview shows the palette now chosen.
  if (m_settings.ChartPalette != palette) m_preview->Remake();
}

std::optional<int> CConverterDlg::ChooseExportFormat(int count) {
  CExportDlg dialog(this);
  dialog.SetQuestion(ExportQuestionText(count));
  dialog.SetFormatPosition(0);  // "gif" every time; the last choice is not kept
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.GetFormatPosition();
}

void CConverterDlg::RunBatchWork(const std::function<void()>& work, const std::string& focusedName) {
  // The refill after the work empties the preview; the copy brings its
  // picture back without loading the file again.
  CPreviewPane::Kept kept = m_preview->KeepForBatch();
  // The progress window is up, centred and drawn before the work starts;
  // being modal, it keeps the main window from input until the batch ends.
  m_batchProgress.Run(work);
  FillFileList();
  ReselectFile(focusedName);
  m_preview->RestoreAfterBatch(kept, focusedName, !kept.name.empty() && m_desktop.WroteFile(kept.name));
  repaint();
}

void CConverterDlg::OnAbout() {
  CAboutDlg(this).exec();
}

// ---- DesktopWindow -----------------------------------------------------------

bool CConverterDlg::OnWindowThread() const { return QThread::currentThread() == thread(); }

void CConverterDlg::CallOnWindowThread(const std::function<void()>& call) {
  QMetaObject::invokeMethod(this, call, Qt::BlockingQueuedConnection);
}

void CConverterDlg::StopPreviewTimer() {
  if (OnWindowThread())
    m_preview->DelayTimer().stop();
  else
    QMetaObject::invokeMethod(&m_preview->DelayTimer(), &QTimer::stop, Qt::QueuedConnection);
}

// ---- Keyboard and focus -----------------------------------------------------

bool CConverterDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_fileList && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      OpenFocusedEntry();
      return true;
    }
    if (key == Qt::Key_Backspace) {
      EnterFolder("..");
      return true;
    }
  } else if (watched == m_folderEdit) {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
    } else if (event->type() == QEvent::FocusOut) {
      // Leaving the window (another application, a menu) is no decision
      // about the text; moving to another control of the window is.
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
        OnFolderEditKillFocus();
    }
  }
  return QDialog::eventFilter(watched, event);
}

void CConverterDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!m_firstShow) return;
  m_firstShow = false;
  // The list and the preview in the layout's proportions (136 to 362).
  const int room = m_splitter->width() - m_splitter->handleWidth();
  m_splitter->setSizes({room * 136 / 498, room - room * 136 / 498});
  // Once the window manager has put its frame around the window, the frame
  // too must be on the screen.
  QTimer::singleShot(300, this, [this]() { KeepFrameOnScreen(this); });
}

void CConverterDlg::keyPressEvent(QKeyEvent* event) {
  // Escape never closes the main window.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}
