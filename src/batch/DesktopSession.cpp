/*
 * Carries a desktop command from the selected files to the closing summary. CreateFiles and
 * ExportImages build a plan, SettlePlan adjusts it by the user's answers, and RunPlan hands it to
 * a worker and waits. Meanwhile the worker calls back through the FrontEnd methods and, by way of
 * a process-wide diagnostic handler, TakeWarning. These gather results in the report, the written
 * keys and the warning map, which m_mutex guards. The mutex is never held while a message box is
 * up, because the window's thread may need it too.
 */
#include "batch/DesktopSession.h"

#include <algorithm>
#include <atomic>

#include "batch/DestinationFolder.h"
#include "kit/KitStatus.h"

namespace {

// The session whose batch is running, for the readers' warnings, which come
// through one process-wide handler.
std::atomic<CDesktopSession*> g_batchSession{nullptr};

void ForwardDiagnostic(KitDiagnosticKind kind, const std::string& file, const std::string& text) {
  if (kind != KitDiagnosticKind::Warning) return;
  if (CDesktopSession* session = g_batchSession.load()) session->TakeWarning(file, text);
}

// Installs the forwarding for the life of one batch.
class WarningScope {
 public:
  explicit WarningScope(CDesktopSession& session) {
    // The session is stored before the handler goes in, and the destructor undoes both in reverse,
    // so the handler finds a session for as long as this scope has it installed.
    g_batchSession.store(&session);
    m_previous = KitSetDiagnosticHandler(ForwardDiagnostic);
  }
  ~WarningScope() {
    KitSetDiagnosticHandler(m_previous);
    g_batchSession.store(nullptr);
  }
  WarningScope(const WarningScope&) = delete;
  WarningScope& operator=(const WarningScope&) = delete;

 private:
  KitDiagnosticHandler m_previous = nullptr;
};

// Warning lines a file may add to the summary; the rest are counted, up to
// the number kept.
constexpr size_t kWarningLinesPerFile = 5;
// Bounds the memory one badly damaged file can take; with 5 lines shown, the summary can count at
// most 9995 more.
constexpr size_t kWarningsKeptPerFile = 10000;

// Lines a message lists files in; the rest are counted, so that the box
// fits on the screen however many files a batch has.
constexpr size_t kListedFiles = 15;

// One line for each of `entries`, made by `line`, the first kListedFiles of
// them, then how many more.
template <typename Line>
std::string FileLines(const std::vector<int>& entries, Line line) {
  std::string text;
  // Each line starts with its own line break, so the result can be put straight after a heading.
  // With 18 entries, 15 are listed and "... and 3 more" follows.
  for (size_t i = 0; i < entries.size() && i < kListedFiles; ++i) text += "\n" + line(entries[i]);
  if (entries.size() > kListedFiles) text += "\n... and " + std::to_string(entries.size() - kListedFiles) + " more";
  return text;
}

}  // namespace

CDesktopSession::CDesktopSession(DesktopWindow& window) : m_window(window), m_session(*this) {
  m_settings.SetDefaults();
}

CDesktopSession::~CDesktopSession() {
  // The exchange needs a variable it may overwrite, hence the copy of this. The pointer is cleared
  // only if it still names this object, so another session's batch keeps its warnings.
  CDesktopSession* self = this;
  g_batchSession.compare_exchange_strong(self, nullptr);
}

bool CDesktopSession::CreateFiles(const FileList& list) {
  // Reset first, so that a command given up at the question does not show the verdict of the one
  // before.
  m_lastVerdict = PlanVerdict::Ok;
  std::string focusedName;
  if (!ConfirmCreateFiles(list, m_window.WindowPrompts(), &focusedName)) return false;
  // The -1 stands where ExportImages passes the position of the chosen format.
  CBatchPlan plan = CBatchPlan::Make(list, m_settings, -1);
  if (!SettlePlan(plan)) return false;
  RunPlan(plan, focusedName);
  return true;
}

bool CDesktopSession::ExportImages(const FileList& list) {
  m_lastVerdict = PlanVerdict::Ok;
  std::string focusedName;
  const int count = CountFilesForExport(list, m_window.WindowPrompts(), &focusedName);
  if (count == 0) return false;
  const std::optional<int> position = m_window.ChooseExportFormat(count);
  // The position must index kExportFormats; one outside it is treated like a No.
  if (!position || *position < 0 || *position >= int(kExportFormats.size())) return false;
  CBatchPlan plan = CBatchPlan::Make(list, m_settings, *position);
  if (!SettlePlan(plan)) return false;
  RunPlan(plan, focusedName);
  return true;
}

