#include "ui/ConverterDlg.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFrame>
#include <QHeaderView>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QUrl>
#include <algorithm>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "batch/BatchCommands.h"
#include "kit/KitStatus.h"
#include "settings/SettingsStore.h"
#include "ui/AboutDlg.h"
#include "ui/AppIcon.h"
#include "ui/BackgroundWork.h"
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

// `current` scaled to fit a box of `box` pixels and centred on white, into
// `preview` (emptied first; left empty when there is nothing to show).
void BuildPreview(const CKitImage& current, QSize box, CKitImage& preview) {
  preview.Destroy();
  if (!current.IsValid() || box.width() <= 0 || box.height() <= 0) return;
  const double width = current.GetWidth();
  const double height = current.GetHeight();
  const double scaleX = box.width() / width;
  const double scaleY = box.height() / height;
  const double scale = scaleX <= scaleY ? scaleX : scaleY;
  const auto newWidth = static_cast<uint32_t>(width * scale);
  const auto newHeight = static_cast<uint32_t>(height * scale);
  if (current.ResamplePreview(newWidth, newHeight, preview) &&
      !preview.ExpandCentered(static_cast<uint32_t>(box.width()),
                              static_cast<uint32_t>(box.height()), kWhite)) {
    preview.Destroy();
  }
}

}  // namespace

// ---------------------------------------------------------------------------

CFileListCtrl::CFileListCtrl(QWidget* parent) : QTreeWidget(parent) {}

void CFileListCtrl::focusInEvent(QFocusEvent* event) {
  if (currentIndex().isValid()) {
    QTreeWidget::focusInEvent(event);
    return;
  }
  // The item view would make the first entry current here.
  QAbstractScrollArea::focusInEvent(event);
  viewport()->update();
}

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
  connect(&m_previewTimer, &QTimer::timeout, this, &CConverterDlg::OnPreviewTick);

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
  CancelPreviewLoad();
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
      item->setToolTip(0, name);
      folders.append(item);
    } else if (IsListedExtension(name.toStdString())) {
      auto* item = new QTreeWidgetItem(
          QStringList{name, QString::fromStdString(FormatSizeText(static_cast<uint64_t>(entry.size())))});
      item->setIcon(0, icons.icon(entry));
      item->setToolTip(0, name);
      files.append(item);
    }
  }
  m_fileList->addTopLevelItems(folders);
  m_fileList->addTopLevelItems(files);
  m_fileList->setUpdatesEnabled(true);
  ClearPreview();
}

void CConverterDlg::RefreshFileList() {
  QStringList selected;
  QString focused;
  for (int i = 0; i < GetEntryCount(); ++i) {
    if (IsSelected(i)) selected << QString::fromStdString(GetEntryName(i));
    if (IsFocused(i)) focused = QString::fromStdString(GetEntryName(i));
  }
  FillFileList();
  for (int i = 0; i < m_fileList->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = m_fileList->topLevelItem(i);
    if (item->text(0) == focused)
      m_fileList->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
    if (selected.contains(item->text(0))) item->setSelected(true);
  }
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
    // The user has moved on: a load of another entry is not wanted any more.
    if (m_previewThread != nullptr && current.row() != m_previewItem) m_previewAbort = true;
  } else if (previous.isValid() && previous.row() == m_pendingPreviewItem) {
    m_pendingPreviewItem = -1;
  }
}

bool CConverterDlg::PreviewDue(std::string* name) const {
  if (!m_enablePreview->isChecked()) return false;
  const int item = m_pendingPreviewItem;
  if (item < 0 || item >= GetEntryCount() || !IsFocused(item)) return false;
  *name = GetEntryName(item);
  return true;
}

void CConverterDlg::OnPreviewTimer() {
  m_previewTimer.stop();
  std::string name;
  if (!PreviewDue(&name)) return;
  CancelPreviewLoad();
  StartPreviewLoad(name);
  m_previewThread->wait();
  FinishPreviewLoad();
}

void CConverterDlg::OnPreviewTick() {
  m_previewTimer.stop();
  std::string name;
  if (!PreviewDue(&name)) return;
  if (m_previewThread != nullptr) {
    // One load at a time: this one stops and the tick's load follows it.
    m_previewAbort = true;
    m_previewAgain = true;
    return;
  }
  StartPreviewLoad(name);
}

