/*
 * The base FileSystem hands each call straight to the POSIX call of the same purpose, so results
 * and errno are the system's own. A file-scope pointer names the FileSystem that fileSystem()
 * returns, starting at a static base instance. ScopedFileSystem points it at another for its
 * lifetime and then restores the one it replaced, so nested scopes must end in the reverse order
 * of their creation.
 */
#include "engine/io/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::engine {
namespace {

FileSystem systemFileSystem;
// Only ScopedFileSystem changes this; fileSystem() and usingSystemFileSystem() read it.
FileSystem* current = &systemFileSystem;

}  // namespace

int FileSystem::openAt(int dirFd, const char* path, int flags, mode_t mode) {
  return ::openat(dirFd, path, flags, mode);
}

ssize_t FileSystem::readAt(int fd, void* buffer, std::size_t n, off_t offset) {
  return ::pread(fd, buffer, n, offset);
}

ssize_t FileSystem::writeAt(int fd, const void* buffer, std::size_t n, off_t offset) {
  return ::pwrite(fd, buffer, n, offset);
}

ssize_t FileSystem::copyRange(int in, loff_t* inOffset, int out, loff_t* outOffset, std::size_t n) {
  // A null offset pointer makes the call use and advance that descriptor's own file position; the
  // flags argument is 0.
  return ::copy_file_range(in, inOffset, out, outOffset, n, 0);
}

int FileSystem::linkAt(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return ::linkat(fromDir, from, toDir, to, flags);
}

int FileSystem::renameAt(int fromDir, const char* from, int toDir, const char* to,
                         unsigned int flags) {
  return ::renameat2(fromDir, from, toDir, to, flags);
}

ssize_t FileSystem::write(int fd, const void* buffer, std::size_t n) {
  return ::write(fd, buffer, n);
}

int FileSystem::close(int fd) { return ::close(fd); }

int FileSystem::makeFolderAt(int dirFd, const char* path, mode_t mode) {
  return ::mkdirat(dirFd, path, mode);
}

int FileSystem::removeAt(int dirFd, const char* path, int flags) {
  return ::unlinkat(dirFd, path, flags);
}

FileSystem& fileSystem() { return *current; }

// Compares addresses, so a test's own instance of the base class still counts as not the system's.
bool usingSystemFileSystem() { return current == &systemFileSystem; }

// previous_ may itself be a test's file system from an enclosing scope.
ScopedFileSystem::ScopedFileSystem(FileSystem& fs) : previous_(current) { current = &fs; }
ScopedFileSystem::~ScopedFileSystem() { current = previous_; }

}  // namespace tolvane::engine
