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
#include <QSplitter>
#include <QThread>
#include <QVBoxLayout>
#include <cstdio>
#include <cstring>

#include "batch/BatchCommands.h"
#include "batch/EncoderOptions.h"
#include "kit/KitResample.h"
#include "kit/KitRowSource.h"
#include "kit/KitStatus.h"
#include "settings/SettingsStore.h"
#include "sources/FileKinds.h"
#include "sources/PictureRows.h"
#include "sources/ReadOptions.h"
#include "ui/AboutDlg.h"
#include "ui/AppIcon.h"
#include "ui/BackgroundWork.h"
#include "ui/DialogUnits.h"
#include "ui/EncoderSettingsDlg.h"
#include "ui/ExportDlg.h"
#include "ui/FolderTreeDlg.h"
#include "ui/MessageBoxPrompts.h"
#include "ui/ProgressDlg.h"
#include "ui/WindowLayout.h"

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

// The picture of the file `name` fitted into a box of `box` pixels as
// BuildPreview fits a whole picture (the same scale, the same resampling,
// centred on white), into `preview` (emptied first; left empty when the file
// cannot be read or the load is aborted). The file is read by rows and
// resampled as they pass, so it is never held whole unless it is of a kind
// that can only be read whole.
void BuildPreviewByRows(const std::string& name, QSize box, const ReadOptions& read, CKitImage& preview) {
  preview.Destroy();
  if (box.width() <= 0 || box.height() <= 0) return;
  const std::unique_ptr<CKitRowSource> rows = OpenRowSource(name, WholePicture::Load, read);
  if (!rows || rows->GetWidth() == 0 || rows->GetHeight() == 0) return;
  const uint32_t width = rows->GetWidth(), height = rows->GetHeight();
  const double scaleX = box.width() / double(width);
  const double scaleY = box.height() / double(height);
  const double scale = scaleX <= scaleY ? scaleX : scaleY;
  const auto newWidth = static_cast<uint32_t>(width * scale);
  const auto newHeight = static_cast<uint32_t>(height * scale);
  CKitImage scaled;
  if (newWidth == 0 || newHeight == 0 || !scaled.Create(newWidth, newHeight, 24)) return;
  const bool area = rows->GetPictureBpp() == 24 && newWidth < width && newHeight < height;
  const ResampleAxisRule rule = area ? ResampleAxisRule::kArea : ResampleAxisRule::kBilinear;
  CResampleStream stream(width, height, newWidth, newHeight, rule, rule);
  const bool indexed = rows->GetBpp() == 8;
  std::vector<uint8_t> in(size_t(width) * (indexed ? 1 : 3));
  std::vector<uint8_t> colors(indexed ? size_t(width) * 3 : 0);
  const auto store = [&](uint32_t y, const uint8_t* bgr) {
    std::memcpy(scaled.GetRowFromTop(y), bgr, size_t(newWidth) * 3);
  };
  for (uint32_t y = 0; y < height && !stream.Finished(); ++y) {
    if (KitAbortRequested() || !rows->ReadRow(in.data())) return;
    if (indexed) ExpandPaletteRow(in.data(), width, rows->GetPalette(), colors.data());
    stream.Push(y, indexed ? colors.data() : in.data(), store);
  }
  if (!stream.Finished() || !scaled.ExpandCentered(uint32_t(box.width()), uint32_t(box.height()), kWhite))
    return;
  preview.Transfer(scaled);
}

// The front end of the sessions that load pictures for the preview: no
// progress window, no messages.
class CSilentFrontEnd : public FrontEnd {
 public:
  int ShowMessage(const std::string&, const std::string&, MessageButtons, MessageIcon) override {
    return kResultCancel;
  }
  std::unique_ptr<ProgressView> OpenProgressView(AbortHandler*) override { return nullptr; }
};

// The handle between the list and the preview: the sunken line that
// separates them, which can be dragged.
class CSeparatorHandle : public QSplitterHandle {
 public:
  using QSplitterHandle::QSplitterHandle;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const int x = width() / 2 - 1;
    painter.setPen(palette().color(QPalette::Dark));
    painter.drawLine(x, 0, x, height() - 1);
    painter.setPen(palette().color(QPalette::Light));
    painter.drawLine(x + 1, 0, x + 1, height() - 1);
  }
};

class CSeparatorSplitter : public QSplitter {
 public:
  using QSplitter::QSplitter;

 protected:
  QSplitterHandle* createHandle() override { return new CSeparatorHandle(orientation(), this); }
};

// Time a preview load may take before the box shows that it is loading.
constexpr int kLoadingSignDelayMs = 150;
// Time the box's size must rest before its picture is made again for it.
constexpr int kResizeSettleMs = 200;

// The row of command buttons: the first ones from the left edge, one
// starting at a position given from outside (where the preview starts), and
// the last at the right edge.
class CButtonRow : public QWidget {
 public:
  CButtonRow(int gap, QWidget* parent) : QWidget(parent), m_gap(gap) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  void SetButtons(std::vector<QPushButton*> first, QPushButton* middle, QPushButton* last) {
    m_first = std::move(first);
    m_middle = middle;
    m_last = last;
  }
  void SetExportStart(std::function<int()> start) { m_start = std::move(start); }
  // Width of the buttons that stand under the list.
  int UnderListWidth() const {
    int width = 0;
    for (QPushButton* button : m_first) width += Width(button) + (width > 0 ? m_gap : 0);
    return width;
  }
  QSize sizeHint() const override {
    int height = 0;
    for (QPushButton* button : AllButtons())
      height = std::max(height, button->sizeHint().height());
    return QSize(UnderListWidth() + 2 * m_gap + Width(m_middle) + Width(m_last), height);
  }
  QSize minimumSizeHint() const override { return sizeHint(); }
  void Arrange() {
    const int height = this->height();
    int x = 0;
    for (QPushButton* button : m_first) {
      button->setGeometry(x, 0, Width(button), height);
      x += Width(button) + m_gap;
    }
    const int start = std::max(x, m_start ? m_start() : 0);
    const int right = width() - Width(m_last);
    const int middleX = std::min(start, right - m_gap - Width(m_middle));
    m_middle->setGeometry(std::max(middleX, x), 0, Width(m_middle), height);
    m_last->setGeometry(std::max(right, m_middle->geometry().right() + 1 + m_gap), 0,
                        Width(m_last), height);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    Arrange();
  }
  // The list's column changes width.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) Arrange();
    return QWidget::eventFilter(watched, event);
  }

 private:
  std::vector<QPushButton*> AllButtons() const {
    std::vector<QPushButton*> all = m_first;
    all.push_back(m_middle);
    all.push_back(m_last);
    return all;
  }
  static int Width(const QPushButton* button) {
    return std::max(button->minimumWidth(), button->sizeHint().width());
  }

  int m_gap;
  std::vector<QPushButton*> m_first;
  QPushButton* m_middle = nullptr;
  QPushButton* m_last = nullptr;
  std::function<int()> m_start;
};

}  // namespace

// One preview load: what it loads, its abort flag, and what it hands back.
// Shared by the window and the thread doing the work, so that the window
// can leave it to end on its own.
struct PreviewLoad {
  std::string name;
  int item = -1;
  QSize box;
  ReadOptions read;  // a chart's palette
  std::atomic<bool> abort{false};
  CKitImage preview;  // fitted into the box

  void Run() {
    const KitAbortScope abortScope(&abort);
    if (IsZelkFileName(name)) {
      // The small picture stored in the file.
      static CSilentFrontEnd silent;
      CConverterSession session(silent);
      session.LoadCurrentImage(name, true);
      if (!abort) BuildPreview(session.GetCurrentImage(), box, preview);
    } else {
      BuildPreviewByRows(name, box, read, preview);
    }
    if (abort) preview.Destroy();
  }
};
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

void CPreviewBox::SetLoading(bool loading) {
  if (loading == m_loading) return;
  m_loading = loading;
  update();
}

void CPreviewBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  if (m_loading) {
    painter.setPen(palette().color(QPalette::Disabled, QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignCenter, "Loading image...");
    return;
  }
  if (m_picture.isNull()) return;
  const QSizeF shown = m_picture.deviceIndependentSize();
  if (qAbs(shown.width() - width()) < 1 && qAbs(shown.height() - height()) < 1) {
    painter.drawImage(QPointF(0, 0), m_picture);
    return;
  }
  // Made for another size of the box: fitted until it is made again.
  const QSizeF fitted = shown.scaled(QSizeF(size()), Qt::KeepAspectRatio);
  const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                      fitted);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, m_picture);
}

void CPreviewBox::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  emit Resized();
}

// ---------------------------------------------------------------------------

CConverterDlg::CConverterDlg(QWidget* parent, Prompts* prompts)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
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
  m_loadingSignTimer.setSingleShot(true);
  m_loadingSignTimer.setInterval(kLoadingSignDelayMs);
  connect(&m_loadingSignTimer, &QTimer::timeout, this, &CConverterDlg::ShowLoadingSign);
  m_previewResizeTimer.setSingleShot(true);
  m_previewResizeTimer.setInterval(kResizeSettleMs);
  connect(&m_previewResizeTimer, &QTimer::timeout, this, &CConverterDlg::OnPreviewBoxResized);

  BuildLayout();
  SizeForFirstShow(this, m_designedSize);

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
  AbandonPreviewLoad();
  // Loads left to end on their own use the process's worker threads: they
  // are given a moment to see their abort flags before the program ends.
  WaitForDetachedWork(2000);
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
  m_fileList->setColumnCount(2);
  m_fileList->setHeaderLabels({"File", "Size"});
  m_fileList->setRootIsDecorated(false);
  m_fileList->setItemsExpandable(false);
  m_fileList->setUniformRowHeights(true);
  m_fileList->setSortingEnabled(false);
  m_fileList->header()->setSectionsClickable(false);
  m_fileList->header()->setSectionsMovable(false);
  // "File" takes the width the list has; "Size" is as wide as its longest
  // text ("1024.0 K") needs in the list's font, and at least 50 pixels.
  m_fileList->header()->setStretchLastSection(false);
  m_fileList->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  m_fileList->header()->setSectionResizeMode(1, QHeaderView::Fixed);
  m_fileList->setColumnWidth(1, std::max(50, m_fileList->fontMetrics().horizontalAdvance("1024.0 K") + 12));
  m_fileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_fileList->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_fileList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_fileList->setAllColumnsShowFocus(true);
  m_fileList->setIconSize(QSize(16, 16));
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
  connect(m_previewBox, &CPreviewBox::Resized, this, [this]() {
    if (!m_previewShownName.empty() || IsPreviewLoading()) m_previewResizeTimer.start();
  });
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
    // As at a start in the folder used last: nothing selected yet.
    FillFileList();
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
  return SourceKindOf(name) != nullptr;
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

bool CConverterDlg::EntryNameLess(const QString& a, const QString& b) {
  qsizetype i = 0, j = 0;
  // Decides names equal but for case or leading zeros.
  int tie = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].isDigit() && b[j].isDigit()) {
      // Runs of digits by value: fewer significant digits is less, then
      // the digits themselves; more leading zeros sorts after.
      qsizetype endA = i, endB = j;
      while (endA < a.size() && a[endA].isDigit()) ++endA;
      while (endB < b.size() && b[endB].isDigit()) ++endB;
      qsizetype startA = i, startB = j;
      while (startA + 1 < endA && a[startA].digitValue() == 0) ++startA;
      while (startB + 1 < endB && b[startB].digitValue() == 0) ++startB;
      if (endA - startA != endB - startB) return endA - startA < endB - startB;
      for (qsizetype k = 0; k < endA - startA; ++k) {
        const int da = a[startA + k].digitValue(), db = b[startB + k].digitValue();
        if (da != db) return da < db;
      }
      if (tie == 0 && endA - i != endB - j) tie = endA - i < endB - j ? -1 : 1;
      i = endA;
      j = endB;
      continue;
    }
    const QChar ca = a[i].toCaseFolded(), cb = b[j].toCaseFolded();
    if (ca != cb) return ca < cb;
    if (tie == 0 && a[i] != b[j]) tie = a[i] < b[j] ? -1 : 1;
    ++i;
    ++j;
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return tie < 0;
}

