#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/KitStatus.h"
#include "platform/FileNaming.h"
#include "platform/Files.h"

namespace {

// Why a write failed; a full disk also says how much room the work needs.
std::string WriteFailureText(int error) {
  return error == ENOSPC ? DiskFullText(ErrnoText(error)) : ErrnoText(error);
}

}  // namespace

namespace {

int SystemLink(const char* from, const char* to) { return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }
int SystemRename(const char* from, const char* to) { return ::rename(from, to); }

FileOpHooks g_hooks{SystemLink, SystemRename, nullptr};

// Distinguishes the temporary files of one process (several threads may
// write at once).
std::atomic<uint32_t> g_tempCounter{0};

FileStamp StampOf(const struct stat& info) {
  FileStamp stamp;
  stamp.device = uint64_t(info.st_dev);
  stamp.number = uint64_t(info.st_ino);
  stamp.size = info.st_size > 0 ? uint64_t(info.st_size) : 0;
  stamp.modifiedNs = int64_t(info.st_mtim.tv_sec) * 1000000000 + int64_t(info.st_mtim.tv_nsec);
  return stamp;
}

const char* NotRegularText(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder, not a file";
  if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
  return "not a regular file";
}

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Folder;
  if (S_ISLNK(mode)) return FileKind::Link;
  return FileKind::Other;
}

size_t NameLimit(const std::string& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? size_t(limit) : size_t(NAME_MAX);
}

// Removes one leftover unless a running writer holds it. Links are removed
// as links; a regular file only while this call holds its lock and the name
// still names the file that was locked.
void RemoveLeftover(const std::string& path) {
  struct stat named;
  if (::lstat(path.c_str(), &named) != 0) return;
  if (S_ISLNK(named.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  if (!S_ISREG(named.st_mode)) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) ::unlink(path.c_str());  // became a link meanwhile
    return;
  }
  struct stat opened;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
      named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
    ::unlink(path.c_str());
  }
  ::close(fd);
}

// Leftovers of both forms of temporary name: after the output's name and
// after its shortened form.
void RemoveLeftovers(const std::string& folder, const std::string& base, const std::string& shortBase) {
  std::vector<std::string> found;
  ListFolder(folder, [&](const std::string& name) {
    if (IsLeftoverName(name, base) || IsLeftoverName(name, shortBase)) found.push_back(name);
  });
  const std::string prefix = folder == "." ? std::string() : folder + "/";
  for (const std::string& name : found) RemoveLeftover(prefix + name);
}

std::string NameTooLongText(const std::string& what, size_t limit) {
  return what + " is longer than the file-name limit of " + std::to_string(limit) + " bytes";
}

// Flushes a folder's entries to the disk, so that a rename in it survives a
// power cut. Not every file system can: that is no failure.
void FlushFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// ---- names ----

FileStatus QueryFile(const std::string& path, bool followLinks) {
  FileStatus status;
  struct stat info;
  const int result = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (result != 0) return status;
  status.kind = KindOf(info.st_mode);
  status.stamp = StampOf(info);
  return status;
}

std::string CanonicalPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

std::string ErrnoText(int error) {
  char buffer[256];
  // GNU strerror_r: returns the text, in `buffer` or a static string.
  std::string text = ::strerror_r(error, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = char(text[0] - 'A' + 'a');
  return text;
}

std::string LastSystemErrorText() { return ErrnoText(errno); }

bool ListFolder(const std::string& folder, const std::function<void(const std::string& name)>& visit) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) visit(name);
  return true;
}

bool RemoveName(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void SplitPath(const std::string& path, std::string& folder, std::string& base) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    folder.assign(1, '.');  // (assigning "." trips a false -Wrestrict of GCC 12 with fortified sources)
    base = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
}

bool MakeFolders(const std::string& path) {
  // "maps/" names the folder "maps"; the root keeps its one slash.
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return true;
  struct stat info;
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  if (::mkdir(folder.c_str(), 0777) == 0) return true;
  int error = errno;
  const size_t slash = folder.find_last_of('/');
  if (error == ENOENT && slash != std::string::npos && slash != 0) {
    // A parent is missing: it comes first.
    if (!MakeFolders(folder.substr(0, slash))) return false;
    if (::mkdir(folder.c_str(), 0777) == 0) return true;
    error = errno;
  }
  // Made meanwhile by someone else: as good as made here.
  if (error == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  return KitFail(KitErrorCode::WriteFailed, "mkdir " + folder + ": " + ErrnoText(error));
}

// ---- reading ----

bool StampFile(const std::string& path, const char* what, FileStamp& stamp) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return ReadFailure(what, "cannot open the file: " + ErrnoText(errno));
  if (!S_ISREG(info.st_mode) || info.st_size < 0) return ReadFailure(what, NotRegularText(info.st_mode));
  stamp = StampOf(info);
  return true;
}

bool CheckFileUnchanged(const std::string& path, const FileStamp& stamp, const char* what) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || uint64_t(info.st_dev) != stamp.device ||
      uint64_t(info.st_ino) != stamp.number)
    return ReadFailure(what, "the file was removed or replaced while it was being read");
  if (!(StampOf(info) == stamp)) return ReadFailure(what, "the file changed while it was being read");
  return true;
}

CReadableFile::~CReadableFile() { Close(); }

void CReadableFile::Close() {
  if (m_handle >= 0) ::close(m_handle);
  m_handle = -1;
}

bool CReadableFile::Failure(const std::string& text) const { return ReadFailure(m_what, text); }

bool CReadableFile::Open(const std::string& path, const char* what) {
  Close();
  m_path = path;
  m_what = what;
  // The name is looked at first, and the open does not wait: a FIFO or a
  // device is refused without ever being opened; the descriptor is checked
  // again in case the name changed meanwhile.
  FileStamp named;
  if (!StampFile(path, what, named)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Failure("cannot open the file: " + ErrnoText(errno));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size < 0) {
    const mode_t mode = opened.st_mode;
    ::close(fd);
    return Failure(NotRegularText(mode));
  }
  // Reads of a regular file never block anyway; the flag goes so that the
  // descriptor behaves like any other.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  m_handle = fd;
  m_stamp = StampOf(opened);
  if (g_hooks.opened != nullptr) g_hooks.opened(path.c_str());
  return true;
}

