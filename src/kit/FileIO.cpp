#include "kit/FileIO.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "kit/FileIOHooks.h"
#include "kit/KitStatus.h"

namespace {

int SystemLink(const char* from, const char* to) { return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }
int SystemRename(const char* from, const char* to) { return ::rename(from, to); }

FileOpHooks g_hooks{SystemLink, SystemRename, nullptr};

// Distinguishes the temporary files of one process (several threads may
// write at once).
std::atomic<uint32_t> g_tempCounter{0};

// The folder part of `path` ("." when it has none) and its last component.
void SplitPath(const std::string& path, std::string& folder, std::string& base) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    folder = ".";
    base = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
}

size_t NameLimit(const std::string& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? size_t(limit) : size_t(NAME_MAX);
}

bool AllDigits(const char* text, size_t length) {
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// True for "<base>.tmp.<digits>.<digits>" and the older "<base>.part-<digits>".
bool IsLeftoverName(const char* name, const std::string& base) {
  const size_t length = std::strlen(name);
  if (length <= base.size() || std::memcmp(name, base.data(), base.size()) != 0) return false;
  const char* rest = name + base.size();
  const size_t restLength = length - base.size();
  if (restLength > 5 && std::memcmp(rest, ".tmp.", 5) == 0) {
    const char* numbers = rest + 5;
    const char* dot = std::strchr(numbers, '.');
    if (dot == nullptr) return false;
    return AllDigits(numbers, size_t(dot - numbers)) &&
           AllDigits(dot + 1, std::strlen(dot + 1));
  }
  if (restLength > 6 && std::memcmp(rest, ".part-", 6) == 0)
    return AllDigits(rest + 6, restLength - 6);
  return false;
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
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
      ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
      named.st_ino == opened.st_ino) {
    ::unlink(path.c_str());
  }
  ::close(fd);
}

void RemoveLeftovers(const std::string& folder, const std::string& base) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    if (IsLeftoverName(entry->d_name, base)) found.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  const std::string prefix = folder == "." ? std::string() : folder + "/";
  for (const std::string& name : found) RemoveLeftover(prefix + name);
}

std::string NameTooLongText(const std::string& what, size_t limit) {
  return what + " is longer than the file-name limit of " + std::to_string(limit) + " bytes";
}

}  // namespace

FileOpHooks SetFileOpHooks(const FileOpHooks& hooks) {
  const FileOpHooks previous = g_hooks;
  g_hooks.link = hooks.link ? hooks.link : SystemLink;
  g_hooks.rename = hooks.rename ? hooks.rename : SystemRename;
  g_hooks.opened = hooks.opened;
  return previous;
}

std::string ErrnoText(int error) {
  char buffer[256];
  // GNU strerror_r: returns the text, in `buffer` or a static string.
  std::string text = ::strerror_r(error, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = char(text[0] - 'A' + 'a');
  return text;
}

namespace {

void FillStamp(const struct stat& info, FileStamp& stamp) {
  stamp.device = uint64_t(info.st_dev);
  stamp.inode = uint64_t(info.st_ino);
  stamp.size = uint64_t(info.st_size);
  stamp.modifiedSeconds = int64_t(info.st_mtim.tv_sec);
  stamp.modifiedNanoseconds = int64_t(info.st_mtim.tv_nsec);
}

const char* NotRegularText(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder, not a file";
  if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
  return "not a regular file";
}

// Records a read failure, after "<what>: " when `what` is given.
bool ReadFailure(KitErrorCode code, const char* what, const std::string& text) {
  return KitFail(code, what != nullptr ? std::string(what) + ": " + text : text);
}

// The piece of a whole-file read between two abort checks.
constexpr size_t kReadPieceBytes = size_t(8) << 20;

}  // namespace

bool StampFile(const std::string& path, const char* what, FileStamp& stamp) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return ReadFailure(KitErrorCode::ReadFailed, what, "cannot open the file: " + ErrnoText(errno));
  if (!S_ISREG(info.st_mode) || info.st_size < 0)
    return ReadFailure(KitErrorCode::ReadFailed, what, NotRegularText(info.st_mode));
  FillStamp(info, stamp);
  return true;
}

int OpenRegularFile(const std::string& path, const char* what, FileStamp* stamp) {
  FileStamp named;
  if (!StampFile(path, what, named)) return -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ReadFailure(KitErrorCode::ReadFailed, what, "cannot open the file: " + ErrnoText(errno));
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
    const mode_t mode = info.st_mode;
    ::close(fd);
    ReadFailure(KitErrorCode::ReadFailed, what, NotRegularText(mode));
    return -1;
  }
  // Reads of a regular file never block anyway; the flag goes so that the
  // descriptor behaves like any other.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (stamp != nullptr) FillStamp(info, *stamp);
  if (g_hooks.opened != nullptr) g_hooks.opened(path.c_str());
  return fd;
}

