/*
 * Turns a selection into a list of entries, each with a state, and keeps the clashes between
 * entries up to date. Make looks up every selected file and its output, sets the state, and ends
 * with FindConflicts; KeepOneWriterPerOutput and Decline change states and run FindConflicts
 * again, because its two results hold only for the entries taken at that moment. FirstConflict and
 * Replacements just read those results. File comparisons go through FileIdentity, whose key also
 * works for an output that does not exist yet. Entry numbers stored in the plan are positions in
 * m_entries, not in the file list.
 */
#include "batch/BatchPlan.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <numeric>
#include <utility>

#include "batch/BatchCommands.h"
#include "sources/FileKinds.h"

// Only the folder is resolved; the last component stays as written, so a file yet to be created
// has a key too, while a symbolic link keeps a key of its own.
std::string FileIdentityKey(const std::string& path) {
  std::string folder, base;
  SplitPath(path, folder, base);
  const std::string resolved = CanonicalPath(folder);
  if (resolved.empty()) return path;
  return resolved + "/" + base;
}

FileIdentity IdentifyFile(const std::string& path, const FileStatus& status) {
  FileIdentity file;
  file.key = FileIdentityKey(path);
  file.exists = status.kind != FileKind::Missing;
  if (file.exists) {
    file.device = status.stamp.device;
    file.number = status.stamp.number;
  }
  return file;
}

FileIdentity IdentifyFile(const std::string& path) { return IdentifyFile(path, QueryFile(path)); }

int CFileIndex::Add(const FileIdentity& file, int value) {
  const int found = Find(file);
  if (found >= 0) return found;
  m_byKey.emplace(file.key, value);
  // A missing file is indexed by name alone: its device and number are both 0, so all missing
  // files would otherwise count as one.
  if (file.exists) m_byFile.emplace(std::make_pair(file.device, file.number), value);
  return value;
}

int CFileIndex::Find(const FileIdentity& file) const {
  if (const auto named = m_byKey.find(file.key); named != m_byKey.end()) return named->second;
  if (!file.exists) return -1;
  const auto same = m_byFile.find(std::make_pair(file.device, file.number));
  return same != m_byFile.end() ? same->second : -1;
}

bool WouldReplaceInput(const std::string& output, const std::vector<std::string>& inputs) {
  CFileIndex files;
  for (const std::string& input : inputs) files.Add(IdentifyFile(input), 0);
  return files.Find(IdentifyFile(output)) >= 0;
}

CBatchPlan CBatchPlan::Make(const FileList& list, const ConversionSettings& settings, int formatPosition,
                            bool skipUpToDate) {
  CBatchPlan plan;
  plan.m_formatPosition = formatPosition < 0 ? -1 : formatPosition;
  if (settings.DstFolderAsSame == 0) {
    plan.m_destination = settings.DstFolder;
    plan.m_destinationMissing = QueryFile(settings.DstFolder).kind != FileKind::Folder;
  }
  const std::string extension = formatPosition < 0 || formatPosition >= int(kExportFormats.size())
                                    ? std::string(kZelkExtension)
                                    : std::string(kExportFormats[size_t(formatPosition)].extension);
  // Inputs already planned, by identity: a file is done once, however many
  // names it is given. A second pass to the same output would only put the
  // first new output in place of the backup of the old one, and one to
  // another output would make the same file twice.
  CFileIndex seen;
  const int count = list.GetEntryCount();
  for (int index = 0; index < count; ++index) {
    if (!list.IsSelected(index)) continue;
    PlanEntry entry;
    entry.listIndex = index;
    entry.input = list.GetEntryName(index);
    // Cleared first so that an error left by an earlier call is not recorded as this lookup's;
    // errno must be read before the output is looked up.
    errno = 0;
    const FileStatus input = QueryFile(entry.input);
    entry.lookupError = errno;
    entry.kind = input.kind;
    entry.output = DestinationPath(settings, ReplaceExtension(entry.input, extension));
    entry.inputId = IdentifyFile(entry.input, input);
    const FileStatus output = QueryFile(entry.output);
    entry.outputId = IdentifyFile(entry.output, output);
    entry.outputExists = output.kind != FileKind::Missing;
    // The position this entry gets when pushed below. If entries 0 and 2 are the same file, Add
    // returns 0 while first is 2, so entry 2 becomes a Repeat of 0.
    const int first = int(plan.m_entries.size());
    if (input.kind == FileKind::Missing || input.kind == FileKind::Folder) {
      entry.state = PlanEntryState::NotAFile;
    } else if (const int same = seen.Add(entry.inputId, first); same != first) {
      entry.state = PlanEntryState::Repeat;
      entry.sameFileAs = same;
    } else if (skipUpToDate && output.kind == FileKind::Regular && input.kind == FileKind::Regular &&
               output.stamp.modifiedNs >= input.stamp.modifiedNs) {
      // Equal times count as up to date. The input is already in `seen` by now, so a later name
      // for it is still a Repeat.
      entry.state = PlanEntryState::UpToDate;
    }
    plan.m_entries.push_back(std::move(entry));
  }
  plan.FindConflicts();
  return plan;
}

