// The two batch commands, free of widgets: "Create ZELK files" (convert the
// selected files of a FileList into ZELK files) and "Export images" (write
// them as ordinary image files in one chosen format). Both work on a
// CConverterSession (current image, progress reporting, abort handling) and
// talk to the user only through its FrontEnd, so the desktop window and the
// command-line tool share them.
//
// What stays with the desktop window: saving and restoring the preview
// picture around a command, refilling the list and reselecting the focused
// entry afterwards, and the export dialog with its format choice.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "batch/BatchPlan.h"
#include "batch/ConverterSession.h"
#include "batch/FrontEnd.h"
#include "settings/ConversionSettings.h"
#include "sources/ImageFormatCode.h"

// Message texts and captions of the batch commands.
inline constexpr const char* kNoFilesSelectedText =
    "No files selected.\nPlease select at least one file!";
inline constexpr const char* kInformationCaption = "Information";
inline constexpr const char* kCreateMapsCaption = "Start to create maps";
inline constexpr const char* kLoadErrorFormat = "Error loading file %s!";
inline constexpr const char* kSaveErrorFormat = "Error while creating/saving file %s!";

// The export formats, indexed by the position chosen in the export dialog:
// the one format list ("gif", "jpeg", "png", "bmp", "tiff").
using ExportFormat = ImageFormatListEntry;
inline constexpr const auto& kExportFormats = kImageFormatList;

// What happened to the files of one batch.
struct BatchResult {
  int batchSize = 0;  // selected entries that are files
  int done = 0;       // files attempted (the "Total" bar's position)
  int failed = 0;     // files that could not be loaded or written
  bool aborted = false;
};

// What happened to one file.
enum class FileOutcome {
  Written,  // output complete (or the encoder stopped at an abort: nothing new)
  Failed,   // load or write failed; the message was shown
  Aborted,  // the abort was seen before the file counted as attempted
};

// True when `name` is a file the batch can take: its attributes can be read
// and it is not a folder.
bool IsFileEntry(const std::string& name);

// Number of selected entries that are files. With `focusedName` given, it is
// first cleared and then receives the name of the focused entry when that
// entry is a file.
int CountSelectedFiles(const FileList& list, std::string* focusedName);

// `name` with everything from its last '.' on removed (a '.' inside a folder
// part does not count) and "." + `extension` appended.
std::string ReplaceExtension(const std::string& name, std::string_view extension);

// Where the output `outputName` goes: itself when DstFolderAsSame is set;
// otherwise DstFolder put verbatim in front of the name's last component
// (names from the desktop list have no folder part, so for them this is the
// name itself).
std::string DestinationPath(const ConversionSettings& settings, const std::string& outputName);

// Steps before "Create ZELK files" runs: counts the selection (capturing the
// focused file's name), tells the user when nothing is selected, and asks
// "Would you like to convert %d file(s) into zelk format?...". True when the
// answer is Yes.
bool ConfirmCreateFiles(const FileList& list, Prompts& prompts, std::string* focusedName);

// Steps before "Export images" shows its dialog: counts the selection
// (capturing the focused file's name) and tells the user when nothing is
// selected. Returns the count (0: stop).
int CountFilesForExport(const FileList& list, Prompts& prompts, std::string* focusedName);
// The question the export dialog shows for `count` files.
std::string ExportQuestionText(int count);

// Lets several sessions share one plan, each on its own thread: asked for
// every entry the plan takes when the loop reaches it (its index in the
// plan); the session does the file only when it returns true. Empty: every
// entry is done.
using EntryClaim = std::function<bool(int index)>;

// Runs the entries `plan` takes, each to the output the plan names, with a
// progress view opened through the session's front end for the whole batch
// (its "Total" bar counts the entries taken). An entry whose input has gone
// meanwhile is passed over.
BatchResult RunPlannedBatch(CConverterSession& session, const CBatchPlan& plan,
                            const ConversionSettings& settings, const EntryClaim& claim = {});

// Converts every selected file of `list` into a ZELK file: the plan of the
// selection (CBatchPlan::Make) as it is, run by RunPlannedBatch.
BatchResult ConvertSelectedFiles(CConverterSession& session, const FileList& list,
                                 const ConversionSettings& settings,
                                 const EntryClaim& claim = {});

// Exports every selected file of `list` in the format at `formatPosition`
// of kExportFormats (positions outside the table export nothing).
BatchResult ExportSelectedFiles(CConverterSession& session, const FileList& list,
                                const ConversionSettings& settings, int formatPosition,
                                const EntryClaim& claim = {});

// One file of a conversion batch: load `name` into the current image, encode
// it to `output` (its ZELK name by the settings when empty) with a fresh
// encoder (the session's abort flag installed), show the error message of a
// failed load or write. The caller counts the file and tests the abort flag
// afterwards.
FileOutcome ConvertFile(CConverterSession& session, const ConversionSettings& settings,
                        const std::string& name, const std::string& output = {});
// One file of an export batch (format position within kExportFormats) to
// `output` (its name by the settings when empty); with `keepBackup` a file
// it replaces is kept as NAME.bak. The file is read by rows (OpenRowSource,
// the kinds no reader by rows takes loaded whole) and written row by row in
// the format into a file that takes the output name only when complete; a
// true-colour picture exported as GIF is read twice, to learn its 256
// colours and then to map its rows. The session's current image is left
// empty. A file that cannot be read, or fails part way, shows the load
// error message, an output that cannot be written the save error message,
// each with its reason; an abort leaves no output and no temporary file.
FileOutcome ExportFile(CConverterSession& session, const ConversionSettings& settings,
                       const std::string& name, int formatPosition, const std::string& output = {},
                       bool keepBackup = false);
