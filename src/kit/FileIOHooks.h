// Replaceable link and rename steps of CReplacingFile::Commit, so that tests
// can make one of them fail (a file system without hard links, a rename
// refused half-way) and check that no file is lost; and a call after every
// file opened for reading (OpenRegularFile), so that they can count how
// often a source is read.
#pragma once

struct FileOpHooks {
  int (*link)(const char* from, const char* to) = nullptr;    // null: linkat, no follow
  int (*rename)(const char* from, const char* to) = nullptr;  // null: rename
  void (*opened)(const char* path) = nullptr;                  // null: nothing
};

// Installs `hooks` (null members: the system call) and returns the previous
// ones. Not thread-safe; for tests only.
FileOpHooks SetFileOpHooks(const FileOpHooks& hooks);
