#include "batch/BatchCommands.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "core/ColorIndexer.h"
#include "core/ZelkEncoder.h"
#include "kit/KitRowSource.h"
#include "kit/codecs/Codecs.h"
#include "sources/ChartReader.h"
#include "sources/ImageFormatCode.h"
#include "kit/KitStatus.h"

namespace {

std::string FormatWithName(const char* format, const std::string& name) {
  const int size = std::snprintf(nullptr, 0, format, name.c_str());
  std::string text(size_t(size > 0 ? size : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, format, name.c_str());
  return text;
}

// Shows the message of a failed file with the reason recorded since the
// file began (taken, so the next file starts clean).
void ShowFileError(Prompts& prompts, const char* format, const std::string& name) {
  const KitError error = KitTakeError();
  std::string reason = error.text;
  if (reason.empty() && error) reason = KitErrorCodeName(error.code);
  prompts.ShowFailure(FormatWithName(format, name), reason, kInformationCaption);
}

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

using FileStep = FileOutcome (*)(CConverterSession&, const ConversionSettings&,
                                 const std::string&, int);

// The loop both commands share: every selected entry that is a file is
// handed to `step`; files attempted advance the "Total" bar; the loop ends
// at the first abort test that finds the abort flag set.
BatchResult RunBatch(CConverterSession& session, const FileList& list,
                     const ConversionSettings& settings, FileStep step, int argument,
                     const EntryClaim& claim) {
  BatchResult result;
  result.batchSize = CountSelectedFiles(list, nullptr);
  BatchScope scope(session, result.batchSize);
  for (int index = 0; index < list.GetEntryCount(); ++index) {
    if (!list.IsSelected(index)) continue;
    const std::string name = list.GetEntryName(index);
    if (!IsFileEntry(name)) continue;
    if (claim && !claim(index)) continue;
    const FileOutcome outcome = step(session, settings, name, argument);
    if (outcome == FileOutcome::Aborted) break;
    if (outcome == FileOutcome::Failed) ++result.failed;
    ++result.done;
    scope.SetTotalPosition(result.done);
    if (session.IsAbortRequested()) break;
  }
  result.aborted = session.IsAbortRequested();
  return result;
}

FileOutcome ConvertStep(CConverterSession& session, const ConversionSettings& settings,
                        const std::string& name, int) {
  return ConvertFile(session, settings, name);
}

// Loads `name` into the current image. Aborted when the abort flag is set
// after the load; Failed (message shown) when nothing valid was loaded.
std::optional<FileOutcome> LoadForBatch(CConverterSession& session, const std::string& name) {
  session.LoadCurrentImage(name, false);
  if (session.IsAbortRequested()) return FileOutcome::Aborted;
  if (!session.GetCurrentImage().IsValid()) {
    ShowFileError(session.GetFrontEnd(), kLoadErrorFormat, name);
    return FileOutcome::Failed;
  }
  return std::nullopt;
}

// A reader by rows for `name` when its kind allows one (charts, and JPEG,
// PNG, TIFF and BMP files that can be read from the top in one pass), chosen by the
// extension as the session's loader chooses; null otherwise, and for files
// the reader refuses (the whole-picture loader then has its say, with its
// fallbacks).
std::unique_ptr<CKitRowSource> OpenRowSource(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && strcasecmp(name.c_str() + dot, ".kap") == 0) {
    auto chart = std::make_unique<CChartRowSource>();
    if (chart->Open(name)) return chart;
    KitClearError();
    return nullptr;
  }
  std::unique_ptr<CKitRowSource> rows;
  const bool bmpExtension = dot != std::string::npos && strcasecmp(name.c_str() + dot, ".bmp") == 0;
  switch (ImageFormatFromFileName(name)) {
    // Every name the list does not know counts as a bitmap: only .bmp files
    // are tried by rows.
    case kImageFormatBmp: rows = bmpExtension ? OpenBmpRowSource(name) : nullptr; break;
    case kImageFormatJpeg: rows = OpenJpegRowSource(name); break;
    case kImageFormatPng: rows = OpenPngRowSource(name); break;
    case kImageFormatTiff: rows = OpenTiffRowSource(name); break;
    default: break;
  }
  KitClearError();
  return rows;
}

// Reduces a 24-bit picture to 256 colours in place. False when the indexer
// cannot be made (not enough memory) or the reduction fails.
bool ReduceTo256Colors(CKitImage& image) {
  try {
    CColorIndexer indexer(256);
    return indexer.QuantizeImage(image, 0, nullptr, 10);
  } catch (const char*) {
    return KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  } catch (const std::bad_alloc&) {
    return KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  }
}

// True when `path` is now a different file from the one `before` describes
// (or exists where nothing did).
bool IsReplacedFile(const std::string& path, bool existed, const struct stat& before) {
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return false;
  return !existed || now.st_ino != before.st_ino || now.st_dev != before.st_dev ||
         now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
}

}  // namespace

bool IsFileEntry(const std::string& name) {
  struct stat info;
  if (::stat(name.c_str(), &info) != 0) return false;
  return !S_ISDIR(info.st_mode);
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
                count, "zelk");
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
  const char* format = kLoadErrorFormat;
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
  FailureMessage step{kLoadErrorFormat, name};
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
  ShowFileError(session.GetFrontEnd(), step.format, step.name);
  return FileOutcome::Failed;
}

}  // namespace