bool CheckFileUnchanged(const std::string& path, const FileStamp& stamp, const char* what) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || uint64_t(info.st_dev) != stamp.device ||
      uint64_t(info.st_ino) != stamp.inode)
    return ReadFailure(KitErrorCode::ReadFailed, what, "the file was removed or replaced while it was being read");
  FileStamp now;
  FillStamp(info, now);
  if (now != stamp) return ReadFailure(KitErrorCode::ReadFailed, what, "the file changed while it was being read");
  return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, uint64_t maxBytes) {
  FileStamp stamp;
  const int fd = OpenRegularFile(path, nullptr, &stamp);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (stamp.size > maxBytes) return KitFail(KitErrorCode::ReadFailed, "the file is too large to be read");
  std::vector<uint8_t> data;
  try {
    // Reserved (address space only), then filled a piece at a time.
    data.reserve(size_t(stamp.size));
    size_t done = 0;
    while (done < stamp.size) {
      if (KitAbortRequested()) return KitFail(KitErrorCode::Aborted, "reading aborted");
      const size_t piece = std::min<size_t>(size_t(stamp.size) - done, kReadPieceBytes);
      data.resize(done + piece);
      size_t got = 0;
      while (got < piece) {
        const ssize_t n = ::read(fd, data.data() + done + got, piece - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return KitFail(KitErrorCode::ReadFailed, "cannot read the file: " + ErrnoText(errno));
        if (n == 0) return KitFail(KitErrorCode::Truncated, "the file became shorter while read");
        got += size_t(n);
      }
      done += piece;
    }
  } catch (const std::bad_alloc&) {
    return KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  } catch (const std::length_error&) {
    return KitFail(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  }
  if (!CheckFileUnchanged(path, stamp, nullptr)) return false;
  out.swap(data);
  return true;
}

// ---- CReplacingFile ----

std::string TempNamePrefix(const std::string& path) { return path + ".tmp."; }

CReplacingFile::CReplacingFile(std::string path) : m_path(std::move(path)) {}

CReplacingFile::~CReplacingFile() { Discard(); }

bool CReplacingFile::Fail(const std::string& text) {
  Discard();
  return KitFail(KitErrorCode::WriteFailed, text);
}

bool CReplacingFile::Create() {
  Discard();
  std::string folder, base;
  SplitPath(m_path, folder, base);
  const size_t limit = NameLimit(folder);
  if (base.empty()) return Fail("no file name");
  if (base.size() > limit) return Fail(NameTooLongText("the name", limit));
  struct stat info;
  if (::lstat(m_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    return Fail("a folder has that name");

  RemoveLeftovers(folder, base);

  const std::string prefix = TempNamePrefix(m_path) + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = prefix + std::to_string(g_tempCounter.fetch_add(1));
    const size_t tempLength = temp.size() - (m_path.size() - base.size());
    if (tempLength > limit)
      return Fail(NameTooLongText("the temporary name " + base + ".tmp.*", limit));
    const int fd =
        ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      const int error = errno;
      if (error == ENAMETOOLONG)
        return Fail(NameTooLongText("the temporary name " + base + ".tmp.*", limit));
      return Fail("cannot create a file in " + folder + ": " + ErrnoText(error));
    }
    // Held until the file is renamed or removed, so that a writer clearing
    // leftovers leaves it alone. The name is checked again after locking: a
    // clearing writer may have removed the file between creation and lock.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat opened, named;
    if (::fstat(fd, &opened) == 0 && ::lstat(temp.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      m_fd = fd;
      m_tempPath = temp;
      m_appendPosition = 0;
      return true;
    }
    ::close(fd);
  }
  return Fail("cannot create a temporary file next to " + m_path);
}

bool CReplacingFile::WriteAt(uint64_t position, const uint8_t* data, size_t size) {
  if (m_fd < 0) return KitFailIfUnset(KitErrorCode::WriteFailed, "no file open");
  while (size > 0) {
    const ssize_t written = ::pwrite(m_fd, data, size, off_t(position));
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    if (written == 0) return Fail("nothing written");
    data += written;
    size -= size_t(written);
    position += uint64_t(written);
  }
  return true;
}

bool CReplacingFile::Append(const uint8_t* data, size_t size) {
  if (!WriteAt(m_appendPosition, data, size)) return false;
  m_appendPosition += size;
  return true;
}

bool CReplacingFile::Commit(bool keepBackup) {
  if (m_fd < 0) return KitFailIfUnset(KitErrorCode::WriteFailed, "no file open");
  if (::fsync(m_fd) != 0) return Fail(ErrnoText(errno));
  // The descriptor (and with it the lock) is kept until the file has its
  // name, so that no writer clearing leftovers removes it meanwhile.
  const char* temp = m_tempPath.c_str();
  const char* path = m_path.c_str();
  struct stat info;
  if (keepBackup && ::lstat(path, &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Fail("a folder has that name");
    const std::string backup = m_path + ".bak";
    if (::lstat(backup.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode))
        return Fail("the backup " + backup + " is a folder; the old file is kept");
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
          return Fail("cannot rename " + m_tempPath + ": " + ErrnoText(error) +
                      "; the old file is now " + backup);
        return Fail("cannot rename " + m_tempPath + ": " + ErrnoText(error));
      }
      return Committed();
    }
  }
  if (g_hooks.rename(temp, path) != 0)
    return Fail("cannot rename " + m_tempPath + ": " + ErrnoText(errno));
  return Committed();
}

bool CReplacingFile::Committed() {
  m_tempPath.clear();
  ::close(m_fd);
  m_fd = -1;
  return true;
}

void CReplacingFile::Discard() {
  // Removed while still locked.
  if (!m_tempPath.empty()) {
    ::unlink(m_tempPath.c_str());
    m_tempPath.clear();
  }
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

bool WriteFileReplacing(const std::string& path, const uint8_t* data, size_t size) {
  CReplacingFile file(path);
  return file.Create() && file.Append(data, size) && file.Commit(false);
}