void CConverterDlg::StartPreviewLoad(const std::string& name) {
  m_previewAbort = false;
  m_previewAgain = false;
  m_previewName = name;
  m_previewItem = m_pendingPreviewItem;
  const QSize box = m_previewBox->PixelSize();
  m_previewThread = QThread::create([this, name, box]() {
    LowerThisThreadsPriority();
    const KitAbortScope abortScope(&m_previewAbort);
    m_session.LoadCurrentImage(name, true);
    BuildPreview(m_session.GetCurrentImage(), box, m_previewResult);
  });
  const unsigned generation = ++m_previewGeneration;
  connect(m_previewThread, &QThread::finished, this, [this, generation]() {
    if (generation == m_previewGeneration && m_previewThread != nullptr) FinishPreviewLoad();
  });
  m_previewThread->start();
}

void CConverterDlg::FinishPreviewLoad() {
  m_previewThread->wait();
  delete m_previewThread;
  m_previewThread = nullptr;
  if (m_previewAbort) {
    m_previewResult.Destroy();
    if (m_previewAgain) OnPreviewTick();
    return;
  }
  m_previewImage.Transfer(m_previewResult);
  ShowPreviewImage();
  emit PreviewLoaded(QString::fromStdString(m_previewName));
}

void CConverterDlg::CancelPreviewLoad() {
  if (m_previewThread == nullptr) return;
  m_previewAbort = true;
  m_previewThread->wait();
  delete m_previewThread;
  m_previewThread = nullptr;
  ++m_previewGeneration;
  m_previewResult.Destroy();
}

void CConverterDlg::RenderPreview() {
  CancelPreviewLoad();
  BuildPreview(m_session.GetCurrentImage(), m_previewBox->PixelSize(), m_previewImage);
  ShowPreviewImage();
}

void CConverterDlg::ShowPreviewImage() {
  QImage picture = ToQImage(m_previewImage);
  picture.setDevicePixelRatio(m_previewBox->devicePixelRatioF());
  m_previewBox->SetPicture(picture);
  m_previewBox->repaint();
}

void CConverterDlg::ClearPreview() {
  CancelPreviewLoad();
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
  RunBatchCommand(focusedName, [this](const FileList& list, const ConversionSettings& settings) {
    ConvertSelectedFiles(m_session, list, settings);
  });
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
  RunBatchCommand(focusedName,
                  [this, position](const FileList& list, const ConversionSettings& settings) {
                    ExportSelectedFiles(m_session, list, settings, position);
                  });
}

void CConverterDlg::RunBatchCommand(const std::string& focusedName, const BatchLoop& loop) {
  // One piece of work on the session at a time.
  CancelPreviewLoad();
  // The refill after the loop empties the preview picture; the copy brings
  // it back without loading the file again.
  const bool previewOn = m_enablePreview->isChecked();
  CKitImage keptPreview;
  if (previewOn && m_previewImage.IsValid()) keptPreview = m_previewImage;
  m_previewTimer.stop();
  {
    const CFileListSnapshot list(*this);
    const ConversionSettings settings = m_settings;
    // The window is up, centred and drawn before the work starts; being
    // modal, it keeps the main window from input until the batch ends.
    CProgressGate gate;
    auto* dialog = new CProgressDlg(this, &m_batchAbort);
    dialog->StageBar()->setRange(0, 100);
    m_batchDialog = dialog;
    m_batchGate = &gate;
    dialog->ShowDrawn();
    RunOnWorkerThread([&]() { loop(list, settings); });
    m_batchDialog = nullptr;
    m_batchGate = nullptr;
    delete dialog;
  }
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

bool CConverterDlg::OnWindowThread() const { return QThread::currentThread() == thread(); }

int CConverterDlg::ShowMessage(const std::string& text, const std::string& caption,
                               MessageButtons buttons, MessageIcon icon) {
  if (OnWindowThread()) return m_prompts->ShowMessage(text, caption, buttons, icon);
  // From the worker: the window's thread shows it while the work waits.
  int answer = kResultCancel;
  QMetaObject::invokeMethod(
      this, [&]() { answer = m_prompts->ShowMessage(text, caption, buttons, icon); },
      Qt::BlockingQueuedConnection);
  return answer;
}

void CConverterDlg::StopPreviewTimer() {
  if (OnWindowThread())
    m_previewTimer.stop();
  else
    QMetaObject::invokeMethod(&m_previewTimer, &QTimer::stop, Qt::QueuedConnection);
}

int CConverterDlg::CBatchAbort::OnAbortRequest() {
  CProgressGate* gate = m_window.m_batchGate;
  if (gate != nullptr) gate->Hold();
  const int answer = m_window.m_session.OnAbortRequest();
  if (gate != nullptr) gate->Release();
  return answer;
}

std::unique_ptr<ProgressView> CConverterDlg::OpenProgressView(AbortHandler* abortHandler) {
  // The batch on the worker reports to the window its command has put up.
  if (!OnWindowThread() && m_batchDialog != nullptr && m_batchGate != nullptr)
    return std::make_unique<CQueuedProgressView>(m_batchDialog, *m_batchGate);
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
