#include "ui/ConverterDlg.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFrame>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "batch/BatchCommands.h"
#include "settings/SettingsStore.h"
#include "ui/AboutDlg.h"
#include "ui/AppIcon.h"
#include "ui/DialogUnits.h"
#include "ui/EncoderSettingsDlg.h"
#include "ui/ExportDlg.h"
#include "ui/FolderTreeDlg.h"
#include "ui/MessageBoxPrompts.h"
#include "ui/ProgressDlg.h"

namespace {

const RgbQuad kWhite = MakeRgb(255, 255, 255);

bool IsExistingFolder(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

// A 24-bit picture as a QImage, top line first.
QImage ToQImage(const CKitImage& picture) {
  if (!picture.IsValid()) return {};
  const int width = static_cast<int>(picture.GetWidth());
  const int height = static_cast<int>(picture.GetHeight());
  QImage image(width, height, QImage::Format_RGB888);
  if (image.isNull()) return {};
  for (int y = 0; y < height; ++y) {
    uchar* out = image.scanLine(y);
    const uint32_t storageRow = picture.GetHeight() - 1 - static_cast<uint32_t>(y);
    for (int x = 0; x < width; ++x) {
      const RgbQuad c = picture.GetPixelColor(static_cast<uint32_t>(x), storageRow);
      out[3 * x] = c.red;
      out[3 * x + 1] = c.green;
      out[3 * x + 2] = c.blue;
    }
  }
  return image;
}

}  // namespace

// ---------------------------------------------------------------------------

CFileListCtrl::CFileListCtrl(QWidget* parent) : QTreeWidget(parent) {}

void CFileListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  QTreeWidget::mouseDoubleClickEvent(event);
  emit DoubleClicked();
}

QSize CPreviewBox::PixelSize() const {
  const qreal ratio = devicePixelRatioF();
  return QSize(static_cast<int>(width() * ratio), static_cast<int>(height() * ratio));
}

void CPreviewBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  if (!m_picture.isNull()) painter.drawImage(QPointF(0, 0), m_picture);
}

// ---------------------------------------------------------------------------

CConverterDlg::CConverterDlg(QWidget* parent, Prompts* prompts)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_session(*this) {
  m_settings.SetDefaults();
  if (prompts == nullptr) {
    m_ownPrompts = std::make_unique<CMessageBoxPrompts>(this);
    m_prompts = m_ownPrompts.get();
  } else {
    m_prompts = prompts;
  }
  m_chooseFolder = &CFolderTreeDlg::Choose;
  m_previewTimer.setSingleShot(true);
  m_previewTimer.setInterval(kPreviewDelayMs);
  connect(&m_previewTimer, &QTimer::timeout, this, &CConverterDlg::OnPreviewTimer);

  BuildLayout();

  LoadSettings(m_settings);
  if (!m_settings.SrcFolder.empty()) {
    ChangeFolder(m_settings.SrcFolder);
    m_folderEdit->setText(QString::fromStdString(m_settings.SrcFolder));
  }
  FillFileList();
  m_enablePreview->setChecked(m_settings.EnablePreview != 0);
  m_fileList->setFocus(Qt::OtherFocusReason);
}

CConverterDlg::~CConverterDlg() {
  // The list's signals reach members that are going away.
  m_previewTimer.stop();
  if (m_fileList != nullptr) m_fileList->selectionModel()->disconnect(this);
  if (m_folderEdit != nullptr) m_folderEdit->removeEventFilter(this);
  if (m_fileList != nullptr) m_fileList->removeEventFilter(this);
}

