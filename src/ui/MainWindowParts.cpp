#include "ui/MainWindowParts.h"

#include <QEvent>
#include <QFileIconProvider>
#include <QHeaderView>
#include <QPainter>
#include <QPushButton>
#include <QTextOption>
#include <algorithm>
#include <cstdio>

#include "kit/KitImage.h"
#include "sources/FileKinds.h"

CFileListCtrl::CFileListCtrl(QWidget* parent) : QTreeWidget(parent) {}

void CFileListCtrl::SetUpColumns() {
  setColumnCount(2);
  setHeaderLabels({"File", "Size"});
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setSortingEnabled(false);
  header()->setSectionsClickable(false);
  header()->setSectionsMovable(false);
  // "File" takes the width the list has; "Size" is as wide as its longest
  // text ("1024.0 K") needs in the list's font, and at least 50 pixels.
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(0, QHeaderView::Stretch);
  header()->setSectionResizeMode(1, QHeaderView::Fixed);
  setColumnWidth(1, std::max(50, fontMetrics().horizontalAdvance("1024.0 K") + 12));
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setAllColumnsShowFocus(true);
  setIconSize(QSize(16, 16));
}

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

bool CFileListCtrl::IsListedExtension(const std::string& name) {
  return SourceKindOf(name) != nullptr;
}

std::string CFileListCtrl::FormatSizeText(uint64_t bytes) {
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

bool CFileListCtrl::EntryNameLess(const QString& a, const QString& b) {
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

void CFileListCtrl::Fill(const QDir& folder) {
  setUpdatesEnabled(false);
  clear();

  // ".." first, then the folders, then the files this program reads, each
  // group in name order.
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
  addTopLevelItems(items);
  setUpdatesEnabled(true);
}

// ---------------------------------------------------------------------------

namespace {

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

QSize CPreviewBox::PixelSize() const {
  const qreal ratio = devicePixelRatioF();
  return QSize(static_cast<int>(width() * ratio), static_cast<int>(height() * ratio));
}

void CPreviewBox::SetPicture(const QImage& picture) {
  m_picture = picture;
  m_reason.clear();
}

void CPreviewBox::ShowPicture(const CKitImage& picture) {
  QImage image = ToQImage(picture);
  image.setDevicePixelRatio(devicePixelRatioF());
  SetPicture(image);
  repaint();
}

void CPreviewBox::SetReason(const QString& reason) {
  if (reason == m_reason) return;
  m_reason = reason;
  update();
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
  if (!m_reason.isEmpty()) {
    // Long names and paths break anywhere when they must.
    QTextOption layout(Qt::AlignCenter);
    layout.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const int margin = fontMetrics().averageCharWidth();
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRectF(rect().adjusted(margin, margin, -margin, -margin)),
                     "Cannot show this file:\n" + m_reason, layout);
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

CPreviewPane::CPreviewPane(CPreviewBox* box)
    : m_box(box),
      // The loads' results come back queued to the pane, dropped with it.
      m_pipeline(
          [this](std::function<void()> closure) {
            QMetaObject::invokeMethod(this, std::move(closure), Qt::QueuedConnection);
          },
          [this](PreviewResult& result) { Finish(result); }) {
  m_loadingSignTimer.setSingleShot(true);
  m_loadingSignTimer.setInterval(CPreviewPipeline::kLoadingSignDelayMs);
  connect(&m_loadingSignTimer, &QTimer::timeout, this, &CPreviewPane::ShowLoadingSign);
  m_resizeTimer.setSingleShot(true);
  m_resizeTimer.setInterval(CPreviewPipeline::kResizeSettleMs);
  connect(&m_resizeTimer, &QTimer::timeout, this, &CPreviewPane::OnResizeSettled);
  connect(m_box, &CPreviewBox::Resized, this, [this]() {
    if (!m_shownName.empty() || IsLoading()) m_resizeTimer.start();
  });
}

void CPreviewPane::Load(const std::string& name, int item, const ReadOptions& read) {
  Abandon();
  PreviewRequest request;
  request.name = name;
  request.item = item;
  const QSize box = m_box->PixelSize();
  request.boxWidth = uint32_t(std::max(0, box.width()));
  request.boxHeight = uint32_t(std::max(0, box.height()));
  request.read = read;
  m_pipeline.Start(std::move(request));
  if (m_shownName != name) m_loadingSignTimer.start();
}

void CPreviewPane::Finish(PreviewResult& result) {
  m_loadingSignTimer.stop();
  m_box->SetLoading(false);
  Show(result.picture, result.request.name);
  m_box->SetReason(QString::fromStdString(result.reason));
  emit Loaded(QString::fromStdString(result.request.name));
}

void CPreviewPane::Abandon() {
  m_loadingSignTimer.stop();
  if (!IsLoading()) return;
  m_pipeline.Abandon();
  if (m_box->IsShowingLoading()) {
    m_box->SetLoading(false);
    m_box->ShowPicture(m_image);
  }
}

void CPreviewPane::Show(CKitImage& picture, const std::string& name) {
  m_image.Transfer(picture);
  m_shownName = name;
  m_box->ShowPicture(m_image);
}

void CPreviewPane::Clear() {
  Abandon();
  CKitImage none;
  Show(none, "");
}

void CPreviewPane::ShowLoadingSign() {
  if (!IsLoading()) return;
  m_image.Destroy();
  m_shownName.clear();
  m_box->SetPicture(QImage());
  m_box->SetLoading(true);
  m_box->repaint();
}

void CPreviewPane::OnResizeSettled() {
  // A load already made for the box's new size goes on.
  const PreviewRequest* loading = Loading();
  const QSize box = m_box->PixelSize();
  if (loading != nullptr && int(loading->boxWidth) == box.width() &&
      int(loading->boxHeight) == box.height())
    return;
  emit RemakeWanted();
}

// ---------------------------------------------------------------------------

void CSeparatorHandle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int x = width() / 2 - 1;
  painter.setPen(palette().color(QPalette::Dark));
  painter.drawLine(x, 0, x, height() - 1);
  painter.setPen(palette().color(QPalette::Light));
  painter.drawLine(x + 1, 0, x + 1, height() - 1);
}

QSplitterHandle* CSeparatorSplitter::createHandle() {
  return new CSeparatorHandle(orientation(), this);
}

// ---------------------------------------------------------------------------

CButtonRow::CButtonRow(int gap, QWidget* parent) : QWidget(parent), m_gap(gap) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void CButtonRow::SetButtons(std::vector<QPushButton*> first, QPushButton* middle,
                            QPushButton* last) {
  m_first = std::move(first);
  m_middle = middle;
  m_last = last;
}

int CButtonRow::UnderListWidth() const {
  int width = 0;
  for (QPushButton* button : m_first) width += Width(button) + (width > 0 ? m_gap : 0);
  return width;
}

QSize CButtonRow::sizeHint() const {
  int height = 0;
  for (QPushButton* button : AllButtons()) height = std::max(height, button->sizeHint().height());
  return QSize(UnderListWidth() + 2 * m_gap + Width(m_middle) + Width(m_last), height);
}

void CButtonRow::Arrange() {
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

void CButtonRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Arrange();
}

bool CButtonRow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) Arrange();
  return QWidget::eventFilter(watched, event);
}

std::vector<QPushButton*> CButtonRow::AllButtons() const {
  std::vector<QPushButton*> all = m_first;
  all.push_back(m_middle);
  all.push_back(m_last);
  return all;
}

int CButtonRow::Width(const QPushButton* button) {
  return std::max(button->minimumWidth(), button->sizeHint().width());
}
