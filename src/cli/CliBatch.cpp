// zelk convert / zelk export: the batch commands over the files named on the
// command line, on one session or spread over several jobs (-j) that run on
// the process's worker threads.

#include <array>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "batch/BatchCommands.h"
#include "batch/ConverterSession.h"
#include "cli/CliCommon.h"
#include "cli/CliFrontEnd.h"
#include "kit/KitStatus.h"
#include "kit/WorkerPool.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "settings/SettingsLimits.h"
#include "settings/SettingsStore.h"
#include "sources/FileKinds.h"

namespace {

constexpr int kMaxJobs = 64;

// Sessions the Ctrl-C handler reaches. Only lock-free atomics are touched
// from the handler.
std::atomic<CConverterSession*> g_sessions[kMaxJobs];
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnInterrupt() {
  g_interrupted = true;
  for (auto& slot : g_sessions) {
    CConverterSession* session = slot.load(std::memory_order_relaxed);
    if (session) session->RequestExternalAbort();
  }
}
static_assert(std::atomic<CConverterSession*>::is_always_lock_free);

// Installs the handlers for the life of one batch: Ctrl-C, termination and
// hang-up ask every session to stop.
class InterruptScope {
 public:
  InterruptScope() : m_stops(OnInterrupt) {}
  ~InterruptScope() {
    for (auto& slot : g_sessions) slot.store(nullptr);
  }