void CConverterDlg::FillFileList() {
  m_fileList->setUpdatesEnabled(false);
  m_fileList->clear();

  // ".." first, then the folders, then the files this program reads, each
  // group in name order.
  const QDir folder(QDir::currentPath());
  const bool atRoot = folder.isRoot();
  const QFileInfoList entries =
      folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Unsorted);
  static const QFileIconProvider icons;
  std::vector<QFileInfo> folders;
  std::vector<QFileInfo> files;
  bool parent = false;
  for (const QFileInfo& entry : entries) {
    const QString name = entry.fileName();
    if (name == ".") continue;
    if (name == "..") {
      parent = !atRoot;
    } else if (entry.isDir()) {
      folders.push_back(entry);
    } else if (IsListedExtension(name.toStdString())) {
      files.push_back(entry);
    }
  }
  const auto byName = [](const QFileInfo& a, const QFileInfo& b) {
    return EntryNameLess(a.fileName(), b.fileName());
  };
  std::sort(folders.begin(), folders.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  QList<QTreeWidgetItem*> items;
  const auto add = [&](const QFileInfo& entry, const QString& size) {
    auto* item = new QTreeWidgetItem(QStringList{entry.fileName(), size});
    item->setIcon(0, icons.icon(entry));
    item->setToolTip(0, entry.fileName());
    items.append(item);
  };
  if (parent) add(QFileInfo(folder.filePath("..")), "<DIR>");
  for (const QFileInfo& entry : folders) add(entry, "<DIR>");
  for (const QFileInfo& entry : files)
    add(entry, QString::fromStdString(FormatSizeText(static_cast<uint64_t>(entry.size()))));
  m_fileList->addTopLevelItems(items);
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
    if (m_previewLoad != nullptr && current.row() != m_previewLoad->item) AbandonPreviewLoad();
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
  AbandonPreviewLoad();
  const QPointer<QThread> thread = StartPreviewLoad(name, m_pendingPreviewItem);
  const std::shared_ptr<PreviewLoad> load = m_previewLoad;
  if (thread != nullptr) thread->wait();
  FinishPreviewLoad(load);
}

void CConverterDlg::OnPreviewTick() {
  m_previewTimer.stop();
  std::string name;
  if (!PreviewDue(&name)) return;
  if (m_previewLoad != nullptr) {
    if (m_previewLoad->name == name && m_previewLoad->item == m_pendingPreviewItem) return;
    AbandonPreviewLoad();
  }
  StartPreviewLoad(name, m_pendingPreviewItem);
}

QPointer<QThread> CConverterDlg::StartPreviewLoad(const std::string& name, int item) {
  auto load = std::make_shared<PreviewLoad>();
  load->name = name;
  load->item = item;
  load->box = m_previewBox->PixelSize();
  load->read.chartPalette = ChartPaletteFromSettings(m_settings);
  m_previewLoad = load;
  if (m_previewShownName != name) m_loadingSignTimer.start();
  return StartDetachedWork([load]() { load->Run(); }, this, [this, load]() {
    if (m_previewLoad == load) FinishPreviewLoad(load);
  });
}

void CConverterDlg::FinishPreviewLoad(const std::shared_ptr<PreviewLoad>& load) {
  if (load == nullptr || m_previewLoad != load) return;
  m_previewLoad.reset();
  m_loadingSignTimer.stop();
  m_previewBox->SetLoading(false);
  m_previewImage.Transfer(load->preview);
  m_previewShownName = load->name;
  ShowPreviewImage();
  emit PreviewLoaded(QString::fromStdString(load->name));
}

void CConverterDlg::AbandonPreviewLoad() {
  m_loadingSignTimer.stop();
  if (m_previewLoad == nullptr) return;
  m_previewLoad->abort = true;
  m_previewLoad.reset();
  if (m_previewBox->IsShowingLoading()) {
    m_previewBox->SetLoading(false);
    ShowPreviewImage();
  }
}

void CConverterDlg::ShowLoadingSign() {
  if (m_previewLoad == nullptr) return;
  m_previewImage.Destroy();
  m_previewShownName.clear();
  m_previewBox->SetPicture(QImage());
  m_previewBox->SetLoading(true);
  m_previewBox->repaint();
}

