#include "ui/ProgressDlg.h"

#include <QCloseEvent>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QWindow>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "ui/DialogUnits.h"
#include "ui/WindowLayout.h"

namespace {

// The file label: "name: stage", drawn with the name shortened in its middle
// when the whole does not fit, so that the stage always shows. text() keeps
// the whole text, which is also the tooltip.
class CFileStageLabel : public QLabel {
 public:
  explicit CFileStageLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QRect area = contentsRect();
    const QFontMetrics metrics = fontMetrics();
    const QString whole = text();
    QString shown = whole;
    if (metrics.horizontalAdvance(whole) > area.width()) {
      const qsizetype split = whole.lastIndexOf(": ");
      const QString name = split >= 0 ? whole.left(split) : whole;
      const QString stage = split >= 0 ? whole.mid(split) : QString();
      const int room = area.width() - metrics.horizontalAdvance(stage);
      shown = metrics.elidedText(name, Qt::ElideMiddle, room > 0 ? room : 0) + stage;
    }
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(area, int(alignment()), shown);
  }
};

}  // namespace

CProgressDlg::CProgressDlg(QWidget* parent, AbortHandler* abortHandler)
    : QDialog(parent, TitleOnlyWindowFlags()), m_abortHandler(abortHandler) {
  setWindowTitle("Converting images");
  setWindowModality(Qt::ApplicationModal);
  const DialogUnits du(font());

  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(du.X(10));
  grid->setVerticalSpacing(du.Y(7));
  grid->addWidget(new QLabel("File", this), 0, 0);
  m_fileLabel = new CFileStageLabel(this);
  m_fileLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_fileLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_fileLabel->setMinimumHeight(m_fileLabel->fontMetrics().height());
  grid->addWidget(m_fileLabel, 0, 1);

  grid->addWidget(new QLabel("Curent state", this), 1, 0);
  m_stageBar = new QProgressBar(this);
  m_stageBar->setRange(0, 100);
  m_stageBar->setValue(0);
  m_stageBar->setTextVisible(false);
  grid->addWidget(m_stageBar, 1, 1);

  grid->addWidget(new QLabel("Total ", this), 2, 0);
  m_totalBar = new QProgressBar(this);
  m_totalBar->setRange(0, 100);
  m_totalBar->setValue(0);
  m_totalBar->setTextVisible(false);
  grid->addWidget(m_totalBar, 2, 1);
  grid->setColumnStretch(1, 1);

  m_abortButton = new QPushButton("&Abort operation", this);
  m_abortButton->setDefault(true);
  m_abortButton->setMinimumWidth(std::max(du.X(67), m_abortButton->sizeHint().width()));
  connect(m_abortButton, &QPushButton::clicked, this, &CProgressDlg::OnAbort);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(m_abortButton);
  buttons->addStretch(1);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(du.X(7), du.Y(12), du.X(7), du.Y(7));
  outer->setSpacing(du.Y(7));
  outer->addLayout(grid);
  outer->addStretch(1);
  outer->addLayout(buttons);

  FixDialogSize(this, du.Size(331, 90));
  CentreOverOwner();
}

// Centred over the window that owns it, every time it is shown.
void CProgressDlg::CentreOverOwner() {
  if (parentWidget() == nullptr) return;
  const QRect owner = parentWidget()->window()->geometry();
  // The frame the desktop adds is known only once the window has been shown.
  const QSize frame = frameGeometry().size().expandedTo(size());
  const QSize border = frame - size();
  move(owner.center() - QPoint(frame.width() / 2, frame.height() / 2) +
       QPoint(border.width() / 2, 0));
}

void CProgressDlg::showEvent(QShowEvent* event) {
  CentreOverOwner();
  OfferNoCloseFunction(this);
  QDialog::showEvent(event);
}

void CProgressDlg::ShowDrawn() {
  show();
  // Let the window system map and expose it, then paint all of it at once.
  QElapsedTimer waited;
  waited.start();
  while (windowHandle() != nullptr && !windowHandle()->isExposed() && waited.elapsed() < 500)
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
  CentreOverOwner();
  repaint();
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void CProgressDlg::OnAbort() {
  if (m_abortHandler != nullptr) m_abortHandler->OnAbortRequest();
}

void CProgressDlg::closeEvent(QCloseEvent* event) {
  event->ignore();
  // A window manager that gives the window a close box whatever it asks
  // for: the box asks what "&Abort operation" asks.
  OnAbort();
}

void CProgressDlg::SetFileLabel(const std::string& text) {
  m_fileLabel->setText(QString::fromStdString(text));
  m_fileLabel->setToolTip(m_fileLabel->text());
  if (isVisible()) m_fileLabel->repaint();
  emit FileLabelChanged(m_fileLabel->text());
}

int CProgressDlg::GetStagePosition() const { return m_stagePosition; }

void CProgressDlg::SetStagePosition(int position) {
  m_stagePosition = position;
  if (m_stageBar->maximum() == 0) return;  // busy: shown when the bar comes back
  m_stageBar->setValue(position);
  m_stageBar->repaint();
}

bool CProgressDlg::IsBusyStage(int32_t stage, int32_t value) {
  return stage < StageWritingZoomBase && value == 0;
}

void CProgressDlg::SetStage(int32_t stage, int32_t value) {
  SetStageBusy(IsBusyStage(stage, value));
}

void CProgressDlg::SetStageBusy(bool busy) {
  if (busy == (m_stageBar->maximum() == 0)) return;
  m_stageBar->setRange(0, busy ? 0 : 100);
  if (!busy) m_stageBar->setValue(m_stagePosition);
}

void CProgressDlg::SetTotalRange(int maximum) { m_totalBar->setRange(0, maximum); }

void CProgressDlg::SetTotalPosition(int position) { m_totalBar->setValue(position); }

void CProgressDlg::PumpMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }
