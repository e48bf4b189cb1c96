#include "batch/DestinationFolder.h"

#include "kit/KitStatus.h"
#include "platform/Files.h"

namespace {

// The file created and removed again to learn whether the folder takes
// files. The writer makes its own temporary name from it and clears what an
// interrupted check may have left.
constexpr const char* kProbeName = ".zelkconv-write-check";

bool IsSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// The name of the folder: "." for an empty text, trailing separators gone
// except for a root ("/", "C:\").
std::string FolderName(const std::string& folder) {
  if (folder.empty()) return ".";
  std::string name = folder;
  while (name.size() > 1 && IsSeparator(name.back()) && !(name.size() == 3 && name[1] == ':')) name.pop_back();
  return name;
}

std::string InFolder(const std::string& folder, const std::string& name) {
  if (folder == ".") return name;
  return IsSeparator(folder.back()) ? folder + name : folder + '/' + name;
}

// Sets this thread's recorded failure aside while the object lives.
class CKeptError {
 public:
  CKeptError() : m_saved(KitTakeError()) {}
  ~CKeptError() {
    KitClearError();
    if (m_saved) KitFail(m_saved.code, m_saved.text);
  }
  CKeptError(const CKeptError&) = delete;
  CKeptError& operator=(const CKeptError&) = delete;

 private:
  KitError m_saved;
};

std::string LastReason(const char* fallback) {
  const KitError error = KitLastError();
  return error && !error.text.empty() ? error.text : std::string(fallback);
}

}  // namespace

DestinationCheck CheckDestinationFolder(const std::string& folder) {
  const std::string name = FolderName(folder);
  switch (QueryFile(name).kind) {
    case FileKind::Missing:
      return {DestinationState::Missing, "no such folder"};
    case FileKind::Folder:
      break;
    default:
      return {DestinationState::NotAFolder, "not a folder"};
  }
  const CKeptError kept;
  CReplacingFile probe(InFolder(name, kProbeName));
  if (!probe.Create()) return {DestinationState::NotWritable, LastReason("no file can be created in it")};
  probe.Discard();
  return {};
}

bool CreateDestinationFolder(const std::string& folder, std::string* reason) {
  const CKeptError kept;
  if (MakeFolders(FolderName(folder))) return true;
  if (reason != nullptr) *reason = LastReason("the folder cannot be created");
  return false;
}
