// "Export images": asks whether to export the selected files and in which
// image format ("gif", "jpeg", "png", "bmp", "tiff").
#pragma once

#include <QDialog>
#include <string>

class QComboBox;
class QLabel;
class QPushButton;

class CExportDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CExportDlg(QWidget* parent = nullptr);

  void SetQuestion(const std::string& text);
  // Position in the format list; -1 selects nothing.
  void SetFormatPosition(int position);
  int GetFormatPosition() const;

  QComboBox* FormatCombo() const { return m_format; }
  QPushButton* YesButton() const { return m_yes; }
  QPushButton* NoButton() const { return m_no; }
  QLabel* QuestionLabel() const { return m_question; }

 private:
  QLabel* m_question = nullptr;
  QComboBox* m_format = nullptr;
  QPushButton* m_yes = nullptr;
  QPushButton* m_no = nullptr;
  QSize m_designed;
};
