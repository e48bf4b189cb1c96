// Shared pieces of the window tests: scripted message boxes, a fresh
// settings store per test, temporary folders.
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "batch/FrontEnd.h"

// How long a test waits for work it started: generous, since the suite
// also runs under the sanitizers on loaded machines.
constexpr int kWaitMs = 20000;

inline QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QString Canonical(const QString& path) { return QDir(path).canonicalPath(); }

struct ShownMessage {
  std::string text;
  std::string caption;
  MessageButtons buttons;
  MessageIcon icon;
};

// Answers message boxes from a queue (OK, or Yes for questions, when empty)
// and records what was shown.
class ScriptedPrompts : public Prompts {
 public:
  int ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons,
                  MessageIcon icon) override {
    shown.push_back({text, caption, buttons, icon});
    if (!answers.empty()) {
      const int answer = answers.front();
      answers.pop_front();
      return answer;
    }
    return buttons == MessageButtons::YesNo ? kResultYes : kResultOk;
  }
  std::vector<ShownMessage> shown;
  std::deque<int> answers;
};

// Runs `action` on the modal dialog that opens next, once the event loop
// shows it.
inline void WhenModalOpens(std::function<void(QWidget*)> action) {
  auto* poll = new QTimer;
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, [poll, action]() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    action(modal);
  });
  poll->start();
}

// A temporary folder that is also the process's current directory while the
// object lives, with the settings store redirected into it.
class ScopedWorkFolder {
 public:
  ScopedWorkFolder();
  ~ScopedWorkFolder();
  QString Path() const { return m_dir.path(); }
  QString SettingsFile() const { return m_dir.path() + "/.settings.ini"; }
  // Creates a file of `size` bytes (sparse) below the folder.
  void MakeFile(const QString& relative, qint64 size = 0) const;
  void MakeFolder(const QString& relative) const;

 private:
  QTemporaryDir m_dir;
  QString m_previous;
};
