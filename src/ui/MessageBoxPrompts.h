// Message boxes of the desktop program, owned by a given window. An error
// box that offers to stop asking (MessageButtons::OkStopAsking) has a check
// box for it; a text offered for copying (MessageButtons::OkCopy) is shown
// in a box of its own whose text can be selected, with "&Copy" beside OK.
#pragma once

#include <QPointer>
#include <QWidget>

#include "batch/FrontEnd.h"

class CMessageBoxPrompts : public Prompts {
 public:
  explicit CMessageBoxPrompts(QWidget* owner = nullptr) : m_owner(owner) {}
  void SetOwner(QWidget* owner) { m_owner = owner; }

  int ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons,
                  MessageIcon icon) override;

  // The check box of MessageButtons::OkStopAsking.
  static constexpr const char* kStopAskingText = "Show no more errors in this batch";

 private:
  void ShowCopyableText(const std::string& text, const std::string& caption, MessageIcon icon);

  QPointer<QWidget> m_owner;
};
