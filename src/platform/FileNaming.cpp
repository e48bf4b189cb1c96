// The parts of the file layer that are the same on every system.
#include "platform/FileNaming.h"

#include "kit/KitStatus.h"
#include "platform/Files.h"

namespace {

bool AllDigits(const std::string& text) {
  // An empty field is no number, so ".tmp..3" after the base is not taken for a leftover.
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool IsLeftoverName(const std::string& name, const std::string& base) {
  if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) return false;
  const std::string rest = name.substr(base.size());
  if (rest.size() > 5 && rest.compare(0, 5, ".tmp.") == 0) {
    // In ".tmp.12.3" the search from index 5 finds the dot at 7, which leaves "12" and "3"; in
    // ".tmp.1.2.3" the second field is "2.3" and is refused.
    const size_t dot = rest.find('.', 5);
    if (dot == std::string::npos) return false;
    return AllDigits(rest.substr(5, dot - 5)) && AllDigits(rest.substr(dot + 1));
  }
  if (rest.size() > 6 && rest.compare(0, 6, ".part-") == 0) return AllDigits(rest.substr(6));
  return false;
}

bool ReadFailure(const char* what, const std::string& text) {
  return KitFail(KitErrorCode::ReadFailed, what != nullptr ? std::string(what) + ": " + text : text);
}

namespace {
// One flag for each thread, so a full disk met by one thread is not reported to another.
thread_local bool t_diskFull = false;
}  // namespace

std::string DiskFullText(const std::string& reason) {
  t_diskFull = true;
  return reason;
}

bool DiskFullSeen() { return t_diskFull; }
void ClearDiskFull() { t_diskFull = false; }

std::string TempNamePrefix(const std::string& path) { return path + ".tmp."; }

CReplacingFile::CReplacingFile(std::string path) : m_path(std::move(path)) {}

CReplacingFile::~CReplacingFile() { Discard(); }

bool CReplacingFile::Fail(const std::string& text) {
  // A failure gives up the whole output: the temporary file is discarded before the reason is
  // recorded.
  Discard();
  return KitFail(KitErrorCode::WriteFailed, text);
}

bool CReplacingFile::Append(const uint8_t* data, size_t size) {
  if (!WriteAt(m_appendPosition, data, size)) return false;
  // The position moves only after a write that succeeded.
  m_appendPosition += size;
  return true;
}