 private:
  CStopRequestScope m_stops;
};

// The files named on the command line, all selected, none focused.
struct BatchOptions {
  std::vector<std::string> files;
  std::string outDir;
  int jobs = 1;
  bool quiet = false;
  bool force = false;  // an output may replace an input file
  bool strict = false;  // a warning about an input fails it
  bool skipExisting = false;  // inputs whose output is as new as they are are left
  bool keepBackups = true;    // a replaced ZELK file is kept as NAME.zelk.bak
};

// The option both commands read charts with.
const char* const kChartPaletteOption =
    "  --chart-palette rgb|day|dsk|ngt|ngr|gry|prc|prg\n"
    "                                  read charts with that palette: rgb (daylight,\n"
    "                                  the default), day, dsk (dusk), ngt (night),\n"
    "                                  ngr (night red), gry (grey), prc or prg\n"
    "                                  (print); a chart without it keeps rgb, with a\n"
    "                                  warning\n";

const std::string kConvertOptions =
    "Usage: zelk convert [OPTION]... FILE...\n"
    "Converts each FILE (a BSB/KAP chart, .mjp, BMP, GIF, JPEG, PNG, ICO or TIFF\n"
    "picture) into a ZELK file named like it with the extension .zelk, next to it\n"
    "or in the folder given with --out. An existing ZELK file of that name is kept\n"
    "as NAME.zelk.bak. The options below override the saved settings (zelk\n"
    "settings) for this run only.\n"
    "\n"
    "  -o, --out DIR                   write the ZELK files into DIR\n"
    "  --frame WxH                     frame size, each side 32..512\n"
    "  --preview WxH                   preview box, each side 128..1024\n"
    "  --zoom none|from25|from50       reduced zoom levels to add\n"
    "  --format gif|jpeg|png|bmp|tiff  frame image format\n"
    "  --depth 8|24                    frame colour depth (8: a learned palette)\n"
    "  --quality N                     JPEG quality 1..100\n"
    + std::string(kChartPaletteOption) +
    "  --files-from FILE               also convert the files named in FILE, one a\n"
    "                                  line (\"-\": standard input)\n"
    "  -j, --jobs N                    convert N files at a time, 1..64 (default 1);\n"
    "                                  at most one a worker thread (as many as the\n"
    "                                  processors, at least 2)\n"
    "  -q, --quiet                     no progress line, no list of written files\n"
    "                                  and no summary; errors are still shown\n"
    "  --force                         let an output replace one of the input files\n"
    "  --strict                        fail a file its reader warns about (a chart\n"
    "                                  with damaged rows) instead of writing it\n"
    "  --skip-existing                 leave the files whose ZELK file exists and is\n"
    "                                  not older than they are (counted as skipped)\n"
    "  --no-backup                     replace an existing ZELK file without keeping\n"
    "                                  it as NAME.zelk.bak\n"
    "  -h, --help                      show this help and exit\n"
    "\n";

const std::string kExportOptions =
    "Usage: zelk export --format gif|jpeg|png|bmp|tiff [OPTION]... FILE...\n"
    "Writes each FILE (ZELK files and every kind zelk convert reads) as an ordinary\n"
    "image file in the chosen format, named like it with the format's extension,\n"
    "next to it or in the folder given with --out. A ZELK file is exported from its\n"
    "full-resolution level.\n"
    "\n"
    "  --format gif|jpeg|png|bmp|tiff  image format to write (required)\n"
    + std::string(kChartPaletteOption) +
    "  -o, --out DIR                   write the images into DIR\n"
    "  --files-from FILE               also export the files named in FILE, one a\n"
    "                                  line (\"-\": standard input)\n"
    "  -j, --jobs N                    export N files at a time, 1..64 (default 1);\n"
    "                                  at most one a worker thread (as many as the\n"
    "                                  processors, at least 2)\n"
    "  -q, --quiet                     no progress line, no list of written files\n"
    "                                  and no summary; errors are still shown\n"
    "  --force                         let an output replace one of the input files\n"
    "  --strict                        fail a file its reader warns about (a chart\n"
    "                                  with damaged rows) instead of writing it\n"
    "  --skip-existing                 leave the files whose image exists and is not\n"
    "                                  older than they are (counted as skipped)\n"
    "  -h, --help                      show this help and exit\n"
    "\n";

// What both commands print, write and return.
const char* const kBatchHelpEnd =
    "Unless -q is given, each file written is named on standard output, and a\n"
    "summary line (\"3 written, 1 failed, 0 skipped in 4.2 s\") ends the run on\n"
    "standard error; on a terminal a progress line shows each file's progress.\n"
    "Every message on standard error is one line, \"zelk: FILE: reason\" for a\n"
    "file that failed and \"zelk: FILE: warning: ...\" for a warning about a file\n"
    "(a chart's damaged rows; not with -q). A file warned about is still written\n"
    "unless --strict is given, and the summary counts it apart (\"2 written, 1\n"
    "written with warnings, ...\").\n"
    "\n"
    "Short options may be bundled: -qj4 is -q -j 4.\n"
    "A file named more than once (by any path or link, or in --files-from) is\n"
    "taken once, its output named after the first name given; each other name\n"
    "is told (\"zelk: b.jpg: the same file as a.jpg (written once, to a.zelk)\",\n"
    "not with -q). Only regular files are read: a FIFO or device fails unopened.\n"
    "A run in which two different inputs would write the same output, or an\n"
    "output would replace an input (without --force), is refused before it starts.\n"
    "\n"
    "Exit status: 0 every file was written (some perhaps with warnings), 1 at\n"
    "least one file failed, 2 bad command line or refused run, 130 interrupted\n"
    "(Ctrl-C, SIGTERM or SIGHUP; no partial files are left).\n";

const std::string kConvertHelp = kConvertOptions + kBatchHelpEnd;
const std::string kExportHelp = kExportOptions + kBatchHelpEnd;

void RequireRange(const char* option, const SettingRange& range, int32_t value) {
  if (!range.Contains(value))
    throw UsageError{std::string(option) + ": the value must be " + range.Text()};
}

int FormatPosition(const std::string& value) {
  for (size_t i = 0; i < kExportFormats.size(); ++i)
    if (kExportFormats[i].item == LowerCase(value)) return int(i);
  throw UsageError{"--format: expected gif, jpeg, png, bmp or tiff, not '" + value + "'"};
}

// Appends the names listed in the file `path` ("-": standard input), one a
// line; empty lines are passed over and a line's trailing carriage return
// is dropped (lists written on Windows).
void AppendNameList(const std::string& path, std::vector<std::string>& names) {
  FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "r");
  if (in == nullptr) throw UsageError{"--files-from: " + path + ": " + SystemErrorText(errno)};
  std::string line;
  auto take = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) names.push_back(line);
    line.clear();
  };
  for (int c; (c = std::fgetc(in)) != EOF;) {
    if (c == '\n')
      take();
    else
      line += char(c);
  }
  take();
  const bool failed = std::ferror(in) != 0;
  const int error = errno;
  if (in != stdin) std::fclose(in);
  if (failed) throw UsageError{"--files-from: " + path + ": " + SystemErrorText(error)};
}

