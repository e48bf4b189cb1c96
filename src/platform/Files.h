// What the operating system does for us with files: reading by ranges,
// writing an output through a unique temporary that replaces the target
// only when complete, scratch files, a file's identity and times, and
// folder listings. File names are UTF-8 everywhere (converted to the
// system's wide names on Windows).
//
// Every failure records its reason with KitFail and returns false.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// What tells that a file changed while it was read: the file the name
// stands for (device and file number), its size and its modification time.
struct FileStamp {
  uint64_t device = 0;
  uint64_t number = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;  // nanoseconds since 1970
  bool operator==(const FileStamp&) const = default;
};

enum class FileKind { Missing, Regular, Folder, Link, Other };

// What a name names, following symbolic links (`followLinks`) or not.
// Missing when the name cannot be looked up.
struct FileStatus {
  FileKind kind = FileKind::Missing;
  FileStamp stamp;
};
FileStatus QueryFile(const std::string& path, bool followLinks = true);

// The absolute name of an existing file or folder with every link and "."
// and ".." resolved; empty when it cannot be resolved.
std::string CanonicalPath(const std::string& path);

// True when a write of this thread failed because its disk was full since
// the last ClearDiskFull(): the caller that tells the user can add how much
// room its work needs, which this layer does not know.
bool DiskFullSeen();
void ClearDiskFull();

// The system's text for the last failed call of this thread, starting with
// a small letter ("no space left on device").
std::string LastSystemErrorText();
// The text for errno value `error`.
std::string ErrnoText(int error);

// Calls `visit` with the name of each entry of `folder` but "." and "..",
// in the order the system returns them. False when the folder cannot be
// read.
bool ListFolder(const std::string& folder, const std::function<void(const std::string& name)>& visit);

// Removes a name; a symbolic link is removed as a link. False when it could
// not be removed (nothing recorded).
bool RemoveName(const std::string& path);

// The folder part of `path` ("." when it has none) and its last component.
void SplitPath(const std::string& path, std::string& folder, std::string& base);

// Creates the folder `path` and whichever of its parents are missing; a
// folder that exists already is no failure, an empty name is the current
// folder. On failure records the reason with KitErrorCode::WriteFailed
// ("mkdir maps/out: permission denied"); the parents made until then stay.
bool MakeFolders(const std::string& path);

// The functions and classes below that read record their failures as
// "<what>: <reason>" (the reason alone when `what` is null), with
// KitErrorCode::ReadFailed.

// Stamps the file `path` names (links followed). False, with the reason,
// when it cannot be looked up or is not a regular file: a FIFO, device,
// folder or socket.
bool StampFile(const std::string& path, const char* what, FileStamp& stamp);

// True when the name `path` still stands for the file `stamp` describes,
// with its size and modification time unchanged. False, with the reason
// ("the file changed while it was being read", or "the file was removed or
// replaced while it was being read"), otherwise.
bool CheckFileUnchanged(const std::string& path, const FileStamp& stamp, const char* what);

// A regular file opened for reading. Anything else (a folder, a FIFO, a
// device) is refused from its attributes before it is opened, so that no
// open can block and no device is touched.
class CReadableFile {
 public:
  CReadableFile() = default;
  ~CReadableFile();
  CReadableFile(const CReadableFile&) = delete;
  CReadableFile& operator=(const CReadableFile&) = delete;

  // `what` starts the reasons recorded ("PNG", "chart"); may be null.
  bool Open(const std::string& path, const char* what = nullptr);
  void Close();
  bool IsOpen() const { return m_handle != kNoHandle; }

  // The size and identity when opened.
  const FileStamp& Stamp() const { return m_stamp; }
  uint64_t Size() const { return m_stamp.size; }

  // Reads up to `length` bytes at `offset` into `out`; `got` is what was
  // read (fewer at the end of the file). False on a read error.
  bool ReadAt(uint64_t offset, void* out, size_t length, size_t& got);

  // True while the open file still has the size, identity and time it had
  // when opened, and its name still names it (CheckFileUnchanged).
  bool Unchanged() const;

  // Hands the file over to C stdio (the object then holds nothing): for
  // libraries that read a FILE*. Null (file closed) on failure.
  std::FILE* ReleaseToStdio();

 private:
#ifdef _WIN32
  using Handle = void*;
  static constexpr Handle kNoHandle = nullptr;
#else
  using Handle = int;
  static constexpr Handle kNoHandle = -1;
#endif
  bool Failure(const std::string& text) const;

  Handle m_handle = kNoHandle;
  std::string m_path;
  const char* m_what = nullptr;
  FileStamp m_stamp;
};

class CScratchFile;

// One output being written under a temporary name in its folder,
// `<name>.tmp.<process>.<n>` (with ShortTempBase in place of <name> when
// that would pass the folder's file-name limit), created exclusively (two
// writers never share one) and locked while in use. Only the complete, flushed file takes the
// output name; on POSIX the folder is flushed after the rename too, so that
// a power cut leaves the old file or the new one. A writer that was killed
// leaves its temporary file behind under that recognisable name; the next
// writer of the same output removes such leftovers when no running writer
// holds them. Symbolic links are never followed: a leftover that is a link
// is removed as a link, the output and backup names are replaced as names.
//
// Every failure records its reason (KitErrorCode::WriteFailed) and returns
// false; the temporary file is removed on every path that does not commit.
class CReplacingFile {
 public:
  explicit CReplacingFile(std::string path);
  ~CReplacingFile();
  CReplacingFile(const CReplacingFile&) = delete;
  CReplacingFile& operator=(const CReplacingFile&) = delete;