bool CReadableFile::ReadAt(uint64_t offset, void* out, size_t length, size_t& got) {
  got = 0;
  if (m_handle < 0) return Failure("no file open");
  auto* bytes = static_cast<uint8_t*>(out);
  while (got < length) {
    const ssize_t n = ::pread(m_handle, bytes + got, length - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure("cannot read the file: " + ErrnoText(errno));
    if (n == 0) break;
    got += size_t(n);
  }
  return true;
}

bool CReadableFile::Unchanged() const {
  struct stat now {};
  if (m_handle < 0 || ::fstat(m_handle, &now) != 0 || !(StampOf(now) == m_stamp))
    return Failure("the file changed while it was being read");
  return CheckFileUnchanged(m_path, m_stamp, m_what);
}

std::FILE* CReadableFile::ReleaseToStdio() {
  if (m_handle < 0) return nullptr;
  std::FILE* file = ::fdopen(m_handle, "rb");
  if (file == nullptr) {
    Failure("cannot open the file: " + ErrnoText(errno));
    Close();
    return nullptr;
  }
  m_handle = -1;
  return file;
}

// ---- CReplacingFile ----

FileOpHooks SetFileOpHooks(const FileOpHooks& hooks) {
  const FileOpHooks previous = g_hooks;
  g_hooks.link = hooks.link ? hooks.link : SystemLink;
  g_hooks.rename = hooks.rename ? hooks.rename : SystemRename;
  g_hooks.opened = hooks.opened;
  return previous;
}

bool CReplacingFile::Create() {
  Discard();
  std::string folder, base;
  SplitPath(m_path, folder, base);
  const size_t limit = NameLimit(folder);
  if (base.empty()) return Fail("no file name");
  if (base.size() > limit) return Fail(NameTooLongText("the name", limit));
  struct stat info;
  if (::lstat(m_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Fail("a folder has that name");

  // A name without room for the longest tail has the short form, whatever
  // numbers this writer would add: every writer of one output uses the same.
  const std::string shortBase = ShortTempBase(base, limit);
  const std::string& tempBase = base.size() + kTempNameTail > limit ? shortBase : base;
  RemoveLeftovers(folder, base, shortBase);

  const std::string prefix =
      m_path.substr(0, m_path.size() - base.size()) + tempBase + ".tmp." + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = prefix + std::to_string(g_tempCounter.fetch_add(1));
    const size_t tempLength = temp.size() - (m_path.size() - base.size());
    if (tempLength > limit) return Fail(NameTooLongText("the temporary name " + tempBase + ".tmp.*", limit));
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      const int error = errno;
      if (error == ENAMETOOLONG) return Fail(NameTooLongText("the temporary name " + tempBase + ".tmp.*", limit));
      return Fail("cannot create a file in " + folder + ": " + ErrnoText(error));
    }
    // Held until the file is renamed or removed, so that a writer clearing
    // leftovers leaves it alone. The name is checked again after locking: a
    // clearing writer may have removed the file between creation and lock.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat opened, named;
    if (::fstat(fd, &opened) == 0 && ::lstat(temp.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
      m_handle = fd;
      m_tempPath = temp;
      m_appendPosition = 0;
      return true;
    }
    ::close(fd);
  }
  return Fail("cannot create a temporary file next to " + m_path);
}

bool CReplacingFile::WriteAt(uint64_t position, const uint8_t* data, size_t size) {
  if (m_handle < 0) return KitFailIfUnset(KitErrorCode::WriteFailed, "no file open");
  while (size > 0) {
    const ssize_t written = ::pwrite(m_handle, data, size, off_t(position));
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(WriteFailureText(errno));
    }
    if (written == 0) return Fail("nothing written");
    data += written;
    size -= size_t(written);
    position += uint64_t(written);
  }
  return true;
}

bool CReplacingFile::CopyFrom(const CScratchFile& from, uint64_t fromPosition, uint64_t position, uint64_t size) {
  if (m_handle < 0) return KitFailIfUnset(KitErrorCode::WriteFailed, "no file open");
  uint64_t done = 0;
#if defined(__linux__)
  // Within the kernel where the two files allow it; whatever it could not
  // copy goes through a buffer, which also gives the precise reason of a
  // failure.
  while (done < size) {
    off_t in = off_t(fromPosition + done), out = off_t(position + done);
    const ssize_t copied = ::copy_file_range(from.m_handle, &in, m_handle, &out, size_t(size - done), 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) break;
    done += uint64_t(copied);
  }
#endif
  if (done < size && !CopyThroughMemory(from, fromPosition + done, position + done, size - done)) return false;
#if defined(__linux__)
  if (size != 0) ::sync_file_range(m_handle, off_t(position), off_t(size), SYNC_FILE_RANGE_WRITE);
#endif
  return true;
}

bool CReplacingFile::ReadAt(uint64_t position, uint8_t* data, size_t size) {
  if (m_handle < 0) return KitFailIfUnset(KitErrorCode::WriteFailed, "no file open");
  while (size > 0) {
    const ssize_t got = ::pread(m_handle, data, size, off_t(position));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      return KitFail(KitErrorCode::WriteFailed,
                     "cannot read back the output: " + (got < 0 ? ErrnoText(errno) : std::string("it ends early")));
    data += got;
    size -= size_t(got);
    position += uint64_t(got);
  }
  return true;
}

bool CReplacingFile::Commit(bool keepBackup) {
  if (m_handle < 0) return KitFailIfUnset(KitErrorCode::WriteFailed, "no file open");
  if (::fsync(m_handle) != 0) return Fail(ErrnoText(errno));
  // The descriptor (and with it the lock) is kept until the file has its
  // name, so that no writer clearing leftovers removes it meanwhile.
  const char* temp = m_tempPath.c_str();
  const char* path = m_path.c_str();
  struct stat info;
  if (keepBackup && ::lstat(path, &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Fail("a folder has that name");
    const std::string backup = m_path + ".bak";
    if (::lstat(backup.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) return Fail("the backup " + backup + " is a folder; the old file is kept");
      // Another writer of the same output may have removed it first.
      if (::unlink(backup.c_str()) != 0 && errno != ENOENT)
        return Fail("cannot remove the old backup " + backup + ": " + ErrnoText(errno));
    }
    // A hard link keeps the output name in place until the new file is
    // renamed over it; where links are not possible the output is moved to
    // the backup name, and moved back if the new file cannot take its place.
    if (g_hooks.link(path, backup.c_str()) != 0) {
      if (g_hooks.rename(path, backup.c_str()) != 0)
        return Fail("cannot keep the old file as " + backup + ": " + ErrnoText(errno));
      if (g_hooks.rename(temp, path) != 0) {
        const int error = errno;
        if (g_hooks.rename(backup.c_str(), path) != 0)
          return Fail("cannot rename " + m_tempPath + ": " + ErrnoText(error) + "; the old file is now " + backup);
        return Fail("cannot rename " + m_tempPath + ": " + ErrnoText(error));
      }
      return Committed();
    }
  }
  if (g_hooks.rename(temp, path) != 0) return Fail("cannot rename " + m_tempPath + ": " + ErrnoText(errno));
  return Committed();
}

bool CReplacingFile::Committed() {
  std::string folder, base;
  SplitPath(m_path, folder, base);
  FlushFolder(folder);
  m_tempPath.clear();
  ::close(m_handle);
  m_handle = -1;
  return true;
}

void CReplacingFile::Discard() {
  // Removed while still locked.
  if (!m_tempPath.empty()) {
    ::unlink(m_tempPath.c_str());
    m_tempPath.clear();
  }
  if (m_handle >= 0) {
    ::close(m_handle);
    m_handle = -1;
  }
}

// ---- CScratchFile ----

CScratchFile::~CScratchFile() {
  if (m_handle >= 0) ::close(m_handle);
}

bool CScratchFile::IsOpen() const { return m_handle >= 0; }

bool CScratchFile::Open(const std::string& folder) {
  if (m_handle >= 0) ::close(m_handle);
  m_handle = -1;
  m_size = 0;
#ifdef O_TMPFILE
  m_handle = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
#endif
  if (m_handle < 0) {
    std::FILE* file = std::tmpfile();
    if (file != nullptr) {
      m_handle = ::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0);
      std::fclose(file);
    }
  }
  if (m_handle < 0) return KitFail(KitErrorCode::WriteFailed, "cannot create a scratch file: " + ErrnoText(errno));
  return true;
}

bool CScratchFile::Append(const void* data, size_t size) {
  auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = ::pwrite(m_handle, bytes, size, off_t(m_size));
    if (written < 0 && errno == EINTR) continue;
    // The reason alone, as for an output file ("file too large").
    if (written < 0) return KitFail(KitErrorCode::WriteFailed, WriteFailureText(errno));
    if (written == 0) return KitFail(KitErrorCode::WriteFailed, "nothing written to a scratch file");
    bytes += written;
    size -= size_t(written);
    m_size += uint64_t(written);
  }
  return true;
}

bool CScratchFile::ReadAt(uint64_t position, void* data, size_t size) const {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t got = ::pread(m_handle, bytes, size, off_t(position));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return KitFail(KitErrorCode::ReadFailed, "cannot read back a scratch file");
    bytes += got;
    size -= size_t(got);
    position += uint64_t(got);
  }
  return true;
}
