// The desktop program's working state and its two batch commands, free of
// any widget toolkit: the settings, the converter session, and what happens
// between a press of "Create ZELK files" or "Export images" and the end
// summary - the question, the batch plan and what the user is asked about
// it, the batch on a worker thread, the files written, failed and warned
// about. A desktop window implements DesktopWindow (its message boxes, its
// progress window, running work off its thread) and forwards its commands
// here, so that every desktop front end protects files the same way.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "batch/BatchCommands.h"
#include "batch/BatchPlan.h"
#include "batch/ConverterSession.h"
#include "batch/FrontEnd.h"
#include "settings/ConversionSettings.h"

// What the session needs from the window it works for.
class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  // The window's message boxes; used on the window's thread only.
  virtual Prompts& WindowPrompts() = 0;
  virtual bool OnWindowThread() const = 0;
  // Runs `call` on the window's thread and returns when it has run (from
  // the batch's worker thread).
  virtual void CallOnWindowThread(const std::function<void()>& call) = 0;
  // The export dialog for `count` files: the format position chosen, or
  // nothing when the user said No.
  virtual std::optional<int> ChooseExportFormat(int count) = 0;
  // Puts up the progress window, runs `work` on a worker thread while the
  // window stays responsive, closes the progress window, and shows the
  // folder again with `focusedName` focused. Returns when all that is done.
  virtual void RunBatchWork(const std::function<void()>& work, const std::string& focusedName) = 0;
  // The progress view of the batch running on the worker (called there).
  virtual std::unique_ptr<ProgressView> OpenBatchProgressView(AbortHandler* abortHandler) = 0;
  virtual void StopPreviewTimer() = 0;
};

// Captions and texts of the questions and messages about a batch's plan.
inline constexpr const char* kReplaceFilesCaption = "Replace files";
inline constexpr const char* kDestinationCaption = "Destination folder";

// What one batch came to, for its summary.
struct BatchReport {
  int written = 0;  // outputs complete, those with warnings included
  std::vector<std::string> failures;  // each failed file's message and reason
  std::vector<std::string> warned;    // inputs written with warnings
  std::vector<std::string> warnings;  // "FILE: TEXT", each warning of those
  int skipped = 0;  // selected files not done (declined, written by another, left after an abort)
};

class CDesktopSession : public FrontEnd {
 public:
  explicit CDesktopSession(DesktopWindow& window);
  ~CDesktopSession() override;
  CDesktopSession(const CDesktopSession&) = delete;
  CDesktopSession& operator=(const CDesktopSession&) = delete;

  ConversionSettings& Settings() { return m_settings; }
  CConverterSession& Session() { return m_session; }

  // "Create ZELK files" and "Export images" over the selection of `list`:
  // the question (the export dialog), the plan and the user's answers
  // about it, the batch, the summary when files failed or were warned
  // about. False when no batch ran.
  bool CreateFiles(const FileList& list);
  bool ExportImages(const FileList& list);

  // True when the last batch wrote the file `name` (by any path).
  bool WroteFile(const std::string& name) const;
  const BatchReport& LastReport() const { return m_report; }
  // What stood in the way of the last command's selection, before the user
  // was asked about it.
  PlanVerdict LastPlanVerdict() const { return m_lastVerdict; }

  // The summary a batch that had failures or warnings ends with.
  static std::string BatchSummaryText(const BatchReport& report);

  // ---- FrontEnd ----
  int ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons,
                  MessageIcon icon) override;
  // The error box of a failed file, with the choice to show no more of
  // them in this batch; the failure is kept for the summary.
  void ShowFailure(const std::string& text, const std::string& reason, const std::string& caption) override;
  std::unique_ptr<ProgressView> OpenProgressView(AbortHandler* abortHandler) override;
  void StopPreviewTimer() override;
  void FileWritten(const std::string& input, const std::string& output) override;
  void FileWrittenWithWarnings(const std::string& input, const std::string& output, uint32_t warnings) override;

  // A reader's warning about `file` during the batch (the diagnostics
  // handler installed while a batch runs forwards them here).
  void TakeWarning(const std::string& file, const std::string& text);

 private:
  // Works out the plan of the selection and settles with the user what it
  // cannot do as asked; false when the batch does not start.
  bool SettlePlan(CBatchPlan& plan);
  // Runs the plan and sums it up.
  void RunPlan(const CBatchPlan& plan, const std::string& focusedName);

  DesktopWindow& m_window;
  ConversionSettings m_settings;
  CConverterSession m_session;
  mutable std::mutex m_mutex;  // what the batch reports from its thread
  BatchReport m_report;
  std::set<std::string> m_written;  // identity keys of the outputs
  // The distinct warnings about each file, in order (a file read twice
  // warns twice), up to a limit.
  struct FileWarnings {
    std::vector<std::string> lines;
    std::set<std::string> seen;
  };
  std::map<std::string, FileWarnings> m_warnings;
  bool m_stopAskingFailures = false;
  PlanVerdict m_lastVerdict = PlanVerdict::Ok;
};
