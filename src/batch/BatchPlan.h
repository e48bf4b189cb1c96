// What a batch command will do with a selection, worked out before any file
// is touched: every selected entry with the output it would write, and what
// cannot be done as asked - an output named by two different inputs, an
// output that is one of the inputs, a destination folder that is not there.
// Every front end makes its batches from a plan, so all of them see the same
// dangers; each then answers them its own way (the command-line tool
// refuses the run, the desktop program asks or keeps one writer), and the
// batch loop runs the entries the plan still takes, to the outputs it names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch/FrontEnd.h"
#include "platform/Files.h"
#include "settings/ConversionSettings.h"

// A key that is the same for two paths naming the same file: the real path
// of the folder joined with the last component (the path itself when its
// folder cannot be resolved).
std::string FileIdentityKey(const std::string& path);

// What names one file: the key of its name (FileIdentityKey), the same for
// every path to it through folders and folder links, and for a file that is
// there its device and number (links followed), the same for its symbolic
// and hard links.
struct FileIdentity {
  std::string key;
  bool exists = false;
  uint64_t device = 0;
  uint64_t number = 0;
};

// The identity of the file `path` names; `status` is what QueryFile(path)
// tells of it.
FileIdentity IdentifyFile(const std::string& path, const FileStatus& status);
FileIdentity IdentifyFile(const std::string& path);

// Files found again by identity: the first one added of each file.
class CFileIndex {
 public:
  // Adds `file` as `value` unless the file is there already; returns the
  // value it has in the index.
  int Add(const FileIdentity& file, int value);
  // The value of `file` (-1: not there): a file added under the same key,
  // or the same file by device and number.
  int Find(const FileIdentity& file) const;

 private:
  std::map<std::string, int> m_byKey;
  std::map<std::pair<uint64_t, uint64_t>, int> m_byFile;
};

// Whether writing `output` would replace one of `inputs`: the same name by
// any path, or the same file through a symbolic or hard link. The test the
// plan makes of every output (replacesInputOf), for the commands that write
// without a plan.
bool WouldReplaceInput(const std::string& output, const std::vector<std::string>& inputs);

enum class PlanEntryState {
  Take,          // to be done
  NotAFile,      // missing or a folder: never read
  Repeat,        // the input file of an earlier entry, by another name or
                 // the same: done once, by that entry (sameFileAs)
  UpToDate,      // its output is there and not older than it (skipUpToDate)
  WrittenTwice,  // another input writes the same output and was kept
  Declined,      // the user chose not to replace its output
};

struct PlanEntry {
  int listIndex = -1;   // the entry of the file list
  std::string input;    // its name, as the list gives it
  std::string output;   // where its output goes, destination folder included
  FileKind kind = FileKind::Missing;  // what the input is
  int lookupError = 0;  // errno of a failed lookup (kind Missing)
  PlanEntryState state = PlanEntryState::Take;
  // Among the entries taken: the first earlier one that writes the same
  // output from another input (-1: none).
  int sameOutputAs = -1;
  // The first taken entry whose input is this entry's output (itself when
  // it would write over its own input; -1: none).
  int replacesInputOf = -1;
  // For WrittenTwice: the entry that writes the output instead.
  int writtenBy = -1;
  // For Repeat: the first entry of the same input file, which does it.
  int sameFileAs = -1;
  bool outputExists = false;  // a file is there now
  bool keepBackup = false;    // a replaced output is kept as NAME.bak (exports)
  // Identities of the files: the same for two names of one file.
  FileIdentity inputId;
  FileIdentity outputId;
};

// What stands in the way of doing a plan as asked, the first found: the
// destination folder, then, entry by entry in order, a second writer of an
// output, then an output that is an input.
enum class PlanVerdict { Ok, DestinationMissing, WrittenTwice, ReplacesInput };

struct PlanConflict {
  PlanVerdict kind = PlanVerdict::Ok;
  int entry = -1;  // the entry in the way
  int other = -1;  // the first writer of the output / the entry whose input it is
};

class CBatchPlan {
 public:
  // The plan of the selected entries of `list`: a conversion when
  // `formatPosition` is negative, otherwise an export in the format at that
  // position of kExportFormats. Outputs are named as the batch names them
  // (DestinationPath). A file selected under several names (paths, symbolic
  // or hard links) is done once, by its first entry, to the output named
  // after it; the others are Repeat. With `skipUpToDate`, entries whose
  // output is there and not older than their input are left (UpToDate).
  static CBatchPlan Make(const FileList& list, const ConversionSettings& settings, int formatPosition,
                         bool skipUpToDate = false);

  bool IsConversion() const { return m_formatPosition < 0; }
  int FormatPosition() const { return m_formatPosition; }
  const std::vector<PlanEntry>& Entries() const { return m_entries; }
  const PlanEntry& Entry(int index) const { return m_entries[size_t(index)]; }
  int TakenCount() const;
  int CountIn(PlanEntryState state) const;

  // The destination folder the settings name ("" when outputs go next to
  // their inputs), and whether it is missing (not there, or not a folder).
  const std::string& Destination() const { return m_destination; }
  bool DestinationMissing() const { return m_destinationMissing; }

  // The first conflict in the way, as described at PlanVerdict. With
  // `allowReplacingInputs`, outputs that are inputs do not count.
  PlanConflict FirstConflict(bool allowReplacingInputs = false) const;
  PlanVerdict Verdict() const { return FirstConflict().kind; }

  // Leaves one writer for every output that several inputs would write: the
  // first in order whose input is not that output (a file is not made from
  // what it replaces), the others become WrittenTwice. Returns the entries
  // left out.
  std::vector<int> KeepOneWriterPerOutput();
  // The taken entries whose output would replace a file: one of the inputs,
  // and with `existingFiles` any file that is there.
  std::vector<int> Replacements(bool existingFiles) const;
  // The user does not want entry `index` done.
  void Decline(int index);
  // A replaced output of entry `index` is kept as NAME.bak.
  void KeepBackup(int index) { m_entries[size_t(index)].keepBackup = true; }

  // The entries that must run one after another on one session when the
  // plan is spread over several threads: those writing the same output, and
  // an entry whose input is another's output. The group of every entry.
  std::vector<int> Groups() const;

 private:
  // Works out sameOutputAs and replacesInputOf among the entries taken.
  void FindConflicts();

  int m_formatPosition = -1;
  std::string m_destination;
  bool m_destinationMissing = false;
  std::vector<PlanEntry> m_entries;
};
