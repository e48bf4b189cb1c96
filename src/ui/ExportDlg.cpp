#include "ui/ExportDlg.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "batch/BatchCommands.h"
#include "ui/DialogUnits.h"

CExportDlg::CExportDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Export images");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  const DialogUnits du(font());
  setFixedSize(du.Size(205, 97));

  m_question = new QLabel(this);
  m_question->setTextFormat(Qt::PlainText);
  m_question->setWordWrap(true);
  m_question->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  du.Place(m_question, 7, 10, 191, 19);
  m_questionHeight = m_question->height();

  auto* options = new QGroupBox("Export options", this);
  du.Place(options, 7, 33, 191, 35);

  auto* formatLabel = new QLabel("Select images format", this);
  du.PlaceText(formatLabel, 14, 48, 106, 11);

  m_format = new QComboBox(this);
  for (const ExportFormat& format : kExportFormats)
    m_format->addItem(QString::fromUtf8(format.item.data(), qsizetype(format.item.size())));
  m_format->setCurrentIndex(-1);
  // A drop-down list: the height in the layout is the closed box's.
  du.Place(m_format, 129, 47, 61, 12);

  m_yes = new QPushButton("&Yes", this);
  m_yes->setDefault(true);
  du.Place(m_yes, 48, 76, 50, 14);
  m_no = new QPushButton("&No", this);
  m_no->setAutoDefault(false);
  du.Place(m_no, 109, 76, 50, 14);

  connect(m_yes, &QPushButton::clicked, this, &QDialog::accept);
  connect(m_no, &QPushButton::clicked, this, &QDialog::reject);
}

void CExportDlg::SetQuestion(const std::string& text) {
  m_question->setText(QString::fromStdString(text));
  // A question longer than its two lines in this font pushes the rest of the
  // dialog down instead of being cut off.
  const int needed = m_question->heightForWidth(m_question->width());
  const int extra = std::max(0, needed - m_questionHeight);
  const int shift = extra - m_extraHeight;
  if (shift == 0) return;
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (child != m_question) child->move(child->x(), child->y() + shift);
  m_question->resize(m_question->width(), m_questionHeight + extra);
  setFixedSize(width(), height() + shift);
  m_extraHeight = extra;
}

void CExportDlg::SetFormatPosition(int position) {
  m_format->setCurrentIndex(position >= 0 && position < m_format->count() ? position : -1);
}

int CExportDlg::GetFormatPosition() const { return m_format->currentIndex(); }