  // Removes leftovers of earlier writers of this output, then creates the
  // temporary file. Fails when the output name is longer than the folder's
  // file-name limit (or the limit is too small even for a shortened
  // temporary name), when the output name is a folder, or when the file
  // cannot be created.
  bool Create();

  // Writes `size` bytes at `position` / after the last write.
  bool WriteAt(uint64_t position, const uint8_t* data, size_t size);
  bool Append(const uint8_t* data, size_t size);
  // Reads back `size` bytes at `position` of what was written.
  bool ReadAt(uint64_t position, uint8_t* data, size_t size);
  // Writes `size` bytes of `from`, from `fromPosition` on, at `position`
  // (within the system where it can), and has the system start writing
  // them to the disk, so that Commit finds less to wait for.
  bool CopyFrom(const CScratchFile& from, uint64_t fromPosition, uint64_t position, uint64_t size);

  // Flushes and closes the temporary file and renames it to the output
  // name. With `keepBackup` an existing output first becomes `<name>.bak`
  // (an earlier backup is removed; a backup name that is a folder is a
  // failure, and the output stays as it was). On failure the output is as
  // it was.
  bool Commit(bool keepBackup);

  // Closes and removes the temporary file (nothing else is touched).
  void Discard();

  const std::string& GetPath() const { return m_path; }
  const std::string& GetTempPath() const { return m_tempPath; }

 private:
  bool Fail(const std::string& text);
  bool Committed();
  // CopyFrom through a buffer.
  bool CopyThroughMemory(const CScratchFile& from, uint64_t fromPosition, uint64_t position, uint64_t size);

  std::string m_path;
  std::string m_tempPath;
#ifdef _WIN32
  void* m_handle = nullptr;
#else
  int m_handle = -1;
#endif
  uint64_t m_appendPosition = 0;
};

// The temporary-file prefix of `path`'s writers ("<name>.tmp."), for tests
// and tools that look for leftovers. For a name that leaves no room for the
// temporary's tail, the prefix is ShortTempBase(<name>, limit) + ".tmp.".
std::string TempNamePrefix(const std::string& path);

// The most a writer adds to an output's name for its temporary file:
// ".tmp.", the process number, "." and the writer's number (up to ten
// digits each).
inline constexpr size_t kTempNameTail = 5 + 10 + 1 + 10;

// What the temporary files of the output named `base` start with in place
// of `base` when `base` and kTempNameTail would pass the folder's
// file-name limit `limit`: the start of `base` (cut between two UTF-8
// characters, short enough that the temporary name fits `limit` whether
// counted in bytes or in UTF-16 units), "~" and sixteen hexadecimal digits
// of a hash of all of `base`. The same for every writer of that output, so
// that the next one recognises and removes the leftovers of a killed one.
inline std::string ShortTempBase(const std::string& base, size_t limit) {
  constexpr size_t kHashChars = 1 + 16;
  uint64_t hash = 14695981039346656037ull;  // 64-bit FNV-1a
  for (const char c : base) hash = (hash ^ uint64_t(static_cast<unsigned char>(c))) * 1099511628211ull;
  size_t keep = limit > kTempNameTail + kHashChars ? limit - kTempNameTail - kHashChars : 0;
  if (keep >= base.size()) keep = base.size();
  while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  static const char kDigits[] = "0123456789abcdef";
  std::string shortBase = base.substr(0, keep) + "~";
  for (int shift = 60; shift >= 0; shift -= 4) shortBase += kDigits[(hash >> shift) & 0xF];
  return shortBase;
}

// The replaceable link and rename steps of CReplacingFile::Commit on POSIX,
// so that tests can make one of them fail (a file system without hard
// links, a rename refused half-way) and check that no file is lost; and a
// call after every file opened for reading (CReadableFile), so that they
// can count how often a source is read.
struct FileOpHooks {
  int (*link)(const char* from, const char* to) = nullptr;    // null: linkat, no follow
  int (*rename)(const char* from, const char* to) = nullptr;  // null: rename
  void (*opened)(const char* path) = nullptr;                  // null: nothing
};
// Installs `hooks` (null members: the system call) and returns the previous
// ones. Not thread-safe; for tests only.
FileOpHooks SetFileOpHooks(const FileOpHooks& hooks);

// A file without a name for data that only this process reads back: in
// `folder`, or the system's temporary folder when that is not possible.
// Removed by the system when closed, even when the process is killed (on
// POSIX where O_TMPFILE is available, on Windows always; elsewhere the name
// is removed at once).
class CScratchFile {
 public:
  CScratchFile() = default;
  ~CScratchFile();
  CScratchFile(const CScratchFile&) = delete;
  CScratchFile& operator=(const CScratchFile&) = delete;

  bool Open(const std::string& folder);
  bool IsOpen() const;
  bool Append(const void* data, size_t size);
  bool ReadAt(uint64_t position, void* data, size_t size) const;
  uint64_t Size() const { return m_size; }

 private:
  friend class CReplacingFile;  // copies from it within the system
#ifdef _WIN32
  void* m_handle = nullptr;
#else
  int m_handle = -1;
#endif
  uint64_t m_size = 0;
};
