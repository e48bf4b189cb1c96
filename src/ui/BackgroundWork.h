// Long work of the desktop window off its thread: a batch command runs on a
// worker thread while the window's thread keeps its event loop turning (the
// preview loads on threads of its own: batch/PreviewPipeline.h).
//
// During a batch the worker reports through CQueuedProgressView, which
// forwards every change of the progress window to the window's thread as a
// queued call and, at each report's message pump, lets the worker run at
// most a few reports ahead of what the window has shown. While the abort
// question is open the worker is held, at its next report or at its next
// abort check (KitAbortRequested, which every long loop calls), whichever
// comes first, until the question is answered.
#pragma once

#include <QPointer>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "batch/FrontEnd.h"
#include "platform/Process.h"

class CProgressDlg;
class QWidget;

// What the worker and the window's thread share about the progress window.
class CProgressGate {
 public:
  // How many reports the worker may run ahead of the window.
  static constexpr int kBacklog = 8;

  void Posted();   // worker: one more change is on its way
  void Applied();  // window: one change has been shown
  // A new stage text is shown on its own: the worker waits before the next
  // one until the window's event loop has come round once with it.
  void LabelPosted();
  void LabelShown();
  void WaitForLabel();
  // Window: the abort question opens / has been answered.
  void Hold();
  void Release();
  // Worker: returns when the window has caught up and no question is open.
  void Wait();
  // Worker, at every abort check of its thread: returns at once unless the
  // question is open, else when it has been answered. `gate` is the
  // CProgressGate (the form KitAbortCheckWatch calls).
  static void PauseWhileHeld(void* gate);

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  long m_posted = 0;
  long m_applied = 0;
  long m_labelsPosted = 0;
  long m_labelsShown = 0;
  bool m_held = false;
  std::atomic<bool> m_holding{false};  // m_held, read without the lock
};

// The worker's side of the progress window: everything is applied on the
// window's thread in the order it was done.
class CQueuedProgressView : public ProgressView {
 public:
  CQueuedProgressView(CProgressDlg* dialog, CProgressGate& gate);

  void SetFileLabel(const std::string& text) override;
  int GetStagePosition() const override { return m_stagePosition; }
  void SetStagePosition(int position) override;
  void SetTotalRange(int maximum) override;
  void SetTotalPosition(int position) override;
  void SetStage(int32_t stage, int32_t value) override;
  void PumpMessages() override { m_gate.Wait(); }

 private:
  void Post(std::function<void(CProgressDlg&)> change);

  QPointer<CProgressDlg> m_dialog;
  CProgressGate& m_gate;
  int m_stagePosition;
  bool m_busy = false;
};

// The file list as it was when a batch started (the window is blocked for
// input while the batch runs, so it cannot change meanwhile).
class CFileListSnapshot : public FileList {
 public:
  explicit CFileListSnapshot(const FileList& list);
  int GetEntryCount() const override { return int(m_entries.size()); }
  std::string GetEntryName(int index) const override;
  bool IsSelected(int index) const override;
  bool IsFocused(int index) const override;

 private:
  struct Entry {
    std::string name;
    bool selected;
    bool focused;
  };
  std::vector<Entry> m_entries;
};

// LowerThisThreadsPriority (platform/Process.h) gives a worker thread a
// lower scheduling priority than the window's thread, so that a busy
// machine still serves the window first.

// Runs `work` on a new thread, at lower priority, and turns the calling thread's event loop
// until it has ended.
void RunOnWorkerThread(const std::function<void()>& work);

// The progress window of one batch run on a worker thread: put up (modal,
// centred and drawn) before the work starts, fed by the worker through a
// CQueuedProgressView, its "&Abort operation" asking `session`'s question
// with the worker held until it is answered, taken down when the work ends.
class CConverterSession;
class CBatchProgressRun : public AbortHandler {
 public:
  CBatchProgressRun(QWidget* owner, CConverterSession& session) : m_owner(owner), m_session(session) {}
  // Runs `work` on a worker thread with the window up (RunOnWorkerThread).
  void Run(const std::function<void()>& work);
  // The view for the batch's reports: the running window's, from the
  // worker; otherwise a window of its own.
  std::unique_ptr<ProgressView> OpenView(AbortHandler* abortHandler);
  int OnAbortRequest() override;

 private:
  QWidget* m_owner;
  CConverterSession& m_session;
  CProgressDlg* m_dialog = nullptr;
  CProgressGate* m_gate = nullptr;
};
