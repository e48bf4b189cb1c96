/*
 * Turns the progress reports and messages of the batch sessions into console output that shares
 * one terminal line. Reports come in through a CCliProgressView or CCliFrontEnd carrying a worker
 * number, and are kept per worker in the shared CProgressDisplay. SetLabel and SetStage just
 * store; Refresh, SetWorkerDone and the printing methods draw. Methods that touch the state take
 * the mutex once and then call the "Locked" helpers, which expect it held because std::mutex
 * cannot be locked twice by one thread.
 */
#include "cli/CliFrontEnd.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "cli/CliCommon.h"
#include "core/ProgressSink.h"
#include "core/ZelkFormat.h"
#include "platform/Process.h"

namespace {

std::atomic<CProgressDisplay*> g_current{nullptr};

}  // namespace

int WholeFilePercent(const FileProgressPlan& plan, int32_t stage, int32_t value) {
  const double within = std::clamp(value, 0, 100) / 100.0;
  auto span = [&](double from, double to) { return int(from + (to - from) * within); };
  if (!plan.convert) {
    switch (stage) {
      case StageLoading: return span(0, 70);
      case StageIndexingColors: return span(70, 85);
      case StageSaving: return span(85, 100);
      default: return 0;
    }
  }
  switch (stage) {
    case StageLoading: return span(0, 25);
    case StageIndexingColors: return span(25, 40);
    case StageCreatingPreview: return span(40, 45);
    default: break;
  }
  // The levels share the rest by their pixel counts; scaling to a level
  // counts as its start.
  double total = 0, before = 0, share = 0;
  // A writing stage carries its level as an offset from StageWritingZoomBase; other stages give
  // -1. Level 0 is counted whatever the mask says, so `total` has a share to divide by.
  const int level = stage >= StageWritingZoomBase ? stage - StageWritingZoomBase : -1;
  for (int i = 0; i < kZelkZoomCount; ++i) {
    if (i != 0 && ((plan.zoomMask >> i) & 1u) == 0) continue;
    const double scale = kZelkZoomTable[size_t(i)] / 10000.0;
    if (i < level) before += scale * scale;
    if (i == level) share = scale * scale;
    total += scale * scale;
  }
  // -1 is below any stored percentage, so SetStage leaves the bar where it is.
  if (stage == StageScalingToNextZoom || level < 0 || level >= kZelkZoomCount) return -1;
  // If the stored scales were 1 and 0.5, the total would be 1.25, and level 0 half written gives
  // 45 + 55 * 0.5 / 1.25 = 67.
  return int(45 + 55 * (before + share * within) / total);
}

CProgressDisplay::CProgressDisplay(bool drawLine, bool listWritten, int total, int workers,
                                   FileProgressPlan plan)
    : m_enabled(drawLine),
      m_listWritten(listWritten),
      m_total(total),
      m_plan(plan),
      m_workers(size_t(workers < 1 ? 1 : workers)) {
  g_current.store(this);
}

CProgressDisplay::~CProgressDisplay() {
  Clear();
  CProgressDisplay* self = this;
  // Unregisters this display just when it is still the current one; a display constructed later
  // keeps its place.
  g_current.compare_exchange_strong(self, nullptr);
}

CProgressDisplay* CProgressDisplay::Current() { return g_current.load(); }

void CProgressDisplay::SetLabel(int worker, const std::string& label) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_workers[size_t(worker)].label = label;
  m_lastWorker = worker;
}

void CProgressDisplay::SetStage(int worker, int32_t stage, int32_t value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Worker& w = m_workers[size_t(worker)];
  // A file starts with its loading; the bar only moves forward within it.
  if (stage == StageLoading && w.stage != StageLoading) w.percent = 0;
  // Stored after the comparison above, which needs the previous stage to recognise the start of a
  // new file.
  w.stage = stage;
  const int percent = WholeFilePercent(m_plan, stage, value);
  if (percent > w.percent) w.percent = percent;
  m_lastWorker = worker;
}

void CProgressDisplay::FileWritten(int worker, const std::string& output, bool warned) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_written;
  if (warned) ++m_warned;
  m_workers[size_t(worker)].percent = 100;
  if (!m_listWritten) return;
  // Standard output may be the same terminal, so the line is erased first, and the name is flushed
  // before the line is drawn again beneath it.
  ClearLocked();
  std::fprintf(stdout, "%s\n", EscapeControls(output).c_str());
  std::fflush(stdout);
  DrawLocked();
}

