#include "ui/ProgressDlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "ui/DialogUnits.h"

CProgressDlg::CProgressDlg(QWidget* parent, AbortHandler* abortHandler)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_abortHandler(abortHandler) {
  setWindowTitle("Converting images");
  setWindowModality(Qt::ApplicationModal);
  const DialogUnits du(font());
  setFixedSize(du.Size(331, 90));

  auto* fileCaption = new QLabel("File", this);
  du.PlaceText(fileCaption, 7, 17, 35, 9);
  m_fileLabel = new QLabel(this);
  m_fileLabel->setTextFormat(Qt::PlainText);
  du.Place(m_fileLabel, 52, 17, 272, 9);

  auto* stageCaption = new QLabel("Curent state", this);
  du.PlaceText(stageCaption, 7, 34, 40, 9);
  m_stageBar = new QProgressBar(this);
  m_stageBar->setRange(0, 100);
  m_stageBar->setValue(0);
  m_stageBar->setTextVisible(false);
  du.Place(m_stageBar, 52, 33, 272, 11);

  auto* totalCaption = new QLabel("Total ", this);
  du.PlaceText(totalCaption, 7, 52, 41, 9);
  m_totalBar = new QProgressBar(this);
  m_totalBar->setRange(0, 100);
  m_totalBar->setValue(0);
  m_totalBar->setTextVisible(false);
  du.Place(m_totalBar, 52, 52, 272, 11);

  m_abortButton = new QPushButton("&Abort operation", this);
  m_abortButton->setDefault(true);
  du.Place(m_abortButton, 134, 69, 67, 14);
  connect(m_abortButton, &QPushButton::clicked, this, &CProgressDlg::OnAbort);

  // Centred over the window that owns it (or the screen without one).
  if (parent != nullptr) {
    const QRect outer = parent->window()->frameGeometry();
    move(outer.center() - rect().center());
  }
}

void CProgressDlg::OnAbort() {
  if (m_abortHandler != nullptr) m_abortHandler->OnAbortRequest();
}

void CProgressDlg::closeEvent(QCloseEvent* event) { event->ignore(); }

void CProgressDlg::SetFileLabel(const std::string& text) {
  m_fileLabel->setText(QString::fromStdString(text));
}

int CProgressDlg::GetStagePosition() const { return m_stageBar->value(); }

void CProgressDlg::SetStagePosition(int position) {
  m_stageBar->setValue(position);
  m_stageBar->repaint();
}

void CProgressDlg::SetTotalRange(int maximum) { m_totalBar->setRange(0, maximum); }

void CProgressDlg::SetTotalPosition(int position) { m_totalBar->setValue(position); }

void CProgressDlg::PumpMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }
