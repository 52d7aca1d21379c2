#include "engine/io/target_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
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

// ".NAME.XXXXXX" beside the target, NAME cut short where the whole would be longer than the
// folder's file system takes, so that every name it takes for a target has a twin.
std::string temporaryPattern(const std::string& folder, const std::string& name) {
  long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  const std::size_t room = static_cast<std::size_t>(nameMax) - 8;  // "." + "." + "XXXXXX"
  return folder + "/." + name.substr(0, room) + ".XXXXXX";
}

// An unused name from temporaryPattern's, not yet created.
std::string freshTemporaryName(const std::string& folder, const std::string& name, int attempt) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mt19937_64 random{std::random_device{}()};
  std::string path = temporaryPattern(folder, name);
  for (std::size_t i = path.size() - 6; i < path.size(); ++i)
    path[i] = kLetters[(random() + static_cast<unsigned>(attempt)) % (sizeof kLetters - 1)];
  return path;
}

std::string procPathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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

// The file systems that cannot make a file without a name say so with these; any other
// failure (no such folder, no right to write there) is the target's own.
bool unnamedRefused(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

}  // namespace

void installTemporaryFileCleanup() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    struct sigaction before {};
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndDie;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
}

bool nameTooLong(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) != 0 && errno == ENAMETOOLONG;
}

TargetFile TargetFile::create(const std::string& path, bool replaceAllowed) {
  const FileKind kind = probeFile(path);
  if (kind != FileKind::Regular && kind != FileKind::Missing)
    return TargetFile(ByteFile::createForWriting(path), -1, {}, {}, path, replaceAllowed);
  if (path.empty()) throw makeIoError(kFileNotFound, path);

  // Beside the file the path leads to, links followed: the name is given on one file system,
  // and a target that is a link is still written where the link points.
  const std::string finalPath = resolvePath(path);
  const std::string folder = folderOf(finalPath);
  struct stat existing {};
  const mode_t mode =
      ::stat(finalPath.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : newFileMode();

  FileSystem& fs = fileSystem();
  const int fd = fs.openAt(AT_FDCWD, folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0) {
    // Named through /proc, so without /proc the file could never be named: then the
    // temporary name it is.
    const int anchor = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (anchor >= 0 && ::access(procPathOf(anchor).c_str(), F_OK) == 0) {
      ByteFile file = ByteFile::adoptForWriting(fd, path);
      ::fchmod(fd, mode);
      return TargetFile(std::move(file), anchor, {}, finalPath, path, replaceAllowed);
    }
    if (anchor >= 0) ::close(anchor);
    fs.close(fd);
  } else if (!unnamedRefused(errno)) {
    throw makeIoError(codeFromErrno(errno), path);
  }

  std::string temporary = temporaryPattern(folder, nameOf(finalPath));
  const int named = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (named < 0) throw makeIoError(codeFromErrno(errno), path);
  registerCleanup(temporary);
  ByteFile file = ByteFile::adoptForWriting(named, path);
  ::fchmod(named, mode);
  return TargetFile(std::move(file), -1, std::move(temporary), finalPath, path, replaceAllowed);
}

TargetFile::TargetFile(ByteFile file, int anchor, std::string temporary, std::string finalPath,
                       std::string displayPath, bool replaceAllowed)
    : file_(std::move(file)),
      anchor_(anchor),
      temporary_(std::move(temporary)),
      finalPath_(std::move(finalPath)),
      displayPath_(std::move(displayPath)),
      replaceAllowed_(replaceAllowed) {}

TargetFile::TargetFile(TargetFile&& other) noexcept
    : file_(std::move(other.file_)),
      anchor_(std::exchange(other.anchor_, -1)),
      temporary_(std::exchange(other.temporary_, {})),
      finalPath_(std::move(other.finalPath_)),
      displayPath_(std::move(other.displayPath_)),
      replaceAllowed_(other.replaceAllowed_) {}

TargetFile::~TargetFile() { discard(); }

void TargetFile::discard() noexcept {
  if (anchor_ < 0 && temporary_.empty()) return;
  try {
    file_ = ByteFile::adoptForWriting(-1, {});
  } catch (...) {
  }
  // An unnamed file is gone once its last descriptor is.
  if (anchor_ >= 0) ::close(std::exchange(anchor_, -1));
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    unregisterCleanup(temporary_);
    temporary_.clear();
  }
}

bool TargetFile::linkNoReplace() {
  if (fileSystem().linkAt(AT_FDCWD, procPathOf(anchor_).c_str(), AT_FDCWD, finalPath_.c_str(),
                          AT_SYMLINK_FOLLOW) == 0)
    return true;
  if (errno == EEXIST) return false;
  throw makeIoError(codeFromErrno(errno), displayPath_);
}

void TargetFile::replace() {
  FileSystem& fs = fileSystem();
  if (anchor_ >= 0) {
    // No call replaces a file by one without a name: it gets a temporary name first, for
    // the moment until the rename, and an interrupt then removes it.
    const std::string folder = folderOf(finalPath_);
    const std::string name = nameOf(finalPath_);
    for (int attempt = 0; temporary_.empty(); ++attempt) {
      std::string candidate = freshTemporaryName(folder, name, attempt);
      registerCleanup(candidate);
      if (fs.linkAt(AT_FDCWD, procPathOf(anchor_).c_str(), AT_FDCWD, candidate.c_str(),
                    AT_SYMLINK_FOLLOW) == 0) {
        temporary_ = std::move(candidate);
        break;
      }
      const int err = errno;
      unregisterCleanup(candidate);
      if (err != EEXIST || attempt == 100) throw makeIoError(codeFromErrno(err), displayPath_);
    }
  }
  if (fs.renameAt(AT_FDCWD, temporary_.c_str(), AT_FDCWD, finalPath_.c_str(), 0) != 0)
    throw makeIoError(codeFromErrno(errno), displayPath_);
  unregisterCleanup(temporary_);
  temporary_.clear();
}

bool TargetFile::commit(const std::function<bool()>& mayReplace) {
  file_.close();
  if (anchor_ < 0 && temporary_.empty()) return true;
  bool placed = false;
  if (!replaceAllowed_) {
    placed = anchor_ >= 0 ? linkNoReplace() : renameNoReplace(temporary_, finalPath_, displayPath_);
  }
  if (!placed) {
    if (!replaceAllowed_ && !mayReplace()) {
      discard();
      return false;
    }
    try {
      replace();
    } catch (...) {
      discard();
      throw;
    }
  }
  if (!temporary_.empty()) {
    unregisterCleanup(temporary_);
    temporary_.clear();
  }
  discard();  // what is left: the anchor, now that the file has its name
  return true;
}

}  // namespace tolvane::engine
