// Small whole-file helpers shared by the codecs, readers and writers, and the
// one way every writer replaces a file.
//
// Replacing a file: the new content goes to a temporary file in the same
// folder, named `<name>.tmp.<pid>.<n>`, created exclusively (O_EXCL, so two
// writers never share one) and locked (flock) while it is in use. Only the
// complete, synced file is renamed to the output name. A writer that was
// killed leaves its temporary file behind under that recognisable name; the
// next writer of the same output removes such leftovers when no running
// writer holds their lock. Symbolic links are never followed: a leftover that
// is a link is removed as a link, the output name and the backup name are
// replaced as names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Largest file read into memory in one piece.
constexpr uint64_t kMaxWholeFileBytes = 4ull << 30;

// What tells that a file changed while it was read: the file the name
// stands for (device and inode), its size and its modification time.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The functions below record their failures as "<what>: <reason>" (the
// reason alone when `what` is null).

// Stamps the file `path` names (links followed). False, with the reason
// recorded (KitErrorCode::ReadFailed), when it cannot be
// stat'ed or is not a regular file: a FIFO, device, folder or socket.
bool StampFile(const std::string& path, const char* what, FileStamp& stamp);

// Opens `path` for reading when it names a regular file. Anything else is
// refused from its attributes before it is opened, so that no FIFO blocks
// the open and no device is touched; the open itself does not block and is
// checked again on the descriptor, in case the name changed meanwhile.
// Returns the descriptor (close-on-exec), or -1 with the reason recorded
// (KitErrorCode::ReadFailed). `stamp`, when given, receives
// the opened file's stamp.
int OpenRegularFile(const std::string& path, const char* what, FileStamp* stamp = nullptr);

// True when the name `path` still stands for the file `stamp` describes,
// with its size and modification time unchanged. False, with the reason
// recorded (KitErrorCode::ReadFailed: "the file changed while it was being
// read", or "... was removed or replaced ..."), otherwise.
bool CheckFileUnchanged(const std::string& path, const FileStamp& stamp, const char* what);

// Reads the whole file into `out`. False when it cannot be opened or read,
// is not a regular file, is larger than `maxBytes`, or changed while it was
// read. The buffer grows a few megabytes at a time as the data arrives,
// with an abort check (KitErrorCode::Aborted) before each piece.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out,
                   uint64_t maxBytes = kMaxWholeFileBytes);

// The C library's text for errno `error`, starting with a small letter
// ("file too large", "no space left on device").
std::string ErrnoText(int error);

// One output being written under a temporary name. Every failure records its
// reason with KitFail (KitErrorCode::WriteFailed) and returns false; the
// temporary file is removed on every path that does not commit it.
class CReplacingFile {
 public:
  explicit CReplacingFile(std::string path);
  ~CReplacingFile();
  CReplacingFile(const CReplacingFile&) = delete;
  CReplacingFile& operator=(const CReplacingFile&) = delete;

  // Removes leftovers of earlier writers of this output, then creates the
  // temporary file. Fails when the output name or the temporary name is
  // longer than the folder's file-name limit, when the output name is a
  // folder, or when the file cannot be created.
  bool Create();

  // Writes `size` bytes at `position` / after the last write.
  bool WriteAt(uint64_t position, const uint8_t* data, size_t size);
  bool Append(const uint8_t* data, size_t size);

  // Syncs and closes the temporary file and renames it to the output name.
  // With `keepBackup` an existing output first becomes `<name>.bak` (an
  // earlier backup is removed; a backup name that is a folder is a failure,
  // and the output stays as it was). On failure the output is as it was.
  bool Commit(bool keepBackup);

  // Closes and removes the temporary file (nothing else is touched).
  void Discard();

  const std::string& GetPath() const { return m_path; }
  const std::string& GetTempPath() const { return m_tempPath; }
  int GetDescriptor() const { return m_fd; }

 private:
  bool Fail(const std::string& text);
  bool Committed();

  std::string m_path;
  std::string m_tempPath;
  int m_fd = -1;
  uint64_t m_appendPosition = 0;
};

// The temporary-file prefix of `path`'s writers ("<name>.tmp."), for tests
// and tools that look for leftovers.
std::string TempNamePrefix(const std::string& path);

// Writes `data` to `path` through a CReplacingFile (no backup). On failure
// the target is untouched and the reason recorded.
bool WriteFileReplacing(const std::string& path, const uint8_t* data, size_t size);
