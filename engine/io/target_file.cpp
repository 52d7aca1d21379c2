#include "engine/io/target_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "engine/io/file_system.h"
#include "engine/io/io_error.h"

namespace tolvane::engine {
namespace {

// Paths the signal handler removes. Fixed-size and lock-free, because a handler may only
// read memory and call async-signal-safe functions such as unlink.
constexpr std::size_t kCleanupSlots = 4;
constexpr std::size_t kCleanupPathMax = 4096;
struct CleanupSlot {
  std::atomic<bool> used{false};
  char path[kCleanupPathMax] = {};
};
std::array<CleanupSlot, kCleanupSlots> cleanupSlots;

int registerCleanup(const std::string& path) {
  if (path.size() >= kCleanupPathMax) return -1;
  for (std::size_t i = 0; i < kCleanupSlots; ++i) {
    CleanupSlot& slot = cleanupSlots[i];
    if (slot.used.load()) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.used.store(true);
    return static_cast<int>(i);
  }
  return -1;
}

void unregisterCleanup(const std::string& path) {
  for (CleanupSlot& slot : cleanupSlots) {
    if (slot.used.load() && path == slot.path) slot.used.store(false);
  }
}

extern "C" void removeTemporariesAndDie(int sig) {
  for (CleanupSlot& slot : cleanupSlots) {
    if (slot.used.load()) ::unlink(slot.path);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::string folderOf(const std::string& resolved) {
  const auto slash = resolved.find_last_of('/');
  return slash == 0 ? "/" : resolved.substr(0, slash);
}

std::string nameOf(const std::string& resolved) {
  return resolved.substr(resolved.find_last_of('/') + 1);
}

// The mode a newly created file would get: what the process's umask lets through of 0666.
mode_t newFileMode() {
  const mode_t mask = ::umask(0022);
  ::umask(mask);
  return 0666 & ~mask;
}

// Puts temporary at finalPath unless something is there; false when something was.
bool renameNoReplace(const std::string& temporary, const std::string& finalPath,
                     const std::string& displayPath) {
  FileSystem& fs = fileSystem();
  if (fs.renameAt(AT_FDCWD, temporary.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw makeIoError(codeFromErrno(errno), displayPath);
  // A file system without the flag: a hard link is just as unwilling to replace.
  if (fs.linkAt(AT_FDCWD, temporary.c_str(), AT_FDCWD, finalPath.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    throw makeIoError(codeFromErrno(errno), displayPath);
  }
  ::unlink(temporary.c_str());
  return true;
}

}  // namespace

void installTemporaryFileCleanup() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndDie;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
}

TargetFile TargetFile::create(const std::string& path, bool replaceAllowed) {
  const FileKind kind = probeFile(path);
  if (kind != FileKind::Regular && kind != FileKind::Missing)
    return TargetFile(ByteFile::createForWriting(path), {}, {}, path, replaceAllowed);
  if (path.empty()) throw makeIoError(kFileNotFound, path);

  // Beside the file the path leads to, links followed: rename stays on one file system,
  // and a target that is a link is still written where the link points.
  const std::string finalPath = resolvePath(path);
  std::string temporary = folderOf(finalPath) + "/." + nameOf(finalPath) + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw makeIoError(codeFromErrno(errno), path);
  ByteFile file = ByteFile::adoptForWriting(fd, path);
  struct stat existing {};
  const mode_t mode =
      ::stat(finalPath.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : newFileMode();
  ::fchmod(fd, mode);
  registerCleanup(temporary);
  return TargetFile(std::move(file), std::move(temporary), finalPath, path, replaceAllowed);
}

TargetFile::TargetFile(ByteFile file, std::string temporary, std::string finalPath,
                       std::string displayPath, bool replaceAllowed)
    : file_(std::move(file)),
      temporary_(std::move(temporary)),
      finalPath_(std::move(finalPath)),
      displayPath_(std::move(displayPath)),
      replaceAllowed_(replaceAllowed) {}

TargetFile::TargetFile(TargetFile&& other) noexcept
    : file_(std::move(other.file_)),
      temporary_(std::exchange(other.temporary_, {})),
      finalPath_(std::move(other.finalPath_)),
      displayPath_(std::move(other.displayPath_)),
      replaceAllowed_(other.replaceAllowed_) {}

TargetFile::~TargetFile() { discard(); }

void TargetFile::discard() noexcept {
  if (temporary_.empty()) return;
  try {
    file_ = ByteFile::adoptForWriting(-1, {});
  } catch (...) {
  }
  ::unlink(temporary_.c_str());
  unregisterCleanup(temporary_);
  temporary_.clear();
}

bool TargetFile::commit(const std::function<bool()>& mayReplace) {
  file_.close();
  if (temporary_.empty()) return true;
  bool placed = false;
  if (!replaceAllowed_) placed = renameNoReplace(temporary_, finalPath_, displayPath_);
  if (!placed) {
    if (!replaceAllowed_ && !mayReplace()) {
      discard();
      return false;
    }
    if (fileSystem().renameAt(AT_FDCWD, temporary_.c_str(), AT_FDCWD, finalPath_.c_str(), 0) != 0) {
      const int err = errno;
      discard();
      throw makeIoError(codeFromErrno(err), displayPath_);
    }
  }
  unregisterCleanup(temporary_);
  temporary_.clear();
  return true;
}

}  // namespace tolvane::engine
