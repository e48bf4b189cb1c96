// Replaceable link and rename steps of CReplacingFile::Commit, so that tests
// can make one of them fail (a file system without hard links, a rename
// refused half-way) and check that no file is lost.
#pragma once

struct FileOpHooks {
  int (*link)(const char* from, const char* to) = nullptr;    // null: linkat, no follow
  int (*rename)(const char* from, const char* to) = nullptr;  // null: rename
};

// Installs `hooks` (null members: the system call) and returns the previous
// ones. Not thread-safe; for tests only.
FileOpHooks SetFileOpHooks(const FileOpHooks& hooks);