// Takes the options every batch command has; false when `arg` is none.
bool TakeCommonOption(const std::string& arg, ArgCursor& args, BatchOptions& options,
                      ConversionSettings& settings) {
  if (arg == "--out" || arg == "-o") {
    options.outDir = args.Value(arg);
    if (options.outDir.empty()) throw UsageError{arg + ": needs a folder"};
  } else if (arg == "-j" || arg == "--jobs") {
    const std::optional<int32_t> jobs = ParseInt(args.Value(arg));
    if (!jobs || *jobs < 1 || *jobs > kMaxJobs)
      throw UsageError{arg + ": the value must be between 1 and " + std::to_string(kMaxJobs)};
    options.jobs = *jobs;
  } else if (arg == "-q" || arg == "--quiet") {
    options.quiet = true;
  } else if (arg == "--force") {
    options.force = true;
  } else if (arg == "--strict") {
    options.strict = true;
  } else if (arg == "--skip-existing") {
    options.skipExisting = true;
  } else if (arg == "--files-from") {
    AppendNameList(args.Value(arg), options.files);
  } else if (arg == "--chart-palette") {
    settings.ChartPalette = std::string(ChartPaletteName(ChartPaletteArgument(arg, args.Value(arg))));
  } else {
    return false;
  }
  return true;
}

// Refuses the run (UsageError, exit 2) when the plan cannot be done as
// asked: two different inputs would write the same output, or, without
// `force`, an output would replace one of the inputs.
void RefuseConflicts(const char* command, const CBatchPlan& plan, bool force) {
  const PlanConflict conflict = plan.FirstConflict(force);
  if (conflict.kind == PlanVerdict::Ok || conflict.kind == PlanVerdict::DestinationMissing) return;
  const PlanEntry& entry = plan.Entry(conflict.entry);
  const PlanEntry& other = plan.Entry(conflict.other);
  if (conflict.kind == PlanVerdict::WrittenTwice)
    throw UsageError{std::string(command) + ": " + other.input + " and " + entry.input +
                     " would both be written to " + entry.output};
  throw UsageError{std::string(command) + ": writing " + entry.output + " would replace the input " +
                   other.input + " (--force allows it)"};
}

// Tells each name the plan merged into an earlier one of the same file
// (a path, a symbolic or a hard link): what became of that file.
void TellMergedNames(const CBatchPlan& plan) {
  for (const PlanEntry& entry : plan.Entries()) {
    if (entry.state != PlanEntryState::Repeat) continue;
    const PlanEntry& first = plan.Entry(entry.sameFileAs);
    const std::string what =
        entry.input == first.input ? "named more than once" : "the same file as " + EscapeControls(first.input);
    const std::string done = first.state == PlanEntryState::UpToDate ? first.output + " is up to date"
                                                                      : "written once, to " + first.output;
    std::fprintf(stderr, "zelk: %s: %s (%s)\n", EscapeControls(entry.input).c_str(), what.c_str(),
                 EscapeControls(done).c_str());
  }
}

// Whether the readers' warnings are left unsaid (-q).
std::atomic<bool> g_quietWarnings{false};

