// What the widget-free session needs from a front end (the desktop window or
// the command-line tool): message boxes, the progress window, the file list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ProgressSink.h"

enum class MessageIcon { Information, Error, Question };
// OkStopAsking: OK, with the choice to show no more such messages for the
// rest of the batch (answered kResultOk or kResultStopAsking). OkCopy: OK,
// with the text offered for copying (a summary).
enum class MessageButtons { Ok, YesNo, OkStopAsking, OkCopy };

// Message-box results, numbered as the platform's dialog results, and the
// answer "OK, and stop asking" of MessageButtons::OkStopAsking.
enum MessageResult : int {
  kResultOk = 1,
  kResultCancel = 2,
  kResultYes = 6,
  kResultNo = 7,
  kResultStopAsking = 100,
};

// The step a file failed at: reading its picture or writing its output.
enum class FileFailure { Load, Save };

class Prompts {
 public:
  virtual ~Prompts() = default;
  // Shows a message box owned by the main window; returns a MessageResult.
  virtual int ShowMessage(const std::string& text, const std::string& caption,
                          MessageButtons buttons, MessageIcon icon) = 0;
  // Tells the user that a file failed: `text` is the batch's message
  // ("Error loading file x!"), `reason` why ("" when unknown). By default a
  // message box with the reason on a second line.
  virtual void ShowFailure(const std::string& text, const std::string& reason,
                           const std::string& caption) {
    ShowMessage(reason.empty() ? text : text + "\n" + reason, caption, MessageButtons::Ok,
                MessageIcon::Error);
  }
  // Tells that the file `name` (the input for Load, the output for Save)
  // failed, and why ("" when unknown). By default ShowFailure with the
  // batch's message ("Error loading file x!", "Error while creating/saving
  // file x!").
  virtual void ShowFileFailure(FileFailure failure, const std::string& name, const std::string& reason);
};

// The "Converting images" window: file label, "Curent state" bar (0..100)
// and "Total" bar, plus the front end's message pump.
class ProgressView {
 public:
  virtual ~ProgressView() = default;
  virtual void SetFileLabel(const std::string& text) = 0;
  virtual int GetStagePosition() const = 0;
  // Sets the stage bar and repaints it at once.
  virtual void SetStagePosition(int position) = 0;
  virtual void SetTotalRange(int maximum) = 0;
  virtual void SetTotalPosition(int position) = 0;
  // The stage and stage value each progress report carries, before the
  // label and bar calls above (for views that show more than the stage bar).
  virtual void SetStage(int32_t /*stage*/, int32_t /*value*/) {}
  // Delivers pending messages of the progress window (its button, painting)
  // and paint messages; input to the main window stays queued.
  virtual void PumpMessages() = 0;
};

// The folder's file list: entry names relative to the current directory,
// with their selected and focused states.
class FileList {
 public:
  virtual ~FileList() = default;
  virtual int GetEntryCount() const = 0;
  virtual std::string GetEntryName(int index) const = 0;
  virtual bool IsSelected(int index) const = 0;
  virtual bool IsFocused(int index) const = 0;
};

// A list of names given all at once (a command line, a script), every one
// selected and none focused.
class CSelectedNames : public FileList {
 public:
  explicit CSelectedNames(std::vector<std::string> names) : m_names(std::move(names)) {}
  int GetEntryCount() const override { return int(m_names.size()); }
  std::string GetEntryName(int index) const override { return m_names[size_t(index)]; }
  bool IsSelected(int) const override { return true; }
  bool IsFocused(int) const override { return false; }

 private:
  std::vector<std::string> m_names;
};

// Everything a session talks to.
class FrontEnd : public Prompts {
 public:
  // Creates and shows the progress window for one batch; the button of the
  // window calls `abortHandler`. May return null when no window can be made.
  virtual std::unique_ptr<ProgressView> OpenProgressView(AbortHandler* abortHandler) = 0;
  // Stops the preview timer (no-op for front ends without a preview).
  virtual void StopPreviewTimer() {}
  // A batch command has written `output` completely (from `input`).
  virtual void FileWritten(const std::string& /*input*/, const std::string& /*output*/) {}
  // The same for an input whose reader gave `warnings` warnings (a chart's
  // damaged rows, each already told with the file's name). By default the
  // file counts as written.
  virtual void FileWrittenWithWarnings(const std::string& input, const std::string& output,
                                       uint32_t /*warnings*/) {
    FileWritten(input, output);
  }
};
