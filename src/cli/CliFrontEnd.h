// The command-line tool's front end: messages go to standard error,
// questions are answered Yes, and the progress of a batch is drawn as one
// line on standard error when it is a terminal.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "batch/FrontEnd.h"

// The one progress line of a run, shared by every worker of the batch.
class CProgressDisplay {
 public:
  // `enabled`: draw at all (standard error is a terminal and -q not given).
  // `workers`: sessions feeding the line; with more than one the line counts
  // files done instead of naming the file being worked on.
  CProgressDisplay(bool enabled, int total, int workers);
  ~CProgressDisplay();
  CProgressDisplay(const CProgressDisplay&) = delete;
  CProgressDisplay& operator=(const CProgressDisplay&) = delete;

  void SetLabel(int worker, const std::string& label);
  void SetPercent(int worker, int percent);
  // Files worker `worker` has finished so far in this batch.
  void SetWorkerDone(int worker, int done);
  // Redraws the line when its text has changed.
  void Refresh();
  // Prints one message line, keeping the progress line below it.
  void PrintMessage(const std::string& text);
  // Removes the progress line.
  void Clear();

  // The display of the running batch (for error printing), if any.
  static CProgressDisplay* Current();

 private:
  struct Worker {
    std::string label;
    int percent = 0;
    int done = 0;
  };
  std::string ComposeLocked() const;
  void ClearLocked();
  void DrawLocked();

  mutable std::mutex m_mutex;
  bool m_enabled;
  int m_total;
  std::vector<Worker> m_workers;
  int m_lastWorker = 0;
  std::string m_shown;  // text of the line on screen ("" when none)
};

// One session's window onto the shared display.
class CCliProgressView : public ProgressView {
 public:
  CCliProgressView(CProgressDisplay& display, int worker) : m_display(display), m_worker(worker) {}
  void SetFileLabel(const std::string& text) override;
  int GetStagePosition() const override { return m_position; }
  void SetStagePosition(int position) override {
    m_position = position;
    m_display.SetPercent(m_worker, position);
  }
  void SetTotalRange(int) override {}
  void SetTotalPosition(int position) override { m_display.SetWorkerDone(m_worker, position); }
  void PumpMessages() override { m_display.Refresh(); }

 private:
  CProgressDisplay& m_display;
  int m_worker;
  int m_position = 0;
};

class CCliFrontEnd : public FrontEnd {
 public:
  CCliFrontEnd(CProgressDisplay& display, int worker) : m_display(display), m_worker(worker) {}
  // Questions are answered Yes without being shown; other messages are
  // printed on standard error.
  int ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons,
                  MessageIcon icon) override;
  // One line: the message, then the reason in parentheses, control
  // characters escaped ("Error loading file c.png! (PNG: CRC error in IDAT)").
  void ShowFailure(const std::string& text, const std::string& reason,
                   const std::string& caption) override;
  std::unique_ptr<ProgressView> OpenProgressView(AbortHandler* abortHandler) override;

 private:
  CProgressDisplay& m_display;
  int m_worker;
};