void CConverterDlg::OnPreviewBoxResized() {
  // The picture shown (or being made) is made again at the new size.
  if (m_previewLoad != nullptr && m_previewLoad->box == m_previewBox->PixelSize()) return;
  RemakePreview();
}

void CConverterDlg::RemakePreview() {
  if (!m_enablePreview->isChecked()) return;
  std::string name = m_previewLoad != nullptr ? m_previewLoad->name : m_previewShownName;
  const int item = m_previewLoad != nullptr ? m_previewLoad->item : m_pendingPreviewItem;
  if (name.empty() || item < 0 || item >= GetEntryCount() || GetEntryName(item) != name) return;
  AbandonPreviewLoad();
  StartPreviewLoad(name, item);
}

void CConverterDlg::ShowPreviewImage() {
  QImage picture = ToQImage(m_previewImage);
  picture.setDevicePixelRatio(m_previewBox->devicePixelRatioF());
  m_previewBox->SetPicture(picture);
  m_previewBox->repaint();
}

void CConverterDlg::ClearPreview() {
  AbandonPreviewLoad();
  m_session.ClearCurrentImage();
  m_previewImage.Destroy();
  m_previewShownName.clear();
  ShowPreviewImage();
  m_previewTimer.stop();
}

void CConverterDlg::OnEnablePreview() {
  const bool on = m_enablePreview->isChecked();
  if (on) {
    m_previewTimer.start(kPreviewDelayMs);
  } else {
    AbandonPreviewLoad();
    m_previewImage.Destroy();
    m_previewShownName.clear();
    m_previewBox->SetPicture(QImage());
    m_previewBox->update();
  }
  m_settings.EnablePreview = on ? 1 : 0;
  SaveSettings(m_settings);
}

// ---- Commands ---------------------------------------------------------------

void CConverterDlg::OnEncoderSettings() {
  const std::string palette = m_settings.ChartPalette;
  EditEncoderSettings(this, m_settings, *m_prompts);
  // A chart's preview shows the palette now chosen.
  if (m_settings.ChartPalette != palette) RemakePreview();
}

void CConverterDlg::OnCreateFiles() {
  std::string focusedName;
  if (!ConfirmCreateFiles(*this, *this, &focusedName)) return;
  RunBatchCommand(focusedName, [this](const FileList& list, const ConversionSettings& settings) {
    return ConvertSelectedFiles(m_session, list, settings);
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
                    return ExportSelectedFiles(m_session, list, settings, position);
                  });
}

void CConverterDlg::RunBatchCommand(const std::string& focusedName, const BatchLoop& loop) {
  // One piece of work on the session at a time: a preview load is left to
  // end on its own, never waited for.
  AbandonPreviewLoad();
  // The refill after the loop empties the preview picture; the copy brings
  // it back without loading the file again.
  const bool previewOn = m_enablePreview->isChecked();
  CKitImage keptPreview;
  std::string keptName;
  if (previewOn && m_previewImage.IsValid()) {
    keptPreview = m_previewImage;
    keptName = m_previewShownName;
  }
  m_previewTimer.stop();
  {
    std::lock_guard<std::mutex> lock(m_batchMutex);
    m_batchWritten.clear();
    m_batchFailures.clear();
  }
  m_stopAskingFailures = false;
  BatchResult result;
  {
    const CFileListSnapshot list(*this);
    const ConversionSettings settings = m_settings;
    // From here on an abort confirmed in the progress window stops the
    // batch, even before the batch has begun on its thread.
    m_session.ClearAbortBeforeBatch();
    // The window is up, centred and drawn before the work starts; being
    // modal, it keeps the main window from input until the batch ends.
    CProgressGate gate;
    auto* dialog = new CProgressDlg(this, &m_batchAbort);
    dialog->StageBar()->setRange(0, 100);
    m_batchDialog = dialog;
    m_batchGate = &gate;
    dialog->ShowDrawn();
    RunOnWorkerThread([&]() {
      // While the abort question is open the work stops at its next abort
      // check, wherever it is.
      const KitAbortCheckWatch pause(&CProgressGate::PauseWhileHeld, &gate);
      result = loop(list, settings);
    });
    m_batchDialog = nullptr;
    m_batchGate = nullptr;
    delete dialog;
  }
  FillFileList();
  ReselectFile(focusedName);
  m_previewTimer.stop();  // the reselection must not start a preview load
  if (previewOn) RestorePreviewAfterBatch(focusedName, keptName, keptPreview);
  repaint();
  ShowBatchSummary(result);
}

