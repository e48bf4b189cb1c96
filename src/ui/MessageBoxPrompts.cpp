/*
 * Shows a message in a modal box and turns the way it was closed into one of the kResult codes.
 * Plain messages and questions use QMessageBox; a text offered for copying goes to a dialog built
 * here, which reports kResultOk however it is closed. Both kinds block until the user answers, and
 * their widgets are destroyed on return.
 */
#include "ui/MessageBoxPrompts.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <algorithm>

#include "ui/WindowLayout.h"

namespace {

QMessageBox::Icon BoxIcon(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Information: return QMessageBox::Information;
    case MessageIcon::Error: return QMessageBox::Critical;
    case MessageIcon::Question: return QMessageBox::Question;
  }
  // Reached only by a value outside the three cases above.
  return QMessageBox::Information;
}

// The same choice as BoxIcon, but as a style picture, since the copyable box draws its icon in a
// label of its own.
QStyle::StandardPixmap StylePixmap(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Information: return QStyle::SP_MessageBoxInformation;
    case MessageIcon::Error: return QStyle::SP_MessageBoxCritical;
    case MessageIcon::Question: return QStyle::SP_MessageBoxQuestion;
  }
  return QStyle::SP_MessageBoxInformation;
}

}  // namespace

int CMessageBoxPrompts::ShowMessage(const std::string& text, const std::string& caption,
                                    MessageButtons buttons, MessageIcon icon) {
  if (buttons == MessageButtons::OkCopy) {
    ShowCopyableText(text, caption, icon);
    return kResultOk;
  }
  QMessageBox box(BoxIcon(icon), QString::fromStdString(caption), QString::fromStdString(text),
                  QMessageBox::NoButton, m_owner);
  if (buttons == MessageButtons::YesNo) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    // Escape and closing the window count as No, although Enter picks Yes.
    box.setEscapeButton(QMessageBox::No);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
  }
  if (buttons == MessageButtons::OkStopAsking)
    box.setCheckBox(new QCheckBox(kStopAskingText, &box));
  // Blocks input to all windows of the program, not just the owner, until the box is answered.
  box.setWindowModality(Qt::ApplicationModal);
  const int answer = box.exec();
  switch (answer) {
    case QMessageBox::Yes: return kResultYes;
    case QMessageBox::No: return kResultNo;
    case QMessageBox::Ok:
      // The check box exists only for OkStopAsking, so a plain OK box takes the kResultOk branch.
      return box.checkBox() != nullptr && box.checkBox()->isChecked() ? kResultStopAsking
                                                                      : kResultOk;
    default:
      // An answer that is none of the three buttons counts as No to a question; otherwise a ticked
      // check box is still honoured, and only without one is it a cancel.
      if (buttons == MessageButtons::YesNo) return kResultNo;
      return box.checkBox() != nullptr && box.checkBox()->isChecked() ? kResultStopAsking
                                                                      : kResultCancel;
  }
}

void CMessageBoxPrompts::ShowCopyableText(const std::string& text, const std::string& caption,
                                          MessageIcon icon) {
  QDialog dialog(m_owner, DialogWindowFlags());
  dialog.setWindowTitle(QString::fromStdString(caption));
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.setObjectName("copyableText");

  auto* picture = new QLabel(&dialog);
  const int side = dialog.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &dialog);
  picture->setPixmap(dialog.style()->standardIcon(StylePixmap(icon), nullptr, &dialog).pixmap(side));
  picture->setAlignment(Qt::AlignTop);

  // The text can be selected, and copied whole with "&Copy".
  auto* view = new QPlainTextEdit(QString::fromStdString(text), &dialog);
  view->setReadOnly(true);
  view->setLineWrapMode(QPlainTextEdit::NoWrap);
  const QFontMetrics metrics = view->fontMetrics();
  int widest = 0;
  // Measured on the view's own text, where line ends have become '\n', so a stray '\r' does not
  // widen a line.
  const QStringList lines = view->toPlainText().split('\n');
  for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
  // An empty text still counts as one line and gets the height of 3; a text of 50 lines gets 20
  // and scrolls.
  const int shownLines = std::clamp(int(lines.size()), 3, 20);
  // With an average character 7 pixels wide, the width stays between 280 and 630: a widest line of
  // 300 gives 328, and one of 900 gives 630 and scrolls sideways, as lines do not wrap.
  view->setMinimumSize(std::clamp(widest + 4 * metrics.averageCharWidth(), 40 * metrics.averageCharWidth(),
                                  90 * metrics.averageCharWidth()),
                       shownLines * metrics.lineSpacing() + 2 * view->frameWidth() + 8);

  auto* copy = new QPushButton("&Copy", &dialog);
  copy->setAutoDefault(false);
  auto* ok = new QPushButton("OK", &dialog);
  ok->setDefault(true);
  // Copying leaves the dialog open; only the clipboard changes.
  QObject::connect(copy, &QPushButton::clicked, &dialog,
                   [view]() { QApplication::clipboard()->setText(view->toPlainText()); });
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);

  auto* content = new QHBoxLayout;
  content->addWidget(picture);
  content->addWidget(view, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(copy);
  buttons->addWidget(ok);
  auto* outer = new QVBoxLayout(&dialog);
  outer->addLayout(content, 1);
  outer->addLayout(buttons);
  // Otherwise the text view, created before the buttons, would take the focus first.
  ok->setFocus();
  FixDialogSize(&dialog, QSize());
  dialog.exec();
}