int CProgressDisplay::WrittenCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_written;
}

int CProgressDisplay::WarnedCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_warned;
}

void CProgressDisplay::SetWorkerDone(int worker, int done) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_workers[size_t(worker)].done = done;
  DrawLocked();
}

void CProgressDisplay::Refresh() {
  std::lock_guard<std::mutex> lock(m_mutex);
  DrawLocked();
}

// `text` is printed as it stands, so callers escape names and reasons beforehand.
void CProgressDisplay::PrintMessage(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ClearLocked();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  DrawLocked();
}

void CProgressDisplay::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ClearLocked();
}

std::string CProgressDisplay::ComposeLocked() const {
  int done = 0;
  for (const Worker& w : m_workers) done += w.done;
  const Worker& shown = m_workers[size_t(m_lastWorker)];
  char head[64];
  if (m_workers.size() > 1) {
    std::snprintf(head, sizeof head, "[%d/%d done] ", done, m_total);
  } else {
    // One worker shows the file in progress: with 3 of 10 done it reads [4/10], and after the last
    // it stays at [10/10].
    const int current = done < m_total ? done + 1 : m_total;
    std::snprintf(head, sizeof head, "[%d/%d] ", current, m_total);
  }
  const int percent = shown.percent < 0 ? 0 : (shown.percent > 100 ? 100 : shown.percent);
  constexpr int kBarWidth = 20;
  const int filled = percent * kBarWidth / 100;
  std::string tail(1, ' ');
  tail.append(size_t(filled), '#').append(size_t(kBarWidth - filled), '-');
  tail.append(1, ' ').append(std::to_string(percent)).append(1, '%');
  std::string label = shown.label;
  // One column stays free so that the line does not wrap, as the erase sequence clears a single
  // row.
  const size_t columns = TerminalColumns() - 1;
  const size_t fixed = std::string(head).size() + tail.size();
  // The end of a long label is kept. With 80 columns, "[4/10] " and a 25-character tail, 47
  // remain: "..." and the last 44 bytes.
  if (fixed + label.size() > columns)
    label = columns > fixed + 3 ? std::string("...").append(label, label.size() - (columns - fixed - 3))
                                : std::string();
  return head + label + tail;
}

void CProgressDisplay::ClearLocked() {
  if (!m_enabled || m_shown.empty()) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  // Forgetting the text makes the next DrawLocked draw even if the line has not changed.
  m_shown.clear();
}

void CProgressDisplay::DrawLocked() {
  if (!m_enabled) return;
  const std::string line = ComposeLocked();
  if (line == m_shown) return;
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  m_shown = line;
}

int CCliFrontEnd::ShowMessage(const std::string& text, const std::string& /*caption*/,
                              MessageButtons buttons, MessageIcon /*icon*/) {
  if (buttons == MessageButtons::YesNo) return kResultYes;
  // Messages may span lines; a name inside cannot add lines of its own.
  std::string shown;
  // Each piece between newlines is escaped separately and its newline put back, since escaping the
  // whole text would turn the line breaks into visible "\n".
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    shown += EscapeControls(std::string_view(text).substr(start, end - start)) + "\n";
  shown += EscapeControls(std::string_view(text).substr(start));
  m_display.PrintMessage(shown);
  return kResultOk;
}

void CCliFrontEnd::ShowFileFailure(FileFailure failure, const std::string& name, const std::string& reason) {
  const std::string why =
      !reason.empty() ? reason : (failure == FileFailure::Save ? "cannot be written" : "cannot be read");
  m_display.PrintMessage("zelk: " + EscapeControls(name) + ": " + EscapeControls(why));
}

void CCliProgressView::SetFileLabel(const std::string& text) {
  // Escaped here because the label is later drawn raw, where a control character would upset the
  // redrawing.
  m_display.SetLabel(m_worker, EscapeControls(text));
}

std::unique_ptr<ProgressView> CCliFrontEnd::OpenProgressView(AbortHandler*) {
  // The view keeps a reference to the display, which must therefore outlive it.
  return std::make_unique<CCliProgressView>(m_display, m_worker);
}
