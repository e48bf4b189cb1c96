/*
 * Shows a preview of the focused list entry, loaded through a pipeline whose results come back to
 * the pane as queued calls. A focus change starts a short delay; when it ends, Tick checks that
 * the entry is still wanted and Load starts the work, which ends in Finish or is given up by
 * Abandon. m_image and m_shownName describe what is on show and change together. The box paints
 * one state at a time: the loading sign hides a reason, and a reason hides the picture.
 */
#include "ui/PreviewPane.h"

#include <QPainter>
#include <QTextOption>
#include <algorithm>

namespace {

// A 24-bit picture as a QImage, top line first.
QImage ToQImage(const CKitImage& picture) {
  if (!picture.IsValid()) return {};
  const int width = static_cast<int>(picture.GetWidth());
  const int height = static_cast<int>(picture.GetHeight());
  // Three bytes a pixel, in the order red, green, blue; scanLine finds each row, since QImage may
  // pad rows.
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

// The size in device pixels, rounded down: a box 301 wide at a ratio of 1.25 gives 376.
QSize CPreviewBox::PixelSize() const {
  const qreal ratio = devicePixelRatioF();
  return QSize(static_cast<int>(width() * ratio), static_cast<int>(height() * ratio));
}

// Also drops the reason, so a reason must be set after the picture it goes with. Nothing is
// repainted here; that is left to the caller.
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
  // Rounding in PixelSize may leave the picture a fraction smaller than the box: 376 pixels at
  // 1.25 are 300.8 wide in a box of 301. Such a picture is drawn unscaled, which keeps it sharp.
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

CPreviewPane::CPreviewPane(CPreviewBox* box, const FileList& list, std::function<bool()> enabled,
                           std::function<ReadOptions()> readOptions)
    : m_box(box),
      m_list(list),
      m_enabled(std::move(enabled)),
      m_readOptions(std::move(readOptions)),
      // The loads' results come back queued to the pane, dropped with it.
      m_pipeline(
          [this](std::function<void()> closure) {
            QMetaObject::invokeMethod(this, std::move(closure), Qt::QueuedConnection);
          },
          [this](PreviewResult& result) { Finish(result); }) {
  m_delayTimer.setSingleShot(true);
  m_delayTimer.setInterval(kPreviewDelayMs);
  connect(&m_delayTimer, &QTimer::timeout, this, &CPreviewPane::Tick);
  m_loadingSignTimer.setSingleShot(true);
  m_loadingSignTimer.setInterval(CPreviewPipeline::kLoadingSignDelayMs);
  connect(&m_loadingSignTimer, &QTimer::timeout, this, &CPreviewPane::ShowLoadingSign);
  m_resizeTimer.setSingleShot(true);
  m_resizeTimer.setInterval(CPreviewPipeline::kResizeSettleMs);
  connect(&m_resizeTimer, &QTimer::timeout, this, &CPreviewPane::OnResizeSettled);
  connect(m_box, &CPreviewBox::Resized, this, [this]() {
    // Each resize restarts the timer, so dragging the separator leads to one reload after the last
    // change, and to none while the pane is empty.
    if (!m_shownName.empty() || IsLoading()) m_resizeTimer.start();
  });
}

void CPreviewPane::FocusChanged(int current, int previous) {
  if (current >= 0) {
    m_pendingItem = current;
    // Restarted on each move, so running quickly through the list loads only the entry where the
    // user stops.
    m_delayTimer.start(kPreviewDelayMs);
    // The user has moved on: a load of another entry is not wanted any more.
    const PreviewRequest* loading = Loading();
    if (loading != nullptr && current != loading->item) Abandon();
  } else if (previous >= 0 && previous == m_pendingItem) {
    // The timer may still fire, but Due turns down a negative item.
    m_pendingItem = -1;
  }
}

bool CPreviewPane::Due(std::string* name) const {
  if (!m_enabled()) return false;
  const int item = m_pendingItem;
  // The list may have changed during the delay, so the index is checked against it again. The name
  // is written only when the result is true.
  if (item < 0 || item >= m_list.GetEntryCount() || !m_list.IsFocused(item)) return false;
  *name = m_list.GetEntryName(item);
  return true;
}

// Unlike Tick, it starts the load afresh even when one of the same entry is running, and calls
// FinishNow before returning.
void CPreviewPane::TickToEnd() {
  m_delayTimer.stop();
  std::string name;
  if (!Due(&name)) return;
  Load(name, m_pendingItem);  // a load running is left
  FinishNow();
}

void CPreviewPane::Tick() {
  m_delayTimer.stop();
  std::string name;
  if (!Due(&name)) return;
  const PreviewRequest* loading = Loading();
  if (loading == nullptr || loading->name != name || loading->item != m_pendingItem)
    Load(name, m_pendingItem);  // a load of another entry is left
}

void CPreviewPane::Remake() {
  if (!m_enabled()) return;
  const PreviewRequest* loading = Loading();
  // A running load takes precedence over what is shown, so a resize in the middle of it does not
  // bring the old entry back.
  const std::string name = loading != nullptr ? loading->name : m_shownName;
  const int item = loading != nullptr ? loading->item : m_pendingItem;
  // The row must still hold that name. When the focus has moved on but its delay is still running,
  // the names differ and the coming Tick does the load instead.
  if (name.empty() || item < 0 || item >= m_list.GetEntryCount() || m_list.GetEntryName(item) != name) return;
  Load(name, item);
}

CPreviewPane::Kept CPreviewPane::KeepForBatch() {
  // One piece of work at a time: a load is left to end on its own, never
  // waited for.
  Abandon();
  Kept kept;
  if (m_enabled() && m_image.IsValid()) {
    kept.picture = m_image;
    kept.name = m_shownName;
  }
  // A delay still running would otherwise start a load during the batch.
  m_delayTimer.stop();
  return kept;
}

void CPreviewPane::RestoreAfterBatch(Kept& kept, const std::string& focusedName, bool rewritten) {
  m_delayTimer.stop();  // the reselection must not start a load
  if (!m_enabled()) return;
  // With nothing focused, or the same file focused and not rewritten, the kept picture is still
  // right and needs no load.
  if (focusedName.empty() || (kept.name == focusedName && !rewritten)) {
    Show(kept.picture, kept.name);
    return;
  }
  // What was shown is not the focused file as it is now: it is made anew.
  Clear();
  Tick();
}

void CPreviewPane::Load(const std::string& name, int item) {
  Abandon();
  PreviewRequest request;
  request.name = name;
  request.item = item;
  const QSize box = m_box->PixelSize();
  // Negative sizes are raised to 0 first, as they would turn into huge unsigned values.
  request.boxWidth = uint32_t(std::max(0, box.width()));
  request.boxHeight = uint32_t(std::max(0, box.height()));
  request.read = m_readOptions();
  m_pipeline.Start(std::move(request));
  // When the same entry is loaded again, as after a resize, its old picture stays up, fitted to
  // the box, and no sign replaces it.
  if (m_shownName != name) m_loadingSignTimer.start();
}

void CPreviewPane::Finish(PreviewResult& result) {
  m_loadingSignTimer.stop();
  // The order matters: the sign would be painted over the picture if it were still on, and Show
  // clears the reason, so the reason comes last.
  m_box->SetLoading(false);
  Show(result.picture, result.request.name);
  m_box->SetReason(QString::fromStdString(result.reason));
  emit Loaded(QString::fromStdString(result.request.name));
}

void CPreviewPane::Abandon() {
  m_loadingSignTimer.stop();
  if (!IsLoading()) return;
  m_pipeline.Abandon();
  // Without this the sign would stay up with no load left to take it down.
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
  // The load may have ended before the timer's call arrives.
  if (!IsLoading()) return;
  // What is on show belongs to another entry. Forgetting its name as well means that going back to
  // it counts as a new load, with a sign of its own.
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
  // Both sizes are in device pixels, so they can be compared directly.
  if (loading != nullptr && int(loading->boxWidth) == box.width() &&
      int(loading->boxHeight) == box.height())
    return;
  Remake();
}