bool CDesktopSession::SettlePlan(CBatchPlan& plan) {
  // Taken before the steps below change the plan, so it describes the selection as it came in.
  m_lastVerdict = plan.Verdict();
  Prompts& prompts = m_window.WindowPrompts();
  // A destination that cannot take the files is told once, not per file.
  if (m_settings.DstFolderAsSame == 0) {
    const DestinationCheck destination = CheckDestinationFolder(plan.Destination());
    if (plan.DestinationMissing() || destination.state != DestinationState::Usable) {
      // CheckDestinationFolder gives a reason with each refusal; the fallback serves when only the
      // plan reports the destination missing.
      const std::string reason = destination.reason.empty() ? "it is not a folder" : destination.reason;
      prompts.ShowMessage("The destination folder " + plan.Destination() + " cannot be used:\n" + reason +
                              "\n\nPlease choose another one in \"ZELK settings\".",
                          kDestinationCaption, MessageButtons::Ok, MessageIcon::Error);
      return false;
    }
  }
  // Outputs named by several inputs are written once.
  const std::vector<int> twice = plan.KeepOneWriterPerOutput();
  if (!twice.empty()) {
    const std::string text =
        "These files would be written more than once; each is written once only:" +
        FileLines(twice, [&](int index) {
          const PlanEntry& left = plan.Entry(index);
          return left.output + " from " + plan.Entry(left.writtenBy).input + ", not from " + left.input;
        });
    prompts.ShowMessage(text, kInformationCaption, MessageButtons::Ok, MessageIcon::Information);
  }
  // A conversion replaces ZELK files as it always does (keeping NAME.bak);
  // what needs a word is an input written over, and for an export any file.
  const std::vector<int> replacing = plan.Replacements(!plan.IsConversion());
  if (!replacing.empty()) {
    const std::string text = "Writing these files would replace files that are there:" +
                             FileLines(replacing, [&](int index) { return plan.Entry(index).output; }) +
                             "\n\nWould you like to replace them? Each file replaced is kept with .bak added "
                             "to its name.\nNo: these files are left as they are.";
    // Any answer but Yes, a closed box included, counts as No, so files are replaced only on a
    // clear consent.
    const bool replace = prompts.ShowMessage(text, kReplaceFilesCaption, MessageButtons::YesNo,
                                             MessageIcon::Question) == kResultYes;
    for (int index : replacing) {
      if (replace)
        plan.KeepBackup(index);
      else
        plan.Decline(index);
    }
  }
  // Declined entries do not stop the command: the rest of the plan still runs.
  return true;
}

void CDesktopSession::RunPlan(const CBatchPlan& plan, const std::string& focusedName) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report = BatchReport{};
    m_written.clear();
    m_warnings.clear();
    m_stopAskingFailures = false;
  }
  // The window stays responsive during the batch, so the worker gets its own copy, which a change
  // of the settings cannot reach.
  const ConversionSettings settings = m_settings;
  BatchResult result;
  if (plan.TakenCount() > 0) {
    // From here on an abort confirmed in the progress window stops the
    // batch, even before the batch has begun on its thread.
    m_session.ClearAbortBeforeBatch();
    // The work captures locals by reference, which holds only because RunBatchWork returns after
    // the work has ended.
    m_window.RunBatchWork(
        [&]() {
          const WarningScope warnings(*this);
          result = RunPlannedBatch(m_session, plan, settings);
        },
        focusedName);
  }
  BatchReport report;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each warned file's lines, once each, a few at most.
    for (const std::string& input : m_report.warned) {
      // The lookup needs the reader to have named the file by the same text as the plan's input;
      // without a match the file still counts as warned but adds no lines.
      const auto found = m_warnings.find(input);
      if (found == m_warnings.end()) continue;
      const std::vector<std::string>& lines = found->second.lines;
      // A file with 8 distinct warnings gives 5 lines and then "3 more warnings".
      for (size_t i = 0; i < lines.size() && i < kWarningLinesPerFile; ++i)
        m_report.warnings.push_back(input + ": " + lines[i]);
      if (lines.size() > kWarningLinesPerFile)
        m_report.warnings.push_back(input + ": " + std::to_string(lines.size() - kWarningLinesPerFile) +
                                    " more warnings");
    }
    // Folders and repeated selections are not files to account for. Of 10 entries with one of
    // each, 8 remain; 5 written and 2 failed leave 1 skipped. The lower bound of zero is there
    // because failures are counted per message, not per file.
    const int files = int(plan.Entries().size()) - plan.CountIn(PlanEntryState::NotAFile) -
                      plan.CountIn(PlanEntryState::Repeat);
    m_report.skipped = std::max(0, files - m_report.written - int(m_report.failures.size()));
    report = m_report;
  }
  // Skipped files alone bring up no summary.
  if (report.failures.empty() && report.warned.empty()) return;
  m_window.WindowPrompts().ShowMessage(BatchSummaryText(report), kInformationCaption, MessageButtons::OkCopy,
                                       MessageIcon::Information);
}

