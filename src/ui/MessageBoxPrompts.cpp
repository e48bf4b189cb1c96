#include "ui/MessageBoxPrompts.h"

#include <QMessageBox>

int CMessageBoxPrompts::ShowMessage(const std::string& text, const std::string& caption,
                                    MessageButtons buttons, MessageIcon icon) {
  QMessageBox::Icon boxIcon = QMessageBox::Information;
  switch (icon) {
    case MessageIcon::Information: boxIcon = QMessageBox::Information; break;
    case MessageIcon::Error: boxIcon = QMessageBox::Critical; break;
    case MessageIcon::Question: boxIcon = QMessageBox::Question; break;
  }
  QMessageBox box(boxIcon, QString::fromStdString(caption), QString::fromStdString(text),
                  QMessageBox::NoButton, m_owner);
  if (buttons == MessageButtons::YesNo) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
  }
  box.setWindowModality(Qt::ApplicationModal);
  const int answer = box.exec();
  switch (answer) {
    case QMessageBox::Yes: return kResultYes;
    case QMessageBox::No: return kResultNo;
    case QMessageBox::Ok: return kResultOk;
    default: return buttons == MessageButtons::YesNo ? kResultNo : kResultCancel;
  }
}