void CConverterDlg::BuildLayout() {
  setWindowTitle("Veltrano ZELK Converter Tool");
  setWindowIcon(AppIcon());
  const DialogUnits du(font());
  setFixedSize(du.Size(523, 337));

  // Created in tab order; later widgets lie above earlier ones.
  m_fileList = new CFileListCtrl(this);
  m_fileList->setColumnCount(2);
  m_fileList->setHeaderLabels({"File", "Size"});
  m_fileList->setRootIsDecorated(false);
  m_fileList->setItemsExpandable(false);
  m_fileList->setUniformRowHeights(true);
  m_fileList->setSortingEnabled(false);
  m_fileList->header()->setSectionsClickable(false);
  m_fileList->header()->setSectionsMovable(false);
  m_fileList->header()->setStretchLastSection(false);
  m_fileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_fileList->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_fileList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_fileList->setAllColumnsShowFocus(true);
  m_fileList->setIconSize(QSize(16, 16));
  du.Place(m_fileList, 7, 32, 136, 273);
  // "Size" is 50 pixels wide, or as wide as its longest text ("1024.0 K")
  // needs in the list's font; "File" takes the rest but for 18 pixels left
  // for a vertical scroll bar.
  const int clientWidth = m_fileList->width() - 2 * m_fileList->frameWidth();
  const int sizeWidth =
      std::max(50, m_fileList->fontMetrics().horizontalAdvance("1024.0 K") + 12);
  m_fileList->setColumnWidth(0, std::max(clientWidth - sizeWidth - 18, 20));
  m_fileList->setColumnWidth(1, sizeWidth);

  du.PlaceText(new QLabel("Select folder", this), 7, 7, 136, 10);

  m_createButton = new QPushButton("Create ZELK files", this);
  du.Place(m_createButton, 75, 315, 68, 15);
  m_settingsButton = new QPushButton("ZELK &settings", this);
  du.Place(m_settingsButton, 7, 315, 58, 15);
  m_enablePreview = new QCheckBox("Enable preview", this);
  du.PlaceText(m_enablePreview, 153, 7, 63, 8);

  auto* bottomLine = new QFrame(this);
  bottomLine->setFrameShape(QFrame::HLine);
  bottomLine->setFrameShadow(QFrame::Sunken);
  bottomLine->setGeometry(du.X(7), du.Y(308), du.X(508), 2);
  auto* middleLine = new QFrame(this);
  middleLine->setFrameShape(QFrame::VLine);
  middleLine->setFrameShadow(QFrame::Sunken);
  middleLine->setGeometry(du.X(147), du.Y(6), 2, du.Y(303));

  auto* previewFrame = new QFrame(this);
  previewFrame->setFrameShape(QFrame::StyledPanel);
  previewFrame->setFrameShadow(QFrame::Sunken);
  du.Place(previewFrame, 153, 18, 362, 287);
  m_previewBox = new CPreviewBox(this);
  du.Place(m_previewBox, 155, 19, 359, 284);

  m_exportButton = new QPushButton("&Export images", this);
  du.Place(m_exportButton, 153, 315, 56, 15);

  // The folder edit and its "..." button sit inside one frame, so that they
  // look like one field with a button at its right end.
  auto* folderFrame = new QLineEdit(this);
  folderFrame->setEnabled(false);
  folderFrame->setFocusPolicy(Qt::NoFocus);
  du.Place(folderFrame, 7, 18, 136, 12);
  m_folderEdit = new QLineEdit(this);
  m_folderEdit->setFrame(false);
  m_folderEdit->setGeometry(du.Rect(7, 18, 124, 12).adjusted(2, 2, 0, -2));
  m_browseButton = new QPushButton("...", this);
  m_browseButton->setAutoDefault(false);
  du.Place(m_browseButton, 131, 19, 11, 10);

  // The About box: desktops here give a program no entry in the window menu
  // of its title bar, so the entry sits at the free right end of the button
  // row (keeping every other control where it is), and also on the window's
  // right-click menu and F1.
  m_aboutButton = new QPushButton("&About zelkconv...", this);
  du.Place(m_aboutButton, 445, 315, 70, 15);
  if (m_aboutButton->width() < m_aboutButton->sizeHint().width()) {
    const int right = m_aboutButton->geometry().right();
    m_aboutButton->resize(m_aboutButton->sizeHint().width(), m_aboutButton->height());
    m_aboutButton->move(right + 1 - m_aboutButton->width(), m_aboutButton->y());
  }

  for (QPushButton* button : {m_createButton, m_settingsButton, m_exportButton, m_aboutButton})
    button->setAutoDefault(false);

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
  connect(m_folderEdit, &QLineEdit::textChanged, this, &CConverterDlg::OnFolderEditChanged);
  connect(m_fileList, &CFileListCtrl::DoubleClicked, this, &CConverterDlg::OpenFocusedEntry);
  connect(m_fileList->selectionModel(), &QItemSelectionModel::currentChanged, this,
          &CConverterDlg::OnCurrentEntryChanged);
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

void CConverterDlg::OnBrowseFolder() {
  const std::optional<std::string> chosen = m_chooseFolder(this);
  if (!chosen) return;
  ChangeFolder(*chosen);
  m_folderEdit->setText(QString::fromStdString(m_settings.SrcFolder));
}

void CConverterDlg::OnFolderEditChanged() {
  const QString text = m_folderEdit->text();
  if (IsExistingFolder(text) && text.toStdString() != m_settings.SrcFolder)
    ChangeFolder(text.toStdString());
}

void CConverterDlg::OnFolderEditKillFocus() {
  if (m_inKillFocus) return;
  m_inKillFocus = true;
  const QString text = m_folderEdit->text();
  if (!IsExistingFolder(text)) {
    ShowMessage("Invalid folder name", "Error", MessageButtons::Ok, MessageIcon::Error);
    m_folderEdit->setText(QString::fromStdString(m_settings.SrcFolder));
  } else if (text.toStdString() != m_settings.SrcFolder) {
    ChangeFolder(text.toStdString());
  }
  m_inKillFocus = false;
}

std::vector<std::string> CConverterDlg::OpenPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> problems;
  if (paths.empty()) return problems;
  const QFileInfo first(QString::fromStdString(paths.front()));
  if (paths.size() == 1 && first.isDir()) {
    ChangeFolder(first.absoluteFilePath().toStdString());
    m_folderEdit->setText(QString::fromStdString(m_settings.SrcFolder));
    return problems;
  }

  // Files: the folder of the first existing one is entered; files of
  // other folders cannot be shown with it.
  QString folder;
  QStringList names;
  for (const std::string& path : paths) {
    const QFileInfo info(QString::fromStdString(path));
    if (!info.exists()) {
      problems.push_back(path + ": no such file or folder");
    } else if (info.isDir()) {
      problems.push_back(path + ": a folder can only be opened on its own");
    } else if (!IsListedExtension(info.fileName().toStdString())) {
      problems.push_back(path + ": not a kind of file this program reads");
    } else if (folder.isEmpty() || info.absolutePath() == folder) {
      folder = info.absolutePath();
      names << info.fileName();
    } else {
      problems.push_back(path + ": not in the folder of the first file");
    }
  }
  if (folder.isEmpty()) return problems;
  ChangeFolder(folder.toStdString());
  m_folderEdit->setText(QString::fromStdString(m_settings.SrcFolder));
  m_fileList->clearSelection();
  QTreeWidgetItem* current = nullptr;
  for (const QString& name : names) {
    for (int i = 0; i < m_fileList->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = m_fileList->topLevelItem(i);
      if (item->text(0) != name) continue;
      item->setSelected(true);
      if (current == nullptr) current = item;
    }
  }
  if (current != nullptr) {
    m_fileList->setCurrentItem(current, 0, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    m_fileList->scrollToItem(current);
  }
  return problems;
}

// ---- File list --------------------------------------------------------------

bool CConverterDlg::IsListedExtension(const std::string& name) {
  static const char* const kExtensions[] = {"bmp", "jpg", "jpeg", "tif", "tiff", "gif",
                                            "ico", "png", "kap", "mjp", "zelk"};
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const char* extension = name.c_str() + dot + 1;
  for (const char* known : kExtensions)
    if (strcasecmp(extension, known) == 0) return true;
  return false;
}

std::string CConverterDlg::FormatSizeText(uint64_t bytes) {
  char text[64];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1048576) {
    std::snprintf(text, sizeof text, "%.1f K", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f M", static_cast<double>(bytes) / 1048576.0);
  }
  return text;
}

void CConverterDlg::FillFileList() {
  m_fileList->setUpdatesEnabled(false);
  m_fileList->clear();

  // One enumeration, in the order the file system returns the names; folders
  // first, then the files we can read.
  const QDir folder(QDir::currentPath());
  const bool atRoot = folder.isRoot();
  const QFileInfoList entries =
      folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Unsorted);
  static const QFileIconProvider icons;
  QList<QTreeWidgetItem*> folders;
  QList<QTreeWidgetItem*> files;
  for (const QFileInfo& entry : entries) {
    const QString name = entry.fileName();
    if (name == ".") continue;
    if (name == ".." && atRoot) continue;
    if (entry.isDir()) {
      auto* item = new QTreeWidgetItem(QStringList{name, "<DIR>"});
      item->setIcon(0, icons.icon(entry));
      folders.append(item);
    } else if (IsListedExtension(name.toStdString())) {
      auto* item = new QTreeWidgetItem(
          QStringList{name, QString::fromStdString(FormatSizeText(static_cast<uint64_t>(entry.size())))});
      item->setIcon(0, icons.icon(entry));
      files.append(item);
    }
  }
  m_fileList->addTopLevelItems(folders);
  m_fileList->addTopLevelItems(files);
  m_fileList->setUpdatesEnabled(true);
  ClearPreview();
}

