// Message boxes of the desktop program, owned by a given window.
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

 private:
  QPointer<QWidget> m_owner;
};
