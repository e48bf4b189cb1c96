/*
 * Runs a batch on a worker thread while the calling thread turns an event loop and shows its
 * progress. The worker's changes travel as queued calls to the dialog, and the shared gate counts
 * them as posted and applied so that the worker can be slowed down or held. The gate's counters
 * and held flag are guarded by one mutex, and whatever may end a wait notifies its condition
 * variable. The dialog and the gate exist for the length of one run.
 */
#include "ui/BackgroundWork.h"

#include <QEventLoop>
#include <QProgressBar>
#include <QThread>
#include <QTimer>

#include "batch/ConverterSession.h"
#include "kit/KitStatus.h"
#include "ui/ProgressDlg.h"

void CProgressGate::Posted() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_posted;
}

void CProgressGate::Applied() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_applied;
  }
  // Notified after the lock is released, so the woken worker does not run straight into a mutex
  // still held here.
  m_changed.notify_all();
}

void CProgressGate::LabelPosted() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_labelsPosted;
}

void CProgressGate::LabelShown() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_labelsShown;
  }
  m_changed.notify_all();
}

void CProgressGate::WaitForLabel() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait(lock, [this]() { return m_labelsShown == m_labelsPosted; });
}

void CProgressGate::Hold() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_held = true;
  m_holding.store(true, std::memory_order_relaxed);
}

void CProgressGate::Release() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = false;
    m_holding.store(false, std::memory_order_relaxed);
  }
  m_changed.notify_all();
}

void CProgressGate::PauseWhileHeld(void* context) {
  auto* gate = static_cast<CProgressGate*>(context);
  // Keeps the frequent abort checks cheap by skipping the mutex. A stale value merely shifts the
  // pause to a later check, because the wait below decides on m_held under the lock.
  if (!gate->m_holding.load(std::memory_order_relaxed)) return;
  std::unique_lock<std::mutex> lock(gate->m_mutex);
  gate->m_changed.wait(lock, [gate]() { return !gate->m_held; });
}

void CProgressGate::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // With a backlog of 8, 20 posted and 12 applied lets the worker go on; 20 and 11 makes it wait
  // for one more.
  m_changed.wait(lock, [this]() { return !m_held && m_posted - m_applied <= kBacklog; });
}

// ---------------------------------------------------------------------------

CQueuedProgressView::CQueuedProgressView(CProgressDlg* dialog, CProgressGate& gate)
    : m_dialog(dialog), m_gate(gate), m_stagePosition(dialog->StageBar()->value()) {}

void CQueuedProgressView::Post(std::function<void(CProgressDlg&)> change) {
  if (m_dialog.isNull()) return;
  // Counted before the call is queued, so the applied count cannot overtake the posted one.
  m_gate.Posted();
  CProgressDlg* dialog = m_dialog.data();
  // Queued to the dialog: dropped with it if it is gone before the call.
  QMetaObject::invokeMethod(
      dialog,
      [dialog, change = std::move(change), &gate = m_gate]() {
        change(*dialog);
        gate.Applied();
      },
      Qt::QueuedConnection);
}

void CQueuedProgressView::SetFileLabel(const std::string& text) {
  if (m_dialog.isNull()) return;
  // The wait must come before this label is counted: the other way round the worker would wait for
  // a label it has not yet queued.
  m_gate.WaitForLabel();
  m_gate.LabelPosted();
  Post([text, &gate = m_gate](CProgressDlg& dialog) {
    dialog.SetFileLabel(text);
    // Counted as shown once the event loop has dispatched its timers with it
    // (a zero-interval timer of its own, not a posted call).
    auto* shown = new QTimer(&dialog);
    shown->setSingleShot(true);
    shown->setInterval(0);
    QObject::connect(shown, &QTimer::timeout, &dialog, [shown, &gate]() {
      gate.LabelShown();
      shown->deleteLater();
    });
    shown->start();
  });
}

void CQueuedProgressView::SetStagePosition(int position) {
  // Kept on this side too, so that GetStagePosition answers at once with the latest value, even
  // while the dialog still lags behind.
  m_stagePosition = position;
  Post([position](CProgressDlg& dialog) { dialog.SetStagePosition(position); });
}