bool CDesktopSession::WroteFile(const std::string& name) const {
  // FileWritten stores keys made by the same function, so the comparison is between identities and
  // not spellings of a path.
  const std::string key = FileIdentityKey(name);
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_written.count(key) != 0;
}

std::string CDesktopSession::BatchSummaryText(const BatchReport& report) {
  const int warned = int(report.warned.size());
  // The written count includes files with warnings, so 7 written with 2 of them warned reads "5
  // written, 2 written with warnings".
  std::string text = std::to_string(report.written - warned) + " written, ";
  if (warned > 0) text += std::to_string(warned) + " written with warnings, ";
  text += std::to_string(report.failures.size()) + " failed, " + std::to_string(report.skipped) + " skipped.";
  if (!report.failures.empty()) text += "\n\nFailed:";
  for (const std::string& failure : report.failures) text += "\n" + failure;
  if (!report.warnings.empty()) text += "\n\nWarnings:";
  for (const std::string& warning : report.warnings) text += "\n" + warning;
  return text;
}

// ---- FrontEnd ----------------------------------------------------------------

int CDesktopSession::ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons,
                                 MessageIcon icon) {
  if (m_window.OnWindowThread()) return m_window.WindowPrompts().ShowMessage(text, caption, buttons, icon);
  // From the worker: the window's thread shows it while the work waits.
  int answer = kResultCancel;
  m_window.CallOnWindowThread(
      [&]() { answer = m_window.WindowPrompts().ShowMessage(text, caption, buttons, icon); });
  return answer;
}

void CDesktopSession::ShowFailure(const std::string& text, const std::string& reason,
                                  const std::string& caption) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before the check below, so failures whose box is suppressed still reach the
    // summary.
    m_report.failures.push_back(reason.empty() ? text : text + "\n    " + reason);
    if (m_stopAskingFailures) return;
  }
  // The lock is released by now. Holding it while waiting for the window's thread would deadlock
  // if that thread called WroteFile.
  const int answer = ShowMessage(reason.empty() ? text : text + "\n" + reason, caption,
                                 MessageButtons::OkStopAsking, MessageIcon::Error);
  if (answer == kResultStopAsking) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopAskingFailures = true;
  }
}

std::unique_ptr<ProgressView> CDesktopSession::OpenProgressView(AbortHandler* abortHandler) {
  return m_window.OpenBatchProgressView(abortHandler);
}

void CDesktopSession::StopPreviewTimer() { m_window.StopPreviewTimer(); }

void CDesktopSession::FileWritten(const std::string&, const std::string& output) {
  const std::string key = FileIdentityKey(output);
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_report.written;
  m_written.insert(key);
}

void CDesktopSession::FileWrittenWithWarnings(const std::string& input, const std::string& output, uint32_t) {
  // Called before locking, because FileWritten takes the same mutex, which is not recursive. The
  // file thus counts as written as well as warned.
  FileWritten(input, output);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_report.warned.push_back(input);
}

void CDesktopSession::TakeWarning(const std::string& file, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  FileWarnings& warnings = m_warnings[file];
  // The limit is tested before the insertion, so once the list is full the set of seen texts stops
  // growing too. A repeated text fails the insertion and is not listed again.
  if (warnings.lines.size() < kWarningsKeptPerFile && warnings.seen.insert(text).second)
    warnings.lines.push_back(text);
}