FileOutcome ConvertFile(CConverterSession& session, const ConversionSettings& settings,
                        const std::string& name) {
  return RunFileSteps(session, name, [&](FailureMessage& step) {
    const std::string output = DestinationPath(settings, ReplaceExtension(name, "zelk"));
    struct stat before {};
    const bool existed = ::stat(output.c_str(), &before) == 0;
    // Files that can be read by rows pass without ever being held whole (a
    // palette learned from a 24-bit picture reads them twice); the others
    // are loaded whole and written from memory by the same writer.
    std::unique_ptr<CKitRowSource> rows = OpenRowSource(name);
    const bool palette = settings.EncoderCode == 0 || settings.ColorDepth == 0;
    if (rows && palette && rows->GetBpp() == 24 && !rows->Rewind()) rows.reset();
    KitClearError();
    // The name stands in the progress label while the rows pass (cleared on
    // every way out, so no later load takes it for loaded).
    struct NameRelease {
      CConverterSession& session;
      ~NameRelease() { session.SetCurrentImageName(std::string()); }
    } nameRelease{session};
    if (rows) {
      // No picture is held for this file: the one of an earlier file goes.
      session.ClearCurrentImage();
      session.SetCurrentImageName(name);
      session.OnProgress(StageLoading, 0);
      if (session.IsAbortRequested()) return FileOutcome::Aborted;
    } else {
      if (auto outcome = LoadForBatch(session, name)) return *outcome;
      rows = std::make_unique<CKitImageRowSource>(session.GetCurrentImage());
    }
    bool written;
    bool sourceFailed;
    {
      CZelkEncoder encoder(settings, &session);
      written = encoder.EncodeRows(*rows, output);
      sourceFailed = encoder.SourceFailed();
    }
    if (!written) {
      // An abort is no error: nothing new was written.
      if (session.IsAbortRequested() || KitLastError().code == KitErrorCode::Aborted)
        return FileOutcome::Written;
      if (sourceFailed) {
        ShowFileError(session.GetFrontEnd(), kLoadErrorFormat, name);
      } else {
        step = {kSaveErrorFormat, output};
        ShowFileError(session.GetFrontEnd(), kSaveErrorFormat, output);
      }
      return FileOutcome::Failed;
    }
    // A file put in place just before an abort was seen has replaced the
    // old one.
    if (!session.IsAbortRequested() || IsReplacedFile(output, existed, before))
      session.GetFrontEnd().FileWritten(name, output);
    return FileOutcome::Written;
  });
}

FileOutcome ExportFile(CConverterSession& session, const ConversionSettings& settings,
                       const std::string& name, int formatPosition) {
  if (formatPosition < 0 || formatPosition >= int(kExportFormats.size()))
    return FileOutcome::Failed;
  const ExportFormat& format = kExportFormats[size_t(formatPosition)];
  return RunFileSteps(session, name, [&](FailureMessage& step) {
    if (auto outcome = LoadForBatch(session, name)) return *outcome;

    const std::string outputName = ReplaceExtension(name, format.extension);
    session.SetCurrentImageName(outputName);
    const std::string output = DestinationPath(settings, outputName);
    step = {kSaveErrorFormat, output};
    CKitImage& image = session.GetCurrentImage();

    bool prepared = true;
    if (format.code == kImageFormatGif && image.GetBpp() == 24) {
      session.OnProgress(StageIndexingColors, 0);
      if (session.IsAbortRequested()) return FileOutcome::Aborted;
      prepared = ReduceTo256Colors(image);
      // Stopped part-way by an abort: the picture is unchanged and no longer
      // wanted.
      if (!prepared && session.IsAbortRequested()) return FileOutcome::Aborted;
    } else if (format.code == kImageFormatJpeg && image.GetBpp() != 24) {
      prepared = image.IncreaseBpp24();
    }
    if (prepared) {
      session.OnProgress(StageSaving, 0);
      if (session.IsAbortRequested()) return FileOutcome::Aborted;
    }
    const bool saved = prepared && image.Save(output, format.code);
    // An abort while saving leaves the output as it was and is no error.
    if (!saved && session.IsAbortRequested()) return FileOutcome::Aborted;
    if (!saved) {
      // The output file does not hold the picture in memory.
      session.SetCurrentImageName(std::string());
      ShowFileError(session.GetFrontEnd(), kSaveErrorFormat, output);
      return FileOutcome::Failed;
    }
    session.GetFrontEnd().FileWritten(name, output);
    return FileOutcome::Written;
  });
}

BatchResult ConvertSelectedFiles(CConverterSession& session, const FileList& list,
                                 const ConversionSettings& settings, const EntryClaim& claim) {
  return RunBatch(session, list, settings, ConvertStep, 0, claim);
}

BatchResult ExportSelectedFiles(CConverterSession& session, const FileList& list,
                                const ConversionSettings& settings, int formatPosition,
                                const EntryClaim& claim) {
  if (formatPosition < 0 || formatPosition >= int(kExportFormats.size())) return BatchResult{};
  return RunBatch(session, list, settings, ExportFile, formatPosition, claim);
}