void CQueuedProgressView::SetTotalRange(int maximum) {
  Post([maximum](CProgressDlg& dialog) { dialog.SetTotalRange(maximum); });
}

void CQueuedProgressView::SetTotalPosition(int position) {
  Post([position](CProgressDlg& dialog) { dialog.SetTotalPosition(position); });
}

void CQueuedProgressView::SetStage(int32_t stage, int32_t value) {
  const bool busy = CProgressDlg::IsBusyStage(stage, value);
  // Reports that leave the busy state as it was post nothing and so take up none of the backlog.
  if (busy == m_busy) return;
  m_busy = busy;
  Post([busy](CProgressDlg& dialog) { dialog.SetStageBusy(busy); });
}

// ---------------------------------------------------------------------------

CFileListSnapshot::CFileListSnapshot(const FileList& list) {
  const int count = list.GetEntryCount();
  // A negative count is taken as 0; cast directly to size_t it would ask for an enormous
  // reservation.
  m_entries.reserve(size_t(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i)
    m_entries.push_back({list.GetEntryName(i), list.IsSelected(i), list.IsFocused(i)});
}

std::string CFileListSnapshot::GetEntryName(int index) const {
  // An index outside the snapshot gives an empty name, and the two queries below answer false for
  // it.
  return index >= 0 && index < GetEntryCount() ? m_entries[size_t(index)].name : std::string();
}

bool CFileListSnapshot::IsSelected(int index) const {
  return index >= 0 && index < GetEntryCount() && m_entries[size_t(index)].selected;
}

bool CFileListSnapshot::IsFocused(int index) const {
  return index >= 0 && index < GetEntryCount() && m_entries[size_t(index)].focused;
}

// ---------------------------------------------------------------------------

void RunOnWorkerThread(const std::function<void()>& work) {
  // Capturing `work` by reference is sound because this function does not return before the thread
  // has ended.
  QThread* thread = QThread::create([&work]() {
    LowerThisThreadsPriority();
    work();
  });
  QEventLoop loop;
  // Connected before the start so that the signal cannot be missed. It is emitted on the worker
  // and the loop lives on the calling thread, so the quit arrives as a queued event and takes
  // effect even if the work ends before exec begins.
  QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
  thread->start();
  loop.exec();
  // The finished signal comes shortly before the thread has really ended, and a QThread must not
  // be deleted while it still runs.
  thread->wait();
  delete thread;
}

void CBatchProgressRun::Run(const std::function<void()>& work) {
  // Queued calls hold references to this gate, so it must outlive the dialog; deleting the dialog
  // at the end drops the calls still pending.
  CProgressGate gate;
  auto* dialog = new CProgressDlg(m_owner, this);
  dialog->StageBar()->setRange(0, 100);
  m_dialog = dialog;
  m_gate = &gate;
  dialog->ShowDrawn();
  RunOnWorkerThread([&]() {
    // While the abort question is open the work stops at its next abort
    // check, wherever it is.
    const KitAbortCheckWatch pause(&CProgressGate::PauseWhileHeld, &gate);
    work();
  });
  m_dialog = nullptr;
  m_gate = nullptr;
  delete dialog;
}

std::unique_ptr<ProgressView> CBatchProgressRun::OpenView(AbortHandler* abortHandler) {
  // The worker reads both pointers without a lock: Run sets them before the thread starts and
  // clears them after it has ended.
  if (QThread::currentThread() != m_owner->thread() && m_dialog != nullptr && m_gate != nullptr)
    return std::make_unique<CQueuedProgressView>(m_dialog, *m_gate);
  auto view = std::make_unique<CProgressDlg>(m_owner, abortHandler);
  view->show();
  view->StageBar()->setRange(0, 100);
  view->repaint();
  return view;
}

int CBatchProgressRun::OnAbortRequest() {
  CProgressGate* gate = m_gate;
  // Held before the question is put and released once it is answered; without a running batch
  // there is no gate and the question is simply asked.
  if (gate != nullptr) gate->Hold();
  const int answer = m_session.OnAbortRequest();
  if (gate != nullptr) gate->Release();
  return answer;
}