void CBatchPlan::FindConflicts() {
  CFileIndex inputs;                   // input -> first entry taken
  std::map<std::string, int> writers;  // output key -> first entry taken writing it
  // All inputs are indexed before any output is checked, since an output may be the input of a
  // later entry.
  for (size_t i = 0; i < m_entries.size(); ++i)
    if (m_entries[i].state == PlanEntryState::Take) inputs.Add(m_entries[i].inputId, int(i));
  for (size_t i = 0; i < m_entries.size(); ++i) {
    PlanEntry& entry = m_entries[i];
    // Reset for entries not taken as well, so results from before a state change do not linger.
    entry.sameOutputAs = -1;
    entry.replacesInputOf = -1;
    if (entry.state != PlanEntryState::Take) continue;
    const auto [writer, inserted] = writers.emplace(entry.outputId.key, int(i));
    if (!inserted) entry.sameOutputAs = writer->second;
    entry.replacesInputOf = inputs.Find(entry.outputId);
  }
}

int CBatchPlan::CountIn(PlanEntryState state) const {
  int count = 0;
  for (const PlanEntry& entry : m_entries) count += entry.state == state ? 1 : 0;
  return count;
}

int CBatchPlan::TakenCount() const { return CountIn(PlanEntryState::Take); }

PlanConflict CBatchPlan::FirstConflict(bool allowReplacingInputs) const {
  if (m_destinationMissing) return {PlanVerdict::DestinationMissing, -1, -1};
  for (size_t i = 0; i < m_entries.size(); ++i) {
    const PlanEntry& entry = m_entries[i];
    if (entry.state != PlanEntryState::Take) continue;
    if (entry.sameOutputAs >= 0) return {PlanVerdict::WrittenTwice, int(i), entry.sameOutputAs};
    if (!allowReplacingInputs && entry.replacesInputOf >= 0)
      return {PlanVerdict::ReplacesInput, int(i), entry.replacesInputOf};
  }
  return {};
}

std::vector<int> CBatchPlan::KeepOneWriterPerOutput() {
  // The writers of each output, in order.
  std::map<std::string, std::vector<int>> writers;
  for (size_t i = 0; i < m_entries.size(); ++i)
    if (m_entries[i].state == PlanEntryState::Take) writers[m_entries[i].outputId.key].push_back(int(i));
  std::vector<int> left;
  for (const auto& [output, entries] : writers) {
    if (entries.size() < 2) continue;
    int kept = entries.front();
    for (int i : entries) {
      // Exporting a.png (entry 0) and a.jpg (entry 1) as PNG gives both the output a.png, and
      // replacesInputOf is 0 for both. Entry 0 is passed over as its own input, so entry 1 is
      // kept.
      if (m_entries[size_t(i)].replacesInputOf != i) {
        kept = i;
        break;
      }
    }
    for (int i : entries) {
      if (i == kept) continue;
      m_entries[size_t(i)].state = PlanEntryState::WrittenTwice;
      m_entries[size_t(i)].writtenBy = kept;
      left.push_back(i);
    }
  }
  // The map runs in order of output key, so the indexes have to be put back in entry order.
  std::sort(left.begin(), left.end());
  // Entries left out no longer count as inputs or writers; in the a.png case, entry 1's
  // replacesInputOf goes back to -1.
  FindConflicts();
  return left;
}

std::vector<int> CBatchPlan::Replacements(bool existingFiles) const {
  std::vector<int> entries;
  for (size_t i = 0; i < m_entries.size(); ++i) {
    const PlanEntry& entry = m_entries[i];
    if (entry.state != PlanEntryState::Take) continue;
    if (entry.replacesInputOf >= 0 || (existingFiles && entry.outputExists)) entries.push_back(int(i));
  }
  return entries;
}

void CBatchPlan::Decline(int index) {
  m_entries[size_t(index)].state = PlanEntryState::Declined;
  FindConflicts();
}

// Union-find over entries sharing a file, whatever their state. Each group is numbered by its
// lowest entry.
std::vector<int> CBatchPlan::Groups() const {
  std::vector<int> parent(m_entries.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](int i) {
    while (parent[size_t(i)] != i) i = parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
    return i;
  };
  std::map<std::string, int> owner;
  auto join = [&](const std::string& key, int entry) {
    auto [it, inserted] = owner.emplace(key, entry);
    if (!inserted) {
      const int a = find(it->second), b = find(entry);
      // The smaller root always wins. With 0: a to b, 1: c to d, 2: b to d, entry 2 first joins 0
      // through b, then d brings in 1, so all three are group 0.
      if (a != b) parent[size_t(std::max(a, b))] = std::min(a, b);
    }
  };
  // Files are joined by name and, where they are there, by device and
  // number: an output may be another entry's input through a link.
  auto joinFile = [&](const FileIdentity& file, int entry) {
    join(file.key, entry);
    // The leading NUL keeps these keys apart from names, as no path can contain one.
    if (file.exists)
      join(std::string(1, '\0') + std::to_string(file.device) + ":" + std::to_string(file.number), entry);
  };
  for (size_t i = 0; i < m_entries.size(); ++i) {
    joinFile(m_entries[i].inputId, int(i));
    joinFile(m_entries[i].outputId, int(i));
  }
  std::vector<int> group(m_entries.size());
  // Looked up only after all joins, because a later join can still merge two groups.
  for (size_t i = 0; i < m_entries.size(); ++i) group[i] = find(int(i));
  return group;
}
