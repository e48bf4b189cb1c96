/*
 * Does the file work over Win32 handles: querying and stamping files, listing and making folders,
 * positioned reads, replacing an output and keeping scratch data. Paths come in as UTF-8 and turn
 * wide at the system calls. A reader stamps the file at Open, and Unchanged later compares both
 * the handle and the path with that stamp. An output is built under a temporary name by Create,
 * WriteAt and CopyFrom, and takes its real name only in Commit, while Discard drops it. The
 * positioned read and write helpers serve the reader, the output and the scratch file alike.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "kit/KitStatus.h"
#include "platform/FileNaming.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/windows/WideNames.h"

namespace {

// CReadableFile::Open reads this without a lock, so it must not be swapped while another thread
// opens files.
FileOpHooks g_hooks;

// Shared by output and scratch names: the process id in a name separates processes, this number
// separates the writers within one process, on whatever thread they run.
std::atomic<uint32_t> g_tempCounter{0};

// The longest name in a folder, in UTF-16 units.
constexpr size_t kNameLimit = 255;

// One second after the start of 1970 is 116444736010000000 ticks; less the constant that leaves
// 10000000, and times 100 gives 1000000000 ns. Earlier times come out negative.
int64_t UnixNanoseconds(const FILETIME& time) {
  const int64_t ticks = int64_t((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  constexpr int64_t kTicksTo1970 = 116444736000000000;  // 100 ns ticks from 1601
  return (ticks - kTicksTo1970) * 100;
}

// Device and number together say which file it is, size and time whether its content was touched;
// CheckFileUnchanged words its two failures by that split.
FileStamp StampOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileStamp stamp;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.number = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.modifiedNs = UnixNanoseconds(info.ftLastWriteTime);
  return stamp;
}

// Turns a system message into the tail of a sentence: "Access is denied." with its line break
// becomes "access is denied". A code without a message gives "system error" and the number.
std::string ErrorText(DWORD error) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the buffer argument, hence the cast of &text and the LocalFree below.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text),
                     0, nullptr);
  std::string result;
  if (length != 0 && text != nullptr) result = Utf8Name(std::wstring(text, length));
  if (text != nullptr) LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.' ||
                             result.back() == ' '))
    result.pop_back();
  if (result.empty()) return "system error " + std::to_string(error);
  // A capital followed by another capital is taken for an abbreviation and kept, so only ordinary
  // first words are lowered.
  if (result[0] >= 'A' && result[0] <= 'Z' && !(result.size() > 1 && result[1] >= 'A' && result[1] <= 'Z'))
    result[0] = char(result[0] - 'A' + 'a');
  return result;
}

// Why a write failed; a full disk also says how much room the work needs.
std::string WriteFailureText(DWORD error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? DiskFullText(ErrorText(error))
                                                                      : ErrorText(error);
}

// A handle for looking at a file or folder without reading it.
HANDLE OpenForQuery(const std::wstring& name, bool followLinks) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT
  // makes it open the link itself instead of the target.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

// A writer keeps its temporary file open without sharing deletion, so a
// leftover that a running writer holds cannot be removed; a link is
// removed as a link. Leftovers of both forms of temporary name go: after
// the output's name and after its shortened form.
void RemoveLeftovers(const std::string& folder, const std::string& base, const std::string& shortBase) {
  std::vector<std::string> found;
  ListFolder(folder, [&](const std::string& name) {
    if (IsLeftoverName(name, base) || IsLeftoverName(name, shortBase)) found.push_back(name);
  });
  // The current folder gets no prefix, so its entries are addressed by their bare names.
  const std::string prefix = folder == "." ? std::string() : folder + "\\";
  for (const std::string& name : found) {
    const std::wstring wide = WideName(prefix + name);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      // A folder link is removed without touching what it points to; a real folder is left alone
      // even when its name matches.
      if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) RemoveDirectoryW(wide.c_str());
      continue;
    }
    // The result is ignored on purpose: a file still held by a running writer refuses deletion and
    // simply stays.
    DeleteFileW(wide.c_str());
  }
}

std::string NameTooLongText(const std::string& what, size_t limit) {
  return what + " is longer than the file-name limit of " + std::to_string(limit) + " characters";
}

// Reads up to length bytes at an absolute offset, looping over short reads. Reaching the end of
// the file is no error: the result is true with got below length, so a caller that needs all the
// bytes must compare got itself.
bool ReadAtHandle(HANDLE handle, uint64_t offset, void* out, size_t length, size_t& got, DWORD& error) {
  got = 0;
  auto* bytes = static_cast<uint8_t*>(out);
  while (got < length) {
    OVERLAPPED where{};
    // The 64-bit position is split into two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
    // Passing it with each call makes the read independent of the handle's current file position.
    const uint64_t at = offset + got;
    where.Offset = DWORD(at);
    where.OffsetHigh = DWORD(at >> 32);
    // ReadFile takes a 32-bit count, so a request goes in pieces of at most 1 GiB: 2.5 GiB takes
    // reads of 1, 1 and 0.5 GiB.
    const DWORD chunk = DWORD(std::min<size_t>(length - got, size_t(1) << 30));
    DWORD n = 0;
    if (!ReadFile(handle, bytes + got, chunk, &n, &where)) {
      error = GetLastError();
      // A read with an explicit position that starts at or past the end fails with this code
      // instead of returning zero bytes; both forms end the loop normally.
      if (error == ERROR_HANDLE_EOF) break;
      return false;
    }
    if (n == 0) break;
    got += n;
  }
  return true;
}

// Writes everything or fails; after a failure the pieces already written stay in the file.
// Positions and piece sizes work as in ReadAtHandle.
bool WriteAtHandle(HANDLE handle, uint64_t offset, const void* data, size_t size, DWORD& error) {
  auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    OVERLAPPED where{};
    where.Offset = DWORD(offset);
    where.OffsetHigh = DWORD(offset >> 32);
    const DWORD chunk = DWORD(std::min<size_t>(size, size_t(1) << 30));
    DWORD n = 0;
    if (!WriteFile(handle, bytes, chunk, &n, &where)) {
      error = GetLastError();
      return false;
    }
    // A successful write of nothing would repeat this loop forever, so it counts as a fault.
    if (n == 0) {
      error = ERROR_WRITE_FAULT;
      return false;
    }
    bytes += n;
    size -= n;
    offset += n;
  }
  return true;
}

}  // namespace

// ---- names ----

FileStatus QueryFile(const std::string& path, bool followLinks) {
  FileStatus status;
  const std::wstring name = WideName(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  // A name whose attributes cannot be read yields the status as constructed, and so does one whose
  // handle cannot be opened below.
  if (attributes == INVALID_FILE_ATTRIBUTES) return status;
  // The link is reported without being opened, so its stamp stays at the default values.
  if (!followLinks && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    status.kind = FileKind::Link;
    return status;
  }
  const HANDLE handle = OpenForQuery(name, followLinks);
  if (handle == INVALID_HANDLE_VALUE) return status;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info)) {
    status.stamp = StampOf(info);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      status.kind = FileKind::Folder;
    else
      status.kind = GetFileType(handle) == FILE_TYPE_DISK ? FileKind::Regular : FileKind::Other;
  }
  CloseHandle(handle);
  return status;
}

// Resolves links by opening the target and asking the handle for its final name. The path must
// therefore exist; any failure gives an empty string.
std::string CanonicalPath(const std::string& path) {
  const HANDLE handle = OpenForQuery(WideName(path), true);
  if (handle == INVALID_HANDLE_VALUE) return std::string();
  std::wstring name(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(handle, name.data(), DWORD(name.size()), FILE_NAME_NORMALIZED);
  // On success the returned length excludes the terminator and is below the buffer size; for a
  // short buffer it is the size needed, terminator included. The second call may still fall short
  // if the name changed in between, which the check after CloseHandle catches.
  if (length >= name.size()) {
    name.resize(length + 1);
    length = GetFinalPathNameByHandleW(handle, name.data(), DWORD(name.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(handle);
  if (length == 0 || length >= name.size()) return std::string();
  name.resize(length);
  // "\\?\C:\..." -> "C:\..."; "\\?\UNC\server\..." -> "\\server\..."
  if (name.compare(0, 8, L"\\\\?\\UNC\\") == 0)
    name = L"\\\\" + name.substr(8);
  else if (name.compare(0, 4, L"\\\\?\\") == 0)
    name = name.substr(4);
  return Utf8Name(name);
}

// Call it straight after the failing function, since any further system call may overwrite the
// last error.
std::string LastSystemErrorText() { return ErrorText(GetLastError()); }

// The C runtime counterpart of ErrorText, with the same rule for the first letter: "No such file
// or directory" starts with a small n.
std::string ErrnoText(int error) {
  char buffer[256] = {};
  if (strerror_s(buffer, sizeof buffer, error) != 0) return "error " + std::to_string(error);
  std::string text = buffer;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = char(text[0] - 'A' + 'a');
  return text;
}

// Names are gathered and the search closed before the first visit, so a visitor may delete entries
// or list the folder again without disturbing the enumeration.
bool ListFolder(const std::string& folder, const std::function<void(const std::string& name)>& visit) {
  WIN32_FIND_DATAW entry;
  const HANDLE find = FindFirstFileW(WideName(folder + "\\*").c_str(), &entry);
  // This code means the folder is there but nothing matched, as in an empty drive root, which has
  // no "." entry; it counts as success with no visits. A missing folder gives a different code and
  // false.
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  std::vector<std::string> names;
  do {
    const std::string name = Utf8Name(entry.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  for (const std::string& name : names) visit(name);
  return true;
}

bool RemoveName(const std::string& path) { return DeleteFileW(WideName(path).c_str()) != 0; }

// "maps/a.bin" gives "maps" and "a.bin"; a bare "a.bin" gives "." as its folder. A path that ends
// in a separator leaves base empty, which CReplacingFile::Create refuses.
void SplitPath(const std::string& path, std::string& folder, std::string& base) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) {
    folder = ".";
    base = path;
  } else {
    // A separator at the very start is the root and is kept: "\a.bin" gives "\", where cutting at
    // 0 would leave an empty folder.
    folder = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    if (folder.size() == 2 && folder[1] == ':') folder += '\\';  // "C:" alone means the drive's current folder
    base = path.substr(slash + 1);
  }
}

// Tries the last folder first and goes up only when a parent is missing. For "a\b\c" with only "a"
// present, creating "c" fails, the call for "a\b" makes "b", and then "c" is tried again. A folder
// that already exists is a success.
bool MakeFolders(const std::string& path) {
  // "maps\" names the folder "maps"; a root ("\", "C:\") keeps its separator.
  const auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
  std::string folder = path;
  while (folder.size() > 1 && isSeparator(folder.back()) && !(folder.size() == 3 && folder[1] == ':'))
    folder.pop_back();
  // An empty path asks for no folder and succeeds.
  if (folder.empty()) return true;
  const std::wstring wide = WideName(folder);
  const auto isFolder = [&wide]() {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  };
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
    return KitFail(KitErrorCode::WriteFailed, "mkdir " + folder + ": a file has that name");
  }
  if (CreateDirectoryW(wide.c_str(), nullptr)) return true;
  // Kept at once, because the later attribute queries and nested calls would overwrite the last
  // error.
  DWORD error = GetLastError();
  const size_t slash = folder.find_last_of("/\\");
  // Each nested call gets a shorter path, and a path with no separator, or only one at the start,
  // ends the recursion.
  if ((error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) && slash != std::string::npos && slash != 0) {
    // A parent is missing: it comes first.
    if (!MakeFolders(folder.substr(0, slash))) return false;
    if (CreateDirectoryW(wide.c_str(), nullptr)) return true;
    error = GetLastError();
  }
  // Made meanwhile by someone else: as good as made here.
  if (error == ERROR_ALREADY_EXISTS && isFolder()) return true;
  return KitFail(KitErrorCode::WriteFailed, "mkdir " + folder + ": " + ErrorText(error));
}

// ---- reading ----

bool StampFile(const std::string& path, const char* what, FileStamp& stamp) {
  // Looks at the attributes first so that a missing file and a folder get their own messages;
  // QueryFile alone would not tell the reason. The stamp is written only on success.
  const std::wstring name = WideName(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ReadFailure(what, "cannot open the file: " + LastSystemErrorText());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ReadFailure(what, "a folder, not a file");
  const FileStatus status = QueryFile(path);
  if (status.kind != FileKind::Regular) return ReadFailure(what, "not a regular file");
  stamp = status.stamp;
  return true;
}

// Looks the path up afresh. Another file renamed over it has a different number and counts as
// replaced; the same file with a new size or time counts as changed.
bool CheckFileUnchanged(const std::string& path, const FileStamp& stamp, const char* what) {
  const FileStatus now = QueryFile(path);
  if (now.kind == FileKind::Missing || now.stamp.device != stamp.device || now.stamp.number != stamp.number)
    return ReadFailure(what, "the file was removed or replaced while it was being read");
  if (!(now.stamp == stamp)) return ReadFailure(what, "the file changed while it was being read");
  return true;
}

CReadableFile::~CReadableFile() { Close(); }

// May be called repeatedly. An idle reader holds kNoHandle, whereas CReplacingFile and
// CScratchFile mark the same state with nullptr.
void CReadableFile::Close() {
  if (m_handle != kNoHandle) CloseHandle(m_handle);
  m_handle = kNoHandle;
}

bool CReadableFile::Failure(const std::string& text) const { return ReadFailure(m_what, text); }

bool CReadableFile::Open(const std::string& path, const char* what) {
  Close();
  m_path = path;
  m_what = what;
  FileStamp named;
  if (!StampFile(path, what, named)) return false;
  // Sharing everything lets other programs write, rename or delete the file during the read.
  // Nothing is locked, so callers find out about such changes through Unchanged.
  const HANDLE handle = CreateFileW(WideName(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Failure("cannot open the file: " + LastSystemErrorText());
  BY_HANDLE_FILE_INFORMATION info;
  // Checked again on the handle, since the name may have come to mean something else after
  // StampFile looked at it.
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    return Failure("not a regular file");
  }
  m_handle = handle;
  // The stamp comes from the handle, not from the earlier look at the name, so it describes the
  // very file being read.
  m_stamp = StampOf(info);
  // Runs after the stamp is taken, so a change made inside the hook is one that Unchanged can
  // detect.
  if (g_hooks.opened != nullptr) g_hooks.opened(path.c_str());
  return true;
}

// A read that meets the end of the file succeeds with got below length; got is 0 when no file is
// open.
bool CReadableFile::ReadAt(uint64_t offset, void* out, size_t length, size_t& got) {
  got = 0;
  if (m_handle == kNoHandle) return Failure("no file open");
  DWORD error = 0;
  if (!ReadAtHandle(m_handle, offset, out, length, got, error)) return Failure("cannot read the file: " + ErrorText(error));
  return true;
}

// Two checks are needed: the handle shows writes to the open file, but keeps pointing at the old
// file when another takes its name, which only the path check shows. Call it before Close or
// ReleaseToStdio, since without a handle it reports a failure.
bool CReadableFile::Unchanged() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (m_handle == kNoHandle || !GetFileInformationByHandle(m_handle, &info) || !(StampOf(info) == m_stamp))
    return Failure("the file changed while it was being read");
  return CheckFileUnchanged(m_path, m_stamp, m_what);
}

// Ownership moves from handle to descriptor to stream, and the caller must fclose the result. Once
// the descriptor exists this object is no longer open, even if the last step fails.
std::FILE* CReadableFile::ReleaseToStdio() {
  if (m_handle == kNoHandle) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(m_handle), _O_RDONLY | _O_BINARY);
  // The handle was not taken over, so it still has to be closed here.
  if (fd < 0) {
    Failure("cannot open the file");
    Close();
    return nullptr;
  }
  m_handle = kNoHandle;  // the descriptor owns it now
  std::FILE* file = _fdopen(fd, "rb");
  if (file == nullptr) {
    // Closing the descriptor closes the handle under it as well, so Close is not called on this
    // path.
    _close(fd);
    Failure("cannot open the file");
  }
  return file;
}

// ---- CReplacingFile ----

FileOpHooks SetFileOpHooks(const FileOpHooks& hooks) {
  // The old hooks are returned so that a caller can put them back.
  const FileOpHooks previous = g_hooks;
  g_hooks = hooks;
  return previous;
}

// Opens a new temporary file in the output's own folder, which lets Commit finish with a rename
// inside one volume. The output itself is not touched here.
bool CReplacingFile::Create() {
  // A second Create drops the unfinished file of the first.
  Discard();
  std::string folder, base;
  SplitPath(m_path, folder, base);
  if (base.empty()) return Fail("no file name");
  if (WideName(base).size() > kNameLimit) return Fail(NameTooLongText("the name", kNameLimit));
  if (QueryFile(m_path, false).kind == FileKind::Folder) return Fail("a folder has that name");

  // A name without room for the longest tail has the short form, whatever
  // numbers this writer would add: every writer of one output uses the same.
  const std::string shortBase = ShortTempBase(base, kNameLimit);
  // Lengths are measured on the wide form, because the limit counts UTF-16 units and not UTF-8
  // bytes.
  const std::string& tempBase = WideName(base).size() + kTempNameTail > kNameLimit ? shortBase : base;
  RemoveLeftovers(folder, base, shortBase);

  // Cut from the path as given, so its separators stay: "out/a.bin" gives "out/", and a bare name
  // gives an empty prefix.
  const std::string folderPart = m_path.substr(0, m_path.size() - base.size());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Process 4120 with counter value 7 gets ".tmp.4120.7".
    const std::string suffix = ".tmp." + std::to_string(CurrentProcessId()) + "." +
                               std::to_string(g_tempCounter.fetch_add(1));
    const std::string temp = folderPart + tempBase + suffix;
    if (WideName(tempBase + suffix).size() > kNameLimit)
      return Fail(NameTooLongText("the temporary name " + tempBase + ".tmp.*", kNameLimit));
    // Not shared for deletion: while this writer holds it, no other writer
    // clearing leftovers can remove it.
    const HANDLE handle = CreateFileW(WideName(temp).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // CREATE_NEW refuses an existing name instead of opening it, so a taken name just leads to
      // the next number. Other errors would repeat, so they end the search.
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return Fail("cannot create a file in " + folder + ": " + ErrorText(error));
    }
    m_handle = handle;
    m_tempPath = temp;
    m_appendPosition = 0;
    return true;
  }
  return Fail("cannot create a temporary file next to " + m_path);
}

bool CReplacingFile::WriteAt(uint64_t position, const uint8_t* data, size_t size) {
  if (m_handle == nullptr) return KitFailIfUnset(KitErrorCode::WriteFailed, "no file open");
  DWORD error = 0;
  if (!WriteAtHandle(m_handle, position, data, size, error)) return Fail(WriteFailureText(error));
  return true;
}

bool CReplacingFile::CopyFrom(const CScratchFile& from, uint64_t fromPosition, uint64_t position, uint64_t size) {
  if (m_handle == nullptr) return KitFailIfUnset(KitErrorCode::WriteFailed, "no file open");
  return CopyThroughMemory(from, fromPosition, position, size);
}

bool CReplacingFile::ReadAt(uint64_t position, uint8_t* data, size_t size) {
  if (m_handle == nullptr) return KitFailIfUnset(KitErrorCode::WriteFailed, "no file open");
  size_t got = 0;
  DWORD error = 0;
  if (!ReadAtHandle(m_handle, position, data, size, got, error))
    return KitFail(KitErrorCode::WriteFailed, "cannot read back the output: " + ErrorText(error));
  // Unlike CReadableFile::ReadAt, a short read is a failure here: callers ask for bytes that
  // should already have been written.
  if (got != size) return KitFail(KitErrorCode::WriteFailed, "cannot read back the output: it ends early");
  return true;
}

// Flushes, closes, then gives the temporary file the output's name, so the old output stays in
// place until the new data is complete. With keepBackup the old file ends up under the name plus
// ".bak"; without an old file there is nothing to back up and the plain move is used.
bool CReplacingFile::Commit(bool keepBackup) {
  if (m_handle == nullptr) return KitFailIfUnset(KitErrorCode::WriteFailed, "no file open");
  // Comes before the rename, so the output's name does not get attached to data that is still only
  // in the cache.
  if (!FlushFileBuffers(m_handle)) return Fail(LastSystemErrorText());
  // The file must be closed before it can take the output's name.
  CloseHandle(m_handle);
  m_handle = nullptr;
  const std::wstring temp = WideName(m_tempPath), path = WideName(m_path);
  const FileStatus output = QueryFile(m_path, false);
  if (keepBackup && output.kind != FileKind::Missing) {
    if (output.kind == FileKind::Folder) return Fail("a folder has that name");
    const std::string backup = m_path + ".bak";
    const std::wstring wideBackup = WideName(backup);
    const FileStatus old = QueryFile(backup, false);
    if (old.kind == FileKind::Folder) return Fail("the backup " + backup + " is a folder; the old file is kept");
    // A backup that vanished between the query and the deletion is as good as removed.
    if (old.kind != FileKind::Missing && !DeleteFileW(wideBackup.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
      return Fail("cannot remove the old backup " + backup + ": " + LastSystemErrorText());
    // One call moves the old output to the backup name and the temporary file to the output's
    // name. The flag keeps a failure to carry over attributes or access lists from failing the
    // whole replacement.
    if (!ReplaceFileW(path.c_str(), temp.c_str(), wideBackup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                      nullptr)) {
      // Saved before the move back, which would set its own error.
      const DWORD error = GetLastError();
      // The output may already carry the backup name: it goes back.
      if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 &&
          !MoveFileExW(wideBackup.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH))
        return Fail("cannot rename " + m_tempPath + ": " + ErrorText(error) + "; the old file is now " + backup);
      return Fail("cannot rename " + m_tempPath + ": " + ErrorText(error));
    }
    return Committed();
  }
  // Replaces an output that exists, and returns only once the move has reached the disk.
  if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail("cannot rename " + m_tempPath + ": " + LastSystemErrorText());
  return Committed();
}

// The temporary name no longer belongs to this object; clearing it turns a later Discard into a
// no-op.
bool CReplacingFile::Committed() {
  m_tempPath.clear();
  return true;
}

// The handle is closed first because it does not share deletion, and DeleteFileW would fail while
// it is open. Repeated calls do nothing.
void CReplacingFile::Discard() {
  if (m_handle != nullptr) {
    CloseHandle(m_handle);
    m_handle = nullptr;
  }
  if (!m_tempPath.empty()) {
    DeleteFileW(WideName(m_tempPath).c_str());
    m_tempPath.clear();
  }
}

// ---- CScratchFile ----

CScratchFile::~CScratchFile() {
  // Closing also deletes the file, as it was opened with FILE_FLAG_DELETE_ON_CLOSE.
  if (m_handle != nullptr) CloseHandle(m_handle);
}

bool CScratchFile::IsOpen() const { return m_handle != nullptr; }

// Tries the given folder first and the system's temporary folder second. Opening again drops the
// earlier scratch file and its contents.
bool CScratchFile::Open(const std::string& folder) {
  if (m_handle != nullptr) CloseHandle(m_handle);
  m_handle = nullptr;
  m_size = 0;
  std::wstring places[2] = {WideName(folder), std::wstring()};
  wchar_t temporary[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
  // A path too long for the buffer is reported as a length above MAX_PATH with no usable text; the
  // place then stays empty and is skipped.
  if (length != 0 && length <= MAX_PATH) places[1].assign(temporary, length);
  // Reported when both places are empty and no creation was even tried.
  DWORD error = ERROR_PATH_NOT_FOUND;
  for (std::wstring place : places) {
    if (place.empty()) continue;
    if (place.back() != L'\\' && place.back() != L'/') place += L'\\';
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::wstring name = place + L"zelk-scratch-" + std::to_wstring(CurrentProcessId()) + L"-" +
                                std::to_wstring(g_tempCounter.fetch_add(1)) + L".tmp";
      // Share mode 0 keeps every other open out, and delete-on-close removes the file even if the
      // process ends abruptly.
      const HANDLE handle =
          CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        m_handle = handle;
        return true;
      }
      error = GetLastError();
      // A taken name moves on to the next number, any other error to the next place.
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
  }
  return KitFail(KitErrorCode::WriteFailed, "cannot create a scratch file: " + ErrorText(error));
}

// Needs a successful Open. m_size is the write position and grows only after a full write, so a
// failed append is overwritten by the next one.
bool CScratchFile::Append(const void* data, size_t size) {
  DWORD error = 0;
  if (!WriteAtHandle(m_handle, m_size, data, size, error))
    return KitFail(KitErrorCode::WriteFailed, WriteFailureText(error));
  m_size += size;
  return true;
}

bool CScratchFile::ReadAt(uint64_t position, void* data, size_t size) const {
  size_t got = 0;
  DWORD error = 0;
  // Reading past what was appended is an error here, not a short result.
  if (!ReadAtHandle(m_handle, position, data, size, got, error) || got != size)
    return KitFail(KitErrorCode::ReadFailed, "cannot read back a scratch file");
  return true;
}
