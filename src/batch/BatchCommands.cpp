#include "batch/BatchCommands.h"


#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "batch/EncoderOptions.h"
#include "core/ColorIndexer.h"
#include "core/LearningSamples.h"
#include "core/ZelkEncoder.h"
#include "kit/FileIO.h"
#include "kit/KitRowEncoder.h"
#include "kit/KitRowSource.h"
#include "kit/KitStatus.h"
#include "sources/FileKinds.h"
#include "sources/ImageFormatCode.h"
#include "sources/PictureRows.h"
#include "sources/ReadOptions.h"

namespace {

// How a batch reads its files: strictly when the session says so, a chart's
// colours from the palette the settings name.
ReadOptions ReadOptionsFor(const CConverterSession& session, const ConversionSettings& settings) {
  return {session.IsStrict(), ChartPaletteFromSettings(settings)};
}

std::string FormatWithName(const char* format, const std::string& name) {
  const int size = std::snprintf(nullptr, 0, format, name.c_str());
  std::string text(size_t(size > 0 ? size : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, format, name.c_str());
  return text;
}

// Shows the message of a failed file with the reason recorded since the
// file began (taken, so the next file starts clean).
void ShowFileError(Prompts& prompts, FileFailure failure, const std::string& name) {
  const KitError error = KitTakeError();
  std::string reason = error.text;
  if (reason.empty() && error) reason = KitErrorCodeName(error.code);
  prompts.ShowFileFailure(failure, name, reason);
}

// Adds to the recorded failure of a write that met a full disk how much room
// the work needs (`need`, in parentheses).
void TellSpaceNeeded(const std::string& need) {
  if (!DiskFullSeen()) return;
  const KitError error = KitLastError();
  KitFail(error.code, error.text + " (" + need + ")");
}

constexpr uint64_t kMiB = uint64_t(1) << 20;

// Opens the progress view for one batch and installs it in the session;
// closes it again on every path out of the batch.
class BatchScope {
 public:
  BatchScope(CConverterSession& session, int batchSize) : m_session(session) {
    FrontEnd& frontEnd = session.GetFrontEnd();
    frontEnd.StopPreviewTimer();
    m_view = frontEnd.OpenProgressView(&session);
    if (m_view) m_view->SetTotalRange(batchSize);
    session.BeginBatch(m_view.get());
  }
  ~BatchScope() {
    m_session.EndBatch();
    m_view.reset();
  }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

  void SetTotalPosition(int done) {
    if (m_view) m_view->SetTotalPosition(done);
  }

 private:
  CConverterSession& m_session;
  std::unique_ptr<ProgressView> m_view;
};

// The loop both commands share: every entry the plan takes whose input is
// still a file is handed to `step`; files attempted advance the "Total"
// bar; the loop ends at the first abort test that finds the abort flag set
// (before each file, in its steps, after it).
template <typename Step>
BatchResult RunBatch(CConverterSession& session, const CBatchPlan& plan, const EntryClaim& claim,
                     Step step) {
  BatchResult result;
  result.batchSize = plan.TakenCount();
  BatchScope scope(session, result.batchSize);
  const int entries = int(plan.Entries().size());
  for (int index = 0; index < entries; ++index) {
    if (session.IsAbortRequested()) break;  // confirmed before this file began
    const PlanEntry& entry = plan.Entry(index);
    if (entry.state != PlanEntryState::Take) continue;
    if (!IsFileEntry(entry.input)) continue;
    if (claim && !claim(index)) continue;
    const FileOutcome outcome = step(entry);
    if (outcome == FileOutcome::Aborted) break;
    if (outcome == FileOutcome::Failed) ++result.failed;
    ++result.done;
    scope.SetTotalPosition(result.done);
    if (session.IsAbortRequested()) break;
  }
  result.aborted = session.IsAbortRequested();
  return result;
}

// Loads `name` into the current image. Aborted when the abort flag is set
// after the load; Failed (message shown) when nothing valid was loaded.
std::optional<FileOutcome> LoadForBatch(CConverterSession& session, const std::string& name,
                                        const ReadOptions& read) {
  session.LoadCurrentImage(name, false, read);
  if (session.IsAbortRequested()) return FileOutcome::Aborted;
  if (!session.GetCurrentImage().IsValid()) {
    ShowFileError(session.GetFrontEnd(), FileFailure::Load, name);
    return FileOutcome::Failed;
  }
  return std::nullopt;
}

// Tells the front end that `output` was written from `input`, whose reader
// gave `warnings` warnings.
void TellWritten(FrontEnd& frontEnd, const std::string& input, const std::string& output, uint32_t warnings) {
  if (warnings != 0)
    frontEnd.FileWrittenWithWarnings(input, output, warnings);
  else
    frontEnd.FileWritten(input, output);
}

// True when `path` is now a different file from the one `before` describes
// (or exists where nothing did).
bool IsReplacedFile(const std::string& path, bool existed, const FileStamp& before) {
  const FileStatus now = QueryFile(path);
  if (now.kind == FileKind::Missing) return false;
  return !existed || now.stamp.number != before.number || now.stamp.device != before.device ||
         now.stamp.modifiedNs != before.modifiedNs;
}

}  // namespace

void Prompts::ShowFileFailure(FileFailure failure, const std::string& name, const std::string& reason) {
  ShowFailure(FormatWithName(failure == FileFailure::Save ? kSaveErrorFormat : kLoadErrorFormat, name), reason,
              kInformationCaption);
}

bool IsFileEntry(const std::string& name) {
  const FileKind kind = QueryFile(name).kind;
  return kind != FileKind::Missing && kind != FileKind::Folder;
}

int CountSelectedFiles(const FileList& list, std::string* focusedName) {
  if (focusedName) focusedName->clear();
  int count = 0;
  const int entries = list.GetEntryCount();
  for (int index = 0; index < entries; ++index) {
    const std::string name = list.GetEntryName(index);
    if (!IsFileEntry(name)) continue;
    if (focusedName && list.IsFocused(index)) *focusedName = name;
    if (list.IsSelected(index)) ++count;
  }
  return count;
}

std::string ReplaceExtension(const std::string& name, std::string_view extension) {
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  std::string result =
      dot != std::string::npos && (slash == std::string::npos || dot > slash) ? name.substr(0, dot)
                                                                               : name;
  result += '.';
  result += extension;
  return result;
}

std::string DestinationPath(const ConversionSettings& settings, const std::string& outputName) {
  if (settings.DstFolderAsSame != 0) return outputName;
  const size_t slash = outputName.find_last_of('/');
  const std::string base = slash == std::string::npos ? outputName : outputName.substr(slash + 1);
  return settings.DstFolder + base;
}

bool ConfirmCreateFiles(const FileList& list, Prompts& prompts, std::string* focusedName) {
  const int count = CountSelectedFiles(list, focusedName);
  if (count == 0) {
    prompts.ShowMessage(kNoFilesSelectedText, kInformationCaption, MessageButtons::Ok,
                        MessageIcon::Information);
    return false;
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "Would you like to convert %d file(s) into %s format?\nIt can take some time!",
                count, std::string(kZelkExtension).c_str());
  return prompts.ShowMessage(text, kCreateMapsCaption, MessageButtons::YesNo,
                             MessageIcon::Question) == kResultYes;
}

int CountFilesForExport(const FileList& list, Prompts& prompts, std::string* focusedName) {
  const int count = CountSelectedFiles(list, focusedName);
  if (count == 0)
    prompts.ShowMessage(kNoFilesSelectedText, kInformationCaption, MessageButtons::Ok,
                        MessageIcon::Information);
  return count;
}

std::string ExportQuestionText(int count) {
  char text[160];
  std::snprintf(text, sizeof text,
                "Would you like to convert %d file(s) into selected format?\nIt can take some "
                "time!",
                count);
  return text;
}

namespace {

// Which message a failure of the file at its current step shows.
struct FailureMessage {
  FileFailure failure = FileFailure::Load;
  std::string name;
};

// Runs the steps of one file with a clean failure record and the session's
// abort flag installed. Memory (or another resource) that cannot be had in
// any step fails this file alone: the current image is dropped and the
// message of the step shown with the reason.
template <typename Steps>
FileOutcome RunFileSteps(CConverterSession& session, const std::string& name, Steps steps) {
  const KitAbortScope abortScope(session.GetAbortFlag());
  KitClearError();
  ClearDiskFull();
  FailureMessage step{FileFailure::Load, name};
  try {
    return steps(step);
  } catch (const std::bad_alloc&) {
    KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  } catch (const std::length_error&) {
    KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  } catch (const char*) {  // the colour indexer's "Not enough memory"
    KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  } catch (const std::exception& error) {
    KitFail(KitErrorCode::Internal, error.what());
  }
  session.ClearCurrentImage();
  ShowFileError(session.GetFrontEnd(), step.failure, step.name);
  return FileOutcome::Failed;
}

}  // namespace

FileOutcome ConvertFile(CConverterSession& session, const ConversionSettings& settings,
                        const std::string& name, const std::string& plannedOutput) {
  return RunFileSteps(session, name, [&](FailureMessage& step) {
    const std::string output = !plannedOutput.empty()
                                   ? plannedOutput
                                   : DestinationPath(settings, ReplaceExtension(name, kZelkExtension));
    ZelkEncoderOptions options;
    if (!EncoderOptionsFromSettings(settings, options)) {
      step = {FileFailure::Save, output};
      ShowFileError(session.GetFrontEnd(), FileFailure::Save, output);
      return FileOutcome::Failed;
    }
    options.keepBackup = session.KeepsBackups();
    const ReadOptions read = ReadOptionsFor(session, settings);
    const FileStatus before = QueryFile(output);
    const bool existed = before.kind != FileKind::Missing;
    // Files that can be read by rows pass without ever being held whole (a
    // palette learned from a 24-bit picture reads them twice); the others
    // are loaded whole and written from memory by the same writer.
    std::unique_ptr<CKitRowSource> rows = OpenRowSource(name, WholePicture::Refuse, read);
    const bool palette = options.PaletteMode();
    // A source that cannot start again is loaded whole; one that has
    // changed meanwhile has failed.
    if (rows && palette && rows->GetBpp() == 24 && !rows->Rewind()) {
      rows.reset();
      if (KitLastErrorCode() == KitErrorCode::Unsupported) KitClearError();
    }
    if (!rows && KitLastErrorCode() != KitErrorCode::None) {
      // Refused for a reason of the file itself: reading it whole would
      // only meet the reason again.
      session.ClearCurrentImage();
      if (session.IsAbortRequested() || KitLastErrorCode() == KitErrorCode::Aborted) return FileOutcome::Aborted;
      ShowFileError(session.GetFrontEnd(), FileFailure::Load, name);
      return FileOutcome::Failed;
    }
    KitClearError();
    // The name stands in the progress label while the rows pass (cleared on
    // every way out, so no later load takes it for loaded).
    struct NameRelease {
      CConverterSession& session;
      ~NameRelease() { session.SetCurrentImageName(std::string()); }
    } nameRelease{session};
    uint32_t loadWarnings = 0;  // of a picture loaded whole
    if (rows) {
      // No picture is held for this file: the one of an earlier file goes.
      session.ClearCurrentImage();
      session.SetCurrentImageName(name);
      session.OnProgress(StageLoading, 0);
      if (session.IsAbortRequested()) return FileOutcome::Aborted;
    } else {
      if (auto outcome = LoadForBatch(session, name, read)) return *outcome;
      if (session.IsStrict() && session.GetCurrentImageWarnings() != 0) {
        FailForWarnings(session.GetCurrentImageWarnings());
        session.ClearCurrentImage();
        ShowFileError(session.GetFrontEnd(), FileFailure::Load, name);
        return FileOutcome::Failed;
      }
      rows = std::make_unique<CKitImageRowSource>(session.GetCurrentImage());
      loadWarnings = session.GetCurrentImageWarnings();
    }
    bool written;
    bool sourceFailed;
    uint64_t spooled;
    {
      CZelkEncoder encoder(options, &session);
      written = encoder.EncodeRows(*rows, output);
      sourceFailed = encoder.SourceFailed();
      spooled = encoder.SpooledRowBytes(rows->GetWidth(), rows->GetHeight(), rows->GetBpp());
    }
    if (!written) {
      // An abort is no error: nothing new was written.
      if (session.IsAbortRequested() || KitLastErrorCode() == KitErrorCode::Aborted)
        return FileOutcome::Written;
      if (sourceFailed) {
        ShowFileError(session.GetFrontEnd(), FileFailure::Load, name);
      } else {
        step = {FileFailure::Save, output};
        // The frames wait in scratch files before they are copied into the
        // output; in palette mode the reduced levels' rows wait too.
        std::string need = "a conversion needs free space of about twice the size of its output while it runs";
        if (spooled != 0)
          need += ", and this one about " + std::to_string((spooled + kMiB - 1) / kMiB) +
                  " MiB more for the rows of its reduced levels";
        TellSpaceNeeded(need);
        ShowFileError(session.GetFrontEnd(), FileFailure::Save, output);
      }
      return FileOutcome::Failed;
    }
    // A file put in place just before an abort was seen has replaced the
    // old one.
    if (!session.IsAbortRequested() || IsReplacedFile(output, existed, before.stamp))
      TellWritten(session.GetFrontEnd(), name, output,
                  std::max(loadWarnings, rows->GetWarningCount()));
    return FileOutcome::Written;
  });
}

namespace {

// How the writing of an export ended.
enum class ExportEnd { Written, Aborted, SourceFailed, OutputFailed };

// The sampling factor of the palette learned for a GIF export.
constexpr int32_t kExportSamplingFactor = 10;

// Reports `stage` with the share of `total` rows that `done` makes, each
// time it grows (the first report, 0, when made).
class CRowProgress {
 public:
  CRowProgress(ProgressSink& sink, int32_t stage, uint32_t total) : m_sink(sink), m_stage(stage), m_total(total) {
    m_sink.OnProgress(m_stage, 0);
  }
  void Rows(uint32_t done) {
    const int32_t value = int32_t(uint64_t(done) * 100 / m_total);
    if (value == m_shown) return;
    m_shown = value;
    m_sink.OnProgress(m_stage, value);
  }