void CConverterDlg::OpenFocusedEntry() {
  int selected = 0;
  std::string focused;
  for (int i = 0; i < GetEntryCount(); ++i) {
    if (IsSelected(i)) ++selected;
    if (IsFocused(i)) focused = GetEntryName(i);
  }
  if (IsExistingFolder(QString::fromStdString(focused))) {
    ChangeFolder(focused);
    m_folderEdit->setText(QString::fromStdString(m_settings.SrcFolder));
  } else if (selected > 0) {
    OnCreateFiles();
  }
}

void CConverterDlg::ReselectFile(const std::string& name) {
  QTreeWidgetItem* target = nullptr;
  if (!name.empty()) {
    const QString wanted = QString::fromStdString(name);
    for (int i = 0; i < m_fileList->topLevelItemCount() && target == nullptr; ++i) {
      QTreeWidgetItem* item = m_fileList->topLevelItem(i);
      if (item->text(0) == wanted) target = item;
    }
  }
  if (target == nullptr) target = m_fileList->topLevelItem(0);
  if (target == nullptr) return;
  m_fileList->setCurrentItem(target, 0, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  m_fileList->scrollToItem(target);
}

int CConverterDlg::GetEntryCount() const { return m_fileList->topLevelItemCount(); }

std::string CConverterDlg::GetEntryName(int index) const {
  const QTreeWidgetItem* item = m_fileList->topLevelItem(index);
  return item != nullptr ? item->text(0).toStdString() : std::string();
}

bool CConverterDlg::IsSelected(int index) const {
  const QTreeWidgetItem* item = m_fileList->topLevelItem(index);
  return item != nullptr && item->isSelected();
}

bool CConverterDlg::IsFocused(int index) const {
  const QTreeWidgetItem* item = m_fileList->topLevelItem(index);
  return item != nullptr && item == m_fileList->currentItem();
}

// ---- Preview ----------------------------------------------------------------

void CConverterDlg::OnCurrentEntryChanged(const QModelIndex& current, const QModelIndex& previous) {
  if (current.isValid()) {
    m_pendingPreviewItem = current.row();
    m_previewTimer.start(kPreviewDelayMs);
  } else if (previous.isValid() && previous.row() == m_pendingPreviewItem) {
    m_pendingPreviewItem = -1;
  }
}

void CConverterDlg::OnPreviewTimer() {
  m_previewTimer.stop();
  if (!m_enablePreview->isChecked()) return;
  const int item = m_pendingPreviewItem;
  if (item < 0 || item >= GetEntryCount() || !IsFocused(item)) return;
  const std::string name = GetEntryName(item);
  m_session.LoadCurrentImage(name, true);
  RenderPreview();
  emit PreviewLoaded(QString::fromStdString(name));
}

void CConverterDlg::RenderPreview() {
  m_previewImage.Destroy();
  const CKitImage& current = m_session.GetCurrentImage();
  const QSize box = m_previewBox->PixelSize();
  if (current.IsValid() && box.width() > 0 && box.height() > 0) {
    const double width = current.GetWidth();
    const double height = current.GetHeight();
    const double scaleX = box.width() / width;
    const double scaleY = box.height() / height;
    const double scale = scaleX <= scaleY ? scaleX : scaleY;
    const auto newWidth = static_cast<uint32_t>(width * scale);
    const auto newHeight = static_cast<uint32_t>(height * scale);
    if (current.ResamplePreview(newWidth, newHeight, m_previewImage) &&
        !m_previewImage.ExpandCentered(static_cast<uint32_t>(box.width()),
                                       static_cast<uint32_t>(box.height()), kWhite)) {
      m_previewImage.Destroy();
    }
  }
  ShowPreviewImage();
}

void CConverterDlg::ShowPreviewImage() {
  QImage picture = ToQImage(m_previewImage);
  picture.setDevicePixelRatio(m_previewBox->devicePixelRatioF());
  m_previewBox->SetPicture(picture);
  m_previewBox->repaint();
}

void CConverterDlg::ClearPreview() {
  m_session.ClearCurrentImage();
  m_previewImage.Destroy();
  ShowPreviewImage();
  m_previewTimer.stop();
}

void CConverterDlg::OnEnablePreview() {
  const bool on = m_enablePreview->isChecked();
  if (on) {
    m_previewTimer.start(kPreviewDelayMs);
  } else {
    m_previewImage.Destroy();
    m_previewBox->SetPicture(QImage());
    m_previewBox->update();
  }
  m_settings.EnablePreview = on ? 1 : 0;
  SaveSettings(m_settings);
}

// ---- Commands ---------------------------------------------------------------

void CConverterDlg::OnEncoderSettings() { EditEncoderSettings(this, m_settings, *m_prompts); }

void CConverterDlg::OnCreateFiles() {
  std::string focusedName;
  if (!ConfirmCreateFiles(*this, *this, &focusedName)) return;
  RunBatchCommand(focusedName, [this]() { ConvertSelectedFiles(m_session, *this, m_settings); });
}

void CConverterDlg::OnExportImages() {
  std::string focusedName;
  const int count = CountFilesForExport(*this, *this, &focusedName);
  if (count == 0) return;
  int position = -1;
  {
    CExportDlg dialog(this);
    dialog.SetQuestion(ExportQuestionText(count));
    dialog.SetFormatPosition(0);  // "gif" every time; the last choice is not kept
    if (dialog.exec() != QDialog::Accepted) return;
    position = dialog.GetFormatPosition();
  }
  RunBatchCommand(focusedName, [this, position]() {
    ExportSelectedFiles(m_session, *this, m_settings, position);
  });
}

void CConverterDlg::RunBatchCommand(const std::string& focusedName,
                                    const std::function<void()>& loop) {
  // The refill after the loop empties the preview picture; the copy brings
  // it back without loading the file again.
  const bool previewOn = m_enablePreview->isChecked();
  CKitImage keptPreview;
  if (previewOn && m_previewImage.IsValid()) keptPreview = m_previewImage;
  m_previewTimer.stop();
  loop();
  FillFileList();
  ReselectFile(focusedName);
  m_previewTimer.stop();  // the reselection must not start a preview load
  if (previewOn) m_previewImage.Transfer(keptPreview);
  ShowPreviewImage();
  repaint();
}

void CConverterDlg::OnAbout() {
  CAboutDlg about(this);
  about.exec();
}

// ---- FrontEnd ---------------------------------------------------------------

int CConverterDlg::ShowMessage(const std::string& text, const std::string& caption,
                               MessageButtons buttons, MessageIcon icon) {
  return m_prompts->ShowMessage(text, caption, buttons, icon);
}

std::unique_ptr<ProgressView> CConverterDlg::OpenProgressView(AbortHandler* abortHandler) {
  auto view = std::make_unique<CProgressDlg>(this, abortHandler);
  view->show();
  view->StageBar()->setRange(0, 100);
  view->repaint();
  return view;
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
      ChangeFolder("..");
      m_folderEdit->setText(QString::fromStdString(m_settings.SrcFolder));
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

void CConverterDlg::keyPressEvent(QKeyEvent* event) {
  // Escape never closes the main window.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}
