// The system calls through which the byte-file layer, and the front ends' own files (a
// report, a damage map, a batch's folders), reach the disk. Every read, write,
// copy, open and placement of a file, and every folder made or removed, goes through
// fileSystem(), so that a test can put a
// file system of its own in front of the real one (failing the Nth write with EIO, say) and
// see what the whole run makes of a failure that a real disk gives only rarely. Each call
// has the system call's contract: -1 and errno on failure.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tolvane::engine {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int openAt(int dirFd, const char* path, int flags, mode_t mode);
  virtual ssize_t readAt(int fd, void* buffer, std::size_t n, off_t offset);
  virtual ssize_t writeAt(int fd, const void* buffer, std::size_t n, off_t offset);
  // Writes where the file is: a device or a pipe, which has no offsets to write at.
  virtual ssize_t write(int fd, const void* buffer, std::size_t n);
  virtual ssize_t copyRange(int in, loff_t* inOffset, int out, loff_t* outOffset, std::size_t n);
  // Gives a name to a file: linkat, which never replaces what is there.
  virtual int linkAt(int fromDir, const char* from, int toDir, const char* to, int flags);
  // renameat2 with flags 0 (replacing) or RENAME_NOREPLACE.
  virtual int renameAt(int fromDir, const char* from, int toDir, const char* to,
                       unsigned int flags);
  virtual int close(int fd);
  // mkdirat and unlinkat: the folders a front end makes for its outputs and its own work,
  // and the files and folders it clears away.
  virtual int makeFolderAt(int dirFd, const char* path, mode_t mode);
  virtual int removeAt(int dirFd, const char* path, int flags);
};

// The file system every file of the engine goes through: the system's own unless a test has
// put another in front of it.
FileSystem& fileSystem();

// Whether fileSystem() is the system's own: only then may calls come from more than one
// thread, for a test's file system counts and fails calls in the order they come.
bool usingSystemFileSystem();

// Puts fs in front of the system's file system for as long as it lives.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

}  // namespace tolvane::engine
