// The command-line tool's front end: messages go to standard error,
// questions are answered Yes, and the progress of a batch is drawn as one
// line on standard error when it is a terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "batch/FrontEnd.h"

// What one file of a batch goes through, for a progress bar over the whole
// file: a conversion writes level 0 and the levels of `zoomMask`.
struct FileProgressPlan {
  bool convert = true;
  uint32_t zoomMask = 0;
};

// The percentage of a whole file done when a progress report (`stage`,
// `value` 0..100 within the stage) arrives: loading, colour indexing, the
// preview and each level (by its share of the pixels) for a conversion;
// loading, colour indexing and saving for an export.
int WholeFilePercent(const FileProgressPlan& plan, int32_t stage, int32_t value);

// The one progress line of a run, shared by every worker of the batch, and
// the list of files written.
class CProgressDisplay {
 public:
  // `drawLine`: draw the line at all (standard error is a terminal and -q not
  // given). `listWritten`: name each file written on standard output.
  // `workers`: sessions feeding the line; with more than one the line counts
  // files done instead of naming the file being worked on.
  CProgressDisplay(bool drawLine, bool listWritten, int total, int workers,
                   FileProgressPlan plan);
  ~CProgressDisplay();
  CProgressDisplay(const CProgressDisplay&) = delete;
  CProgressDisplay& operator=(const CProgressDisplay&) = delete;

  void SetLabel(int worker, const std::string& label);
  // A progress report of worker `worker`'s current file.
  void SetStage(int worker, int32_t stage, int32_t value);
  // Worker `worker` has written `output` (`warned`: its input's reader gave
  // warnings).
  void FileWritten(int worker, const std::string& output, bool warned = false);
  // Files written, and among them those whose input gave warnings.
  int WrittenCount() const;
  int WarnedCount() const;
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
    int32_t stage = 0;
    int percent = 0;
    int done = 0;
  };
  std::string ComposeLocked() const;
  void ClearLocked();
  void DrawLocked();

  mutable std::mutex m_mutex;
  bool m_enabled;
  bool m_listWritten;
  int m_total;
  FileProgressPlan m_plan;
  int m_written = 0;
  int m_warned = 0;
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
  void SetStagePosition(int position) override { m_position = position; }
  void SetStage(int32_t stage, int32_t value) override { m_display.SetStage(m_worker, stage, value); }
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
  // One line as every message of the tool: "zelk: FILE: reason" (control
  // characters escaped), "cannot be read" or "cannot be written" when no
  // reason was recorded.
  void ShowFileFailure(FileFailure failure, const std::string& name, const std::string& reason) override;
  std::unique_ptr<ProgressView> OpenProgressView(AbortHandler* abortHandler) override;
  void FileWritten(const std::string& /*input*/, const std::string& output) override {
    m_display.FileWritten(m_worker, output);
  }
  void FileWrittenWithWarnings(const std::string& /*input*/, const std::string& output, uint32_t) override {
    m_display.FileWritten(m_worker, output, true);
  }

 private:
  CProgressDisplay& m_display;
  int m_worker;
};
