/*
 * Asks a yes or no question about exporting images and lets the user pick a format by its position
 * in kExportFormats. The caller sets the question and the format, runs the dialog and reads the
 * position back after Yes. The designed size is kept in m_designed, because the dialog is sized
 * again whenever the question changes.
 */
#include "ui/ExportDlg.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "batch/BatchCommands.h"
#include "ui/DialogUnits.h"
#include "ui/WindowLayout.h"

CExportDlg::CExportDlg(QWidget* parent) : QDialog(parent, DialogWindowFlags()) {
  setWindowTitle("Export images");
  const DialogUnits du(font());

  m_question = new QLabel(this);
  m_question->setTextFormat(Qt::PlainText);
  m_question->setWordWrap(true);
  m_question->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_question->setMinimumHeight(du.Y(19));

  auto* options = new QGroupBox("Export options", this);
  auto* optionsRow = new QHBoxLayout(options);
  optionsRow->addWidget(new QLabel("Select images format", this));
  optionsRow->addStretch(1);
  m_format = new QComboBox(this);
  for (const ExportFormat& format : kExportFormats)
    m_format->addItem(QString::fromUtf8(format.item.data(), qsizetype(format.item.size())));
  // A combo box selects its first item as soon as it gets one; this undoes that, so no format is
  // chosen until SetFormatPosition or the user picks one.
  m_format->setCurrentIndex(-1);
  m_format->setMinimumWidth(du.X(61));
  optionsRow->addWidget(m_format);

  m_yes = new QPushButton("&Yes", this);
  m_yes->setDefault(true);
  m_no = new QPushButton("&No", this);
  // Keeps Enter on the default Yes button even when No has the focus.
  m_no->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(du.X(11));
  buttons->addStretch(1);
  for (QPushButton* button : {m_yes, m_no}) {
    button->setMinimumWidth(std::max(du.X(50), button->sizeHint().width()));
    buttons->addWidget(button);
  }
  buttons->addStretch(1);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(du.X(7), du.Y(10), du.X(7), du.Y(7));
  outer->setSpacing(du.Y(4));
  outer->addWidget(m_question);
  outer->addWidget(options);
  outer->addStretch(1);
  outer->addLayout(buttons);

  connect(m_yes, &QPushButton::clicked, this, &QDialog::accept);
  connect(m_no, &QPushButton::clicked, this, &QDialog::reject);
  m_designed = du.Size(205, 97);
  FixDialogSize(this, m_designed);
}

void CExportDlg::SetQuestion(const std::string& text) {
  m_question->setText(QString::fromStdString(text));
  // A question longer than its two lines in this font makes the dialog
  // taller instead of being cut off.
  FixDialogSize(this, m_designed);
}

void CExportDlg::SetFormatPosition(int position) {
  // Positions outside the list clear the selection: with five formats, 4 is the last one accepted
  // and 5 becomes -1.
  m_format->setCurrentIndex(position >= 0 && position < m_format->count() ? position : -1);
}

// Yes closes the dialog even with no format selected, so callers must be ready for -1.
int CExportDlg::GetFormatPosition() const { return m_format->currentIndex(); }