 private:
  ProgressSink& m_sink;
  int32_t m_stage;
  uint32_t m_total;
  int32_t m_shown = 0;
};

// An export stopped by an abort records why, as every other step that sees
// the request does.
ExportEnd AbortedExport() {
  KitFail(KitErrorCode::Aborted, "export: aborted");
  return ExportEnd::Aborted;
}

// Writes the picture of `rows` (the file `name`) to `output` in `format`,
// one row at a time through the format's row encoder into a file that
// takes the output name only when complete. Palette rows go to JPEG as
// their colours; the rows of 1- and 4-bit pictures are packed again, so the
// file keeps the picture's depth and palette. A true-colour picture
// exported as GIF is read twice: once to gather the pixels its palette is
// learned from, then again to map each row onto that palette (a source that
// cannot be read again is loaded whole for that pass). Progress: stage 3
// while the pixels are gathered, stage 2 while the file is written, each
// as a percentage of the rows; the abort flag is tested before every row.
ExportEnd WritePicture(CConverterSession& session, const std::string& name, const ReadOptions& read,
                       std::unique_ptr<CKitRowSource>& rows, const std::string& output,
                       ImageFormatCode format, bool keepBackup) {
  const uint32_t width = rows->GetWidth(), height = rows->GetHeight();
  const bool quantize = format == kImageFormatGif && rows->GetBpp() == 24;
  const bool expand = format == kImageFormatJpeg && rows->GetBpp() != 24;
  // Rows as a picture keeps them, padding included (zero).
  std::vector<uint8_t> in(CKitImage::StrideFor(width, rows->GetBpp()));

  KitPictureShape shape;
  shape.width = width;
  shape.height = height;
  std::unique_ptr<CColorIndexer> indexer;
  if (quantize) {
    CRowProgress progress(session, StageIndexingColors, height);
    if (session.IsAbortRequested()) return AbortedExport();
    {
      CLearningSamples samples;
      if (!samples.Begin(width, height, kExportSamplingFactor)) return ExportEnd::OutputFailed;
      for (uint32_t y = 0; y < height; ++y) {
        if (KitAbortRequested()) return AbortedExport();
        if (!rows->ReadRow(in.data())) return ExportEnd::SourceFailed;
        samples.TakeRow(y, in.data());
        progress.Rows(y + 1);
      }
      indexer = std::make_unique<CColorIndexer>(256);
      if (!indexer->LearnForQuantizing(samples, 0, nullptr)) return ExportEnd::OutputFailed;
    }
    if (!rows->Rewind()) {
      if (KitLastErrorCode() != KitErrorCode::Unsupported) return ExportEnd::SourceFailed;
      KitClearError();
      rows = OpenWholePictureRows(name, read);
      if (!rows) return ExportEnd::SourceFailed;
    }
    shape.bpp = 8;
    shape.palette = indexer->GetQuantizedPalette();
  } else if (expand || rows->GetBpp() == 24) {
    shape.bpp = 24;
  } else {
    shape.bpp = rows->GetPictureBpp();
    shape.palette = rows->GetPalette();
    shape.transparentIndex = rows->GetTransparentIndex();
  }
  const std::unique_ptr<CKitRowEncoder> encoder = CreateRowEncoder(format, shape);
  if (!encoder) return ExportEnd::OutputFailed;

  CRowProgress progress(session, StageSaving, height);
  if (session.IsAbortRequested()) return AbortedExport();
  CReplacingFile file(output);
  if (!file.Create()) return ExportEnd::OutputFailed;
  CKitByteSink sink(file);
  if (!encoder->Begin(sink)) return ExportEnd::OutputFailed;
  const bool converted = quantize || expand || shape.bpp < 8;
  std::vector<uint8_t> out(converted ? CKitImage::StrideFor(width, shape.bpp) : 0);
  const uint8_t* row = converted ? out.data() : in.data();
  for (uint32_t y = 0; y < height; ++y) {
    if (KitAbortRequested()) return AbortedExport();
    if (!rows->ReadRow(in.data())) return ExportEnd::SourceFailed;
    if (quantize) {
      indexer->QuantizeRow(in.data(), width, out.data());
    } else if (expand) {
      KitExpandIndices(in.data(), width, rows->GetPalette(), out.data());
    } else if (converted) {
      KitPackIndices(in.data(), width, shape.bpp, out.data());
    }
    if (!encoder->WriteRow(row)) return ExportEnd::OutputFailed;
    progress.Rows(y + 1);
  }
  if (!encoder->Finish()) return ExportEnd::OutputFailed;
  if (!rows->CheckUnchanged()) return ExportEnd::SourceFailed;
  if (!KitCommitEncodedFile(sink, file, keepBackup)) return ExportEnd::OutputFailed;
  return ExportEnd::Written;
}

}  // namespace

FileOutcome ExportFile(CConverterSession& session, const ConversionSettings& settings,
                       const std::string& name, int formatPosition, const std::string& plannedOutput,
                       bool keepBackup) {
  if (formatPosition < 0 || formatPosition >= int(kExportFormats.size()))
    return FileOutcome::Failed;
  const ExportFormat& format = kExportFormats[size_t(formatPosition)];
  return RunFileSteps(session, name, [&](FailureMessage& step) {
    // No picture is held for this file: the one of an earlier file goes,
    // and the file's name, then the output's, stands in the progress label
    // while the rows pass (cleared on every way out, so that no later load
    // takes it for loaded).
    session.ClearCurrentImage();
    session.SetCurrentImageName(name);
    struct NameRelease {
      CConverterSession& session;
      ~NameRelease() { session.SetCurrentImageName(std::string()); }
    } nameRelease{session};
    session.OnProgress(StageLoading, 0);
    if (session.IsAbortRequested()) return FileOutcome::Aborted;
    const ReadOptions read = ReadOptionsFor(session, settings);
    std::unique_ptr<CKitRowSource> rows = OpenRowSource(name, WholePicture::Load, read);
    if (session.IsAbortRequested()) return FileOutcome::Aborted;
    if (!rows) {
      ShowFileError(session.GetFrontEnd(), FileFailure::Load, name);
      return FileOutcome::Failed;
    }

    const std::string outputName = ReplaceExtension(name, format.extension);
    session.SetCurrentImageName(outputName);
    const std::string output = !plannedOutput.empty() ? plannedOutput : DestinationPath(settings, outputName);
    step = {FileFailure::Save, output};
    const ExportEnd end = WritePicture(session, name, read, rows, output, format.code, keepBackup);
    // A stop asked for while writing leaves the output as it was and is no
    // error, however the writing ended.
    if (end == ExportEnd::Aborted || (end != ExportEnd::Written && session.IsAbortRequested()))
      return FileOutcome::Aborted;
    if (end == ExportEnd::SourceFailed) {
      ShowFileError(session.GetFrontEnd(), FileFailure::Load, name);
      return FileOutcome::Failed;
    }
    if (end == ExportEnd::OutputFailed) {
      TellSpaceNeeded("an export needs free space for its whole output while it is written");
      ShowFileError(session.GetFrontEnd(), FileFailure::Save, output);
      return FileOutcome::Failed;
    }
    TellWritten(session.GetFrontEnd(), name, output, rows->GetWarningCount());
    return FileOutcome::Written;
  });
}

BatchResult RunPlannedBatch(CConverterSession& session, const CBatchPlan& plan,
                            const ConversionSettings& settings, const EntryClaim& claim) {
  if (plan.IsConversion())
    return RunBatch(session, plan, claim, [&](const PlanEntry& entry) {
      return ConvertFile(session, settings, entry.input, entry.output);
    });
  if (plan.FormatPosition() >= int(kExportFormats.size())) return BatchResult{};
  return RunBatch(session, plan, claim, [&](const PlanEntry& entry) {
    return ExportFile(session, settings, entry.input, plan.FormatPosition(), entry.output, entry.keepBackup);
  });
}

BatchResult ConvertSelectedFiles(CConverterSession& session, const FileList& list,
                                 const ConversionSettings& settings, const EntryClaim& claim) {
  return RunPlannedBatch(session, CBatchPlan::Make(list, settings, -1), settings, claim);
}

BatchResult ExportSelectedFiles(CConverterSession& session, const FileList& list,
                                const ConversionSettings& settings, int formatPosition,
                                const EntryClaim& claim) {
  if (formatPosition < 0 || formatPosition >= int(kExportFormats.size())) return BatchResult{};
  return RunPlannedBatch(session, CBatchPlan::Make(list, settings, formatPosition), settings, claim);
}