void CConverterDlg::RestorePreviewAfterBatch(const std::string& focusedName,
                                             const std::string& keptName,
                                             CKitImage& keptPreview) {
  bool rewritten = false;
  {
    const QString kept = QFileInfo(QString::fromStdString(keptName)).absoluteFilePath();
    std::lock_guard<std::mutex> lock(m_batchMutex);
    for (const std::string& output : m_batchWritten)
      rewritten |= !keptName.empty() && QString::fromStdString(output) == kept;
  }
  if (focusedName.empty() || (keptName == focusedName && !rewritten)) {
    m_previewImage.Transfer(keptPreview);
    m_previewShownName = keptName;
    ShowPreviewImage();
    return;
  }
  // What was shown is not the focused file as it is now: it is made anew.
  ShowPreviewImage();
  OnPreviewTick();
}

std::string CConverterDlg::BatchSummaryText(int written, const std::vector<std::string>& failures,
                                            int skipped) {
  std::string text = std::to_string(written) + " written, " + std::to_string(failures.size()) +
                     " failed, " + std::to_string(skipped) + " skipped.";
  if (!failures.empty()) text += "\n\nFailed:";
  for (const std::string& failure : failures) text += "\n" + failure;
  return text;
}

void CConverterDlg::ShowBatchSummary(const BatchResult& result) {
  std::vector<std::string> failures;
  int written = 0;
  {
    std::lock_guard<std::mutex> lock(m_batchMutex);
    failures = m_batchFailures;
    written = int(m_batchWritten.size());
  }
  if (failures.empty()) return;
  const int skipped = std::max(0, result.batchSize - written - int(failures.size()));
  m_prompts->ShowMessage(BatchSummaryText(written, failures, skipped), kInformationCaption,
                         MessageButtons::OkCopy, MessageIcon::Information);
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

void CConverterDlg::ShowFailure(const std::string& text, const std::string& reason,
                                const std::string& caption) {
  {
    std::lock_guard<std::mutex> lock(m_batchMutex);
    m_batchFailures.push_back(reason.empty() ? text : text + "\n    " + reason);
  }
  if (m_stopAskingFailures) return;
  const int answer = ShowMessage(reason.empty() ? text : text + "\n" + reason, caption,
                                 MessageButtons::OkStopAsking, MessageIcon::Error);
  if (answer == kResultStopAsking) m_stopAskingFailures = true;
}

void CConverterDlg::FileWritten(const std::string&, const std::string& output) {
  const std::string path = QFileInfo(QString::fromStdString(output)).absoluteFilePath().toStdString();
  std::lock_guard<std::mutex> lock(m_batchMutex);
  m_batchWritten.push_back(path);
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

void CConverterDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!m_firstShow) return;
  m_firstShow = false;
  // The list and the preview in the layout's proportions (136 to 362).
  const int room = m_splitter->width() - m_splitter->handleWidth();
  m_splitter->setSizes({room * 136 / 498, room - room * 136 / 498});
  // Once the window manager has put its frame around the window, the frame
  // too must be on the screen.
  QTimer::singleShot(300, this, &CConverterDlg::KeepFrameOnScreen);
}

void CConverterDlg::KeepFrameOnScreen() {
  const QRect area = AvailableArea(this);
  const QRect frame = WindowFrameOnScreen(this);
  if (area.contains(frame)) return;
  const QSize border = frame.size() - size();
  const QSize fitting = size().boundedTo(area.size() - border).expandedTo(minimumSize());
  if (fitting != size()) resize(fitting);
  const QSize whole = fitting + border;
  const int x = std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - whole.width()));
  const int y = std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - whole.height()));
  move(x, y);
}

void CConverterDlg::keyPressEvent(QKeyEvent* event) {
  // Escape never closes the main window.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}