// The readers' warnings (a chart's damaged rows) as every message of the
// tool, "zelk: FILE: warning: TEXT", above the progress line of the running
// batch. Their errors are the failure the file's own message gives.
void PrintDiagnostic(KitDiagnosticKind kind, const std::string& file, const std::string& text) {
  if (kind != KitDiagnosticKind::Warning || g_quietWarnings.load()) return;
  const std::string line = "zelk: " + EscapeControls(file) + ": warning: " + EscapeControls(text);
  if (CProgressDisplay* display = CProgressDisplay::Current())
    display->PrintMessage(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Runs the command `format` (-1: convert, else the export position) over
// the files; refused when the settings could not be loaded
// (`settingsProblem`, LoadCommandSettings).
int RunBatchCommand(BatchOptions options, ConversionSettings settings, const std::string& settingsProblem,
                    int format) {
  if (!settingsProblem.empty()) {
    PrintError(settingsProblem);
    return kExitUsage;
  }
  const auto start = std::chrono::steady_clock::now();
  if (!options.outDir.empty()) {
    settings.DstFolderAsSame = 0;
    settings.DstFolder = WithTrailingSeparator(options.outDir);
  }
  const CSelectedNames list(options.files);
  const CBatchPlan plan = CBatchPlan::Make(list, settings, format, options.skipExisting);
  // Names that cannot be taken are told here; the batch passes them over.
  bool anyFailed = false;
  for (const PlanEntry& entry : plan.Entries()) {
    if (entry.state != PlanEntryState::NotAFile) continue;
    PrintError(entry.input + ": " +
               (entry.kind == FileKind::Folder ? std::string("is a folder") : SystemErrorText(entry.lookupError)));
    anyFailed = true;
  }
  if (plan.DestinationMissing()) throw UsageError{"--out: " + options.outDir + ": not a folder"};
  RefuseConflicts(format < 0 ? "convert" : "export", plan, options.force);
  if (!options.quiet) TellMergedNames(plan);

  const int named = int(plan.Entries().size()) - plan.CountIn(PlanEntryState::Repeat);
  const int unusable = plan.CountIn(PlanEntryState::NotAFile);
  const int usable = plan.TakenCount();
  // The summary line, unless -q: files written (those whose input gave
  // warnings apart), failed (including names that could not be taken) and
  // left undone by an interrupt.
  auto summarize = [&](int written, int warned, int failed) {
    if (options.quiet) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int skipped = std::max(0, named - written - failed);
    std::string warnedText;
    if (warned > 0) warnedText = std::to_string(warned) + " written with warnings, ";
    std::fprintf(stderr, "%d written, %s%d failed, %d skipped in %.1f s\n", written - warned, warnedText.c_str(),
                 failed, skipped, seconds);
  };
  if (usable == 0) {
    summarize(0, 0, unusable);
    return unusable > 0 ? kExitFailed : kExitOk;
  }

  const int jobs = std::min(options.jobs, usable);
  FileProgressPlan filePlan;
  filePlan.convert = format < 0;
  filePlan.zoomMask = uint32_t(settings.ZoomLevelsMask);
  CProgressDisplay display(!options.quiet && StandardErrorIsTerminal(), !options.quiet, usable, jobs,
                           filePlan);
  g_quietWarnings.store(options.quiet);
  struct DiagnosticScope {
    KitDiagnosticHandler previous = KitSetDiagnosticHandler(PrintDiagnostic);
    ~DiagnosticScope() { KitSetDiagnosticHandler(previous); }
  } diagnostics;
  InterruptScope interrupts;

  auto run = [&](CConverterSession& session, const EntryClaim& claim) {
    return RunPlannedBatch(session, plan, settings, claim);
  };

  int failed = 0;
  bool aborted = false;
  if (jobs == 1) {
    CCliFrontEnd frontEnd(display, 0);
    CConverterSession session(frontEnd);
    session.SetStrict(options.strict);
    session.SetKeepBackups(options.keepBackups);
    g_sessions[0].store(&session);
    if (g_interrupted) session.RequestExternalAbort();
    const bool confirmed = format < 0 ? ConfirmCreateFiles(list, frontEnd, nullptr)
                                      : CountFilesForExport(list, frontEnd, nullptr) > 0;
    if (confirmed) {
      const BatchResult result = run(session, {});
      failed = result.failed;
      aborted = result.aborted;
    }
    g_sessions[0].store(nullptr);
  } else {
    const std::vector<int> group = plan.Groups();
    // The worker that owns each group (-1: not yet taken). A worker takes a
    // group when its loop reaches the group's first entry before any other.
    std::vector<std::atomic<int>> owner(plan.Entries().size());
    for (auto& o : owner) o.store(-1);
    std::vector<BatchResult> results(static_cast<size_t>(jobs));
    std::vector<std::unique_ptr<CCliFrontEnd>> frontEnds;
    std::vector<std::unique_ptr<CConverterSession>> sessions;
    for (int w = 0; w < jobs; ++w) {
      frontEnds.push_back(std::make_unique<CCliFrontEnd>(display, w));
      sessions.push_back(std::make_unique<CConverterSession>(*frontEnds.back()));
      sessions.back()->SetStrict(options.strict);
      sessions.back()->SetKeepBackups(options.keepBackups);
      g_sessions[w].store(sessions.back().get());
    }
    if (g_interrupted)
      for (auto& s : sessions) s->RequestExternalAbort();
    // Each job is a long task on the process's worker threads: as many run
    // at once as there are threads, and each takes files until none is
    // left. Their frames are encoded on the same threads, by the jobs
    // themselves when no thread is idle, and by this thread while it waits.
    struct SessionsRelease {
      int jobs;
      ~SessionsRelease() {
        for (int w = 0; w < jobs; ++w) g_sessions[w].store(nullptr);
      }
    } sessionsRelease{jobs};
    CKitWorkerPool workers(uint32_t(jobs), KitTaskKind::Long);
    for (int w = 0; w < jobs; ++w) {
      workers.Submit([&, w] {
        const EntryClaim claim = [&, w](int index) {
          int expected = -1;
          std::atomic<int>& slot = owner[size_t(group[size_t(index)])];
          return slot.compare_exchange_strong(expected, w) || expected == w;
        };
        results[size_t(w)] = run(*sessions[size_t(w)], claim);
      });
    }
    workers.WaitAll();
    for (const BatchResult& r : results) {
      failed += r.failed;
      aborted = aborted || r.aborted;
    }
  }
  display.Clear();
  summarize(display.WrittenCount(), display.WarnedCount(), unusable + failed);
  if (aborted || g_interrupted) return kExitAborted;
  return failed > 0 || anyFailed ? kExitFailed : kExitOk;
}

}  // namespace

std::string LoadCommandSettings(ConversionSettings& settings) {
  std::string problem = SettingsFileProblem();
  if (problem.empty()) LoadSettings(settings);
  return problem;
}

int RunConvert(int argc, char** argv, int first) {
  ConversionSettings settings;
  settings.SetDefaults();
  const std::string settingsProblem = LoadCommandSettings(settings);
  // Output goes next to the sources unless --out says otherwise.
  settings.DstFolderAsSame = 1;
  BatchOptions options;
  ArgCursor args(argc, argv, first);
  while (!args.Done()) {
    const std::string arg = args.Next();
    if (args.OptionsEnded() || arg.empty() || arg[0] != '-' || arg == "-") {
      options.files.push_back(arg);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kConvertHelp.c_str(), stdout);
      return kExitOk;
    } else if (TakeCommonOption(arg, args, options, settings)) {
    } else if (arg == "--frame" || arg == "--preview") {
      const std::string value = args.Value(arg);
      int32_t width = 0, height = 0;
      if (!ParseSize(value, width, height))
        throw UsageError{arg + ": expected WIDTHxHEIGHT, not '" + value + "'"};
      const SettingRange& range = arg == "--frame" ? kFrameSizeRange : kPreviewSizeRange;
      RequireRange(arg.c_str(), range, width);
      RequireRange(arg.c_str(), range, height);
      if (arg == "--frame") {
        settings.FrameSizeX = width;
        settings.FrameSizeY = height;
      } else {
        settings.MiniFrameSizeX = width;
        settings.MiniFrameSizeY = height;
      }
    } else if (arg == "--zoom") {
      const std::string value = LowerCase(args.Value(arg));
      if (value == "none")
        settings.ZoomLevelsMask = kZoomMaskNone;
      else if (value == "from25")
        settings.ZoomLevelsMask = kZoomMaskFrom25;
      else if (value == "from50")
        settings.ZoomLevelsMask = kZoomMaskFrom50;
      else
        throw UsageError{"--zoom: expected none, from25 or from50, not '" + value + "'"};
    } else if (arg == "--format") {
      settings.EncoderCode = FormatPosition(args.Value(arg));
    } else if (arg == "--depth") {
      const std::string value = LowerCase(args.Value(arg));
      if (value == "8")
        settings.ColorDepth = 0;
      else if (value == "24")
        settings.ColorDepth = 1;
      else
        throw UsageError{"--depth: expected 8 or 24, not '" + value + "'"};
    } else if (arg == "--no-backup") {
      options.keepBackups = false;
    } else if (arg == "--quality") {
      const std::string value = args.Value(arg);
      const std::optional<int32_t> quality = ParseInt(value);
      if (!quality) throw UsageError{"--quality: expected a number, not '" + value + "'"};
      RequireRange("--quality", kJpegQualityRange, *quality);
      settings.JpegQuality = *quality;
    } else {
      throw UsageError{"unknown option '" + arg + "'"};
    }
  }
  if (options.files.empty()) throw UsageError{"no FILE given"};
  return RunBatchCommand(options, settings, settingsProblem, -1);
}

int RunExport(int argc, char** argv, int first) {
  ConversionSettings settings;
  settings.SetDefaults();
  const std::string settingsProblem = LoadCommandSettings(settings);
  // Output goes next to the sources unless --out says otherwise.
  settings.DstFolderAsSame = 1;
  BatchOptions options;
  int format = -1;
  ArgCursor args(argc, argv, first);
  while (!args.Done()) {
    const std::string arg = args.Next();
    if (args.OptionsEnded() || arg.empty() || arg[0] != '-' || arg == "-") {
      options.files.push_back(arg);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kExportHelp.c_str(), stdout);
      return kExitOk;
    } else if (TakeCommonOption(arg, args, options, settings)) {
    } else if (arg == "--format") {
      format = FormatPosition(args.Value(arg));
    } else {
      throw UsageError{"unknown option '" + arg + "'"};
    }
  }
  if (format < 0) throw UsageError{"--format is required"};
  if (options.files.empty()) throw UsageError{"no FILE given"};
  return RunBatchCommand(options, settings, settingsProblem, format);
}

const char* ConvertHelp() { return kConvertHelp.c_str(); }
const char* ExportHelp() { return kExportHelp.c_str(); }
