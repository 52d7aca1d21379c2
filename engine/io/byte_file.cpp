#include "engine/io/byte_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "engine/io/file_system.h"
#include "engine/io/io_error.h"

namespace tolvane::engine {
namespace {

// Large enough that a repair makes a few hundred write calls per gigabyte.
constexpr std::size_t kWriteBufferSize = 1 << 20;
// Blocks at least this large are written without passing through the buffer.
constexpr std::int64_t kDirectWrite = 64 << 10;
// The read window: large enough that a scan makes a few hundred reads per gigabyte,
// small enough to stay in the processor's caches while it is looked at.
constexpr std::int64_t kReadWindow = 1 << 20;
constexpr std::int64_t kReadAlign = 4096;

[[noreturn]] void raiseErrno(int err, const std::string& path) {
  throw makeIoError(codeFromErrno(err), path);
}

const dev_t kNullDevice = makedev(1, 3);
const dev_t kFullDevice = makedev(1, 7);

FileKind kindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FileKind::Regular;
  if (S_ISDIR(st.st_mode)) return FileKind::Directory;
  if (S_ISCHR(st.st_mode) && (st.st_rdev == kNullDevice || st.st_rdev == kFullDevice))
    return FileKind::NullDevice;
  return FileKind::Special;
}

// Folds one path component onto an absolute, link-free prefix.
void appendComponent(std::string& resolved, std::string_view name) {
  if (name.empty() || name == ".") return;
  if (name == "..") {
    const auto slash = resolved.find_last_of('/');
    resolved.erase(slash == 0 ? 1 : slash);
    return;
  }
  if (resolved.back() != '/') resolved += '/';
  resolved.append(name);
}

// Puts the whole pages of a fresh buffer in place at once (a hint: an older system does it
// page by page as they are first touched): a fault for each of a megabyte's 256 pages costs
// more than the read that fills them.
void populate([[maybe_unused]] std::uint8_t* buffer, [[maybe_unused]] std::size_t n) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPage = 4096;
  const std::uintptr_t first =
      (reinterpret_cast<std::uintptr_t>(buffer) + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(buffer) + n) & ~(kPage - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#endif
}

}  // namespace

bool fileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

FileKind probeFile(const std::string& path) {
  if (path.empty()) return FileKind::Missing;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return kindOf(st);
  return errno == EACCES ? FileKind::Inaccessible : FileKind::Missing;
}

std::string resolvePath(const std::string& path) {
  // The components still to walk, last first, so that a link's target can be pushed in
  // front of what follows it.
  std::vector<std::string> todo;
  auto pushPath = [&todo](std::string_view p) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= p.size()) {
      const std::size_t end = std::min(p.find('/', start), p.size());
      if (end > start) parts.emplace_back(p.substr(start, end - start));
      start = end + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  std::string resolved = "/";
  if (path.empty() || path.front() != '/') {
    std::error_code ec;
    pushPath(std::filesystem::current_path(ec).string() + "/" + path);
  } else {
    pushPath(path);
  }
  int linksLeft = 40;  // as the system's own limit on links in one lookup
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    const std::string before = resolved;
    appendComponent(resolved, name);
    if (name == "." || name == ".." || linksLeft <= 0) continue;
    char target[4096];
    const ssize_t n = ::readlink(resolved.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    --linksLeft;
    const std::string_view link(target, static_cast<std::size_t>(n));
    resolved = link.front() == '/' ? "/" : before;
    pushPath(link);
  }
  return resolved;
}

FileIdentity identify(const std::string& path) {
  FileIdentity id;
  if (path.empty()) return id;
  id.named = true;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  // Kept for either way of comparing: a path that exists is compared with one that does not
  // by where both lead.
  id.resolved = resolvePath(path);
  if (!id.exists) {
    // Two names of a file yet to be made are one when they are one name in one folder; the
    // folder's path alone cannot tell, since a bind mount shows it at a second path that no
    // link explains.
    const std::size_t slash = id.resolved.rfind('/');
    const std::string folder = slash == 0 ? "/" : id.resolved.substr(0, slash);
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      id.folderExists = true;
      id.folderDev = st.st_dev;
      id.folderIno = st.st_ino;
      id.name = id.resolved.substr(slash + 1);
    }
  }
  return id;
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  if (!a.named || !b.named) return false;
  if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
  if (a.folderExists && b.folderExists)
    return a.folderDev == b.folderDev && a.folderIno == b.folderIno && a.name == b.name;
  return a.resolved == b.resolved;
}

bool sameFile(const std::string& a, const std::string& b) {
  return sameFile(identify(a), identify(b));
}

ByteFile ByteFile::openForReading(const std::string& path) {
  if (path.empty()) throw makeIoError(kFileNotFound, path);
  ByteFile f;
  f.path_ = path;
  // Non-blocking, so that a FIFO without a writer is refused below rather than waited on.
  f.fd_ = fileSystem().openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (f.fd_ < 0) raiseErrno(errno, path);
  struct stat st {};
  if (::fstat(f.fd_, &st) != 0) f.failErrno(errno);
  if (S_ISDIR(st.st_mode)) f.fail(kFileAccessDenied);
  if (!S_ISREG(st.st_mode)) f.fail(kNotRegularFile);
  f.size_ = st.st_size;
  return f;
}

ByteFile ByteFile::createForWriting(const std::string& path,
                                    const std::function<void(const struct stat&)>& check) {
  if (path.empty()) throw makeIoError(kFileNotFound, path);
  // No O_TRUNC: what the path names must be known before anything of it is cut.
  const int fd = fileSystem().openAt(AT_FDCWD, path.c_str(),
                                     O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) raiseErrno(errno, path);
  ByteFile f = adoptForWriting(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) f.failErrno(errno);
  if (check) check(st);
  switch (kindOf(st)) {
    case FileKind::Regular:
      if (::ftruncate(fd, 0) != 0) f.failErrno(errno);
      break;
    case FileKind::NullDevice:
      break;
    default:
      f.fail(kNotRegularFile);
  }
  return f;
}

ByteFile ByteFile::adoptForWriting(int fd, const std::string& displayPath) {
  ByteFile f;
  f.fd_ = fd;
  f.path_ = displayPath;
  f.writing_ = true;
  return f;
}

std::int64_t ByteFile::readAt(void* buffer, std::int64_t n, std::int64_t offset) {
  if (writing_) fail(kFileAccessDenied);
  for (;;) {
    const ssize_t r =
        fileSystem().readAt(fd_, buffer, static_cast<std::size_t>(n), static_cast<off_t>(offset));
    if (r >= 0) return r;
    if (errno != EINTR) failErrno(errno);
  }
}

void ByteFile::readExactlyAt(void* buffer, std::int64_t n, std::int64_t offset) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::int64_t got = 0;
  while (got < n) {
    const std::int64_t r = readAt(bytes + got, n - got, offset + got);
    if (r == 0) fail(kReadBeyondEnd);  // the file has become shorter since it was opened
    got += r;
  }
}

FileStamp ByteFile::stamp() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) failErrno(errno);
  return FileStamp{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

void ByteFile::fail(int code) const { throw makeIoError(code, path_); }
void ByteFile::failErrno(int err) const { raiseErrno(err, path_); }

ByteFile::ByteFile(ByteFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      writing_(other.writing_),
      position_(other.position_),
      readBuf_(std::move(other.readBuf_)),
      bufCapacity_(std::exchange(other.bufCapacity_, 0)),
      bufStart_(other.bufStart_),
      bufLength_(std::exchange(other.bufLength_, 0)),
      size_(other.size_),
      pending_(std::move(other.pending_)),
      written_(other.written_) {}

ByteFile& ByteFile::operator=(ByteFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    writing_ = other.writing_;
    position_ = other.position_;
    readBuf_ = std::move(other.readBuf_);
    bufCapacity_ = std::exchange(other.bufCapacity_, 0);
    bufStart_ = other.bufStart_;
    bufLength_ = std::exchange(other.bufLength_, 0);
    size_ = other.size_;
    pending_ = std::move(other.pending_);
    written_ = other.written_;
  }
  return *this;
}

ByteFile::~ByteFile() { release(); }

void ByteFile::release() noexcept {
  if (writing_ && fd_ >= 0) {
    try {
      flushWrites();
    } catch (...) {
      // A failure is already on its way to the user; keep what could be written.
    }
  }
  bufLength_ = 0;
  if (fd_ >= 0) fileSystem().close(fd_);
  fd_ = -1;
  pending_.clear();
}

void ByteFile::close() {
  if (fd_ < 0) return;
  if (writing_) {
    try {
      flushWrites();
    } catch (...) {
      release();
      throw;
    }
    // Some file systems report a failed delayed write only when the file is closed.
    const int fd = std::exchange(fd_, -1);
    if (fileSystem().close(fd) != 0 && errno != EINTR) failErrno(errno);
    return;
  }
  release();
}

const std::uint8_t* ByteFile::buffered(std::int64_t position, std::int64_t n) {
  if (position >= bufStart_ && position + n <= bufStart_ + bufLength_)
    return readBuf_.get() + (position - bufStart_);
  // Start a little before the position on a block boundary, so that the short backward
  // seeks of the phases stay inside the window.
  std::int64_t start = position / kReadAlign * kReadAlign;
  // Never more than the file holds: a small file gets a small window.
  const std::int64_t want = std::min(std::max(kReadWindow, n + (position - start)),
                                     std::max<std::int64_t>(size_ - start, 0));
  if (bufCapacity_ < want) {
    readBuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(want));
    bufCapacity_ = want;
    populate(readBuf_.get(), static_cast<std::size_t>(want));
  }
  bufStart_ = start;
  bufLength_ = 0;
  while (bufLength_ < want) {
    const ssize_t r = fileSystem().readAt(fd_, readBuf_.get() + bufLength_,
                                          static_cast<std::size_t>(want - bufLength_),
                                          static_cast<off_t>(start + bufLength_));
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      bufLength_ = 0;
      failErrno(err);
    }
    if (r == 0) break;  // the file has become shorter since it was opened
    bufLength_ += r;
  }
  if (position + n > bufStart_ + bufLength_) fail(kReadBeyondEnd);
  return readBuf_.get() + (position - bufStart_);
}

std::uint8_t ByteFile::readByteSlow() {
  if (writing_) fail(kFileAccessDenied);
  if (position_ < 0 || position_ >= size_) fail(kReadBeyondEnd);
  const std::uint8_t b = *buffered(position_, 1);
  ++position_;
  return b;
}

void ByteFile::seek(std::int64_t position) {
  if (position < 0) fail(kNegativeSeek);
  if (writing_ && position != position_) {
    flushWrites();
    written_ = position;
  }
  position_ = position;
}

bool ByteFile::atEnd() const { return position_ >= size(); }

std::int64_t ByteFile::size() const {
  if (!writing_) return size_;
  return std::max<std::int64_t>(written_ + static_cast<std::int64_t>(pending_.size()), size_);
}

void ByteFile::readBlock(void* buffer, std::int64_t n) {
  if (n <= 0) return;
  if (writing_) fail(kFileAccessDenied);
  if (position_ > size_ || size_ - position_ < n) fail(kReadBeyondEnd);
  std::memcpy(buffer, buffered(position_, n), static_cast<std::size_t>(n));
  position_ += n;
}

void ByteFile::writeBlock(const void* buffer, std::int64_t n) {
  if (n <= 0) return;
  if (!writing_) fail(kFileAccessDenied);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  if (n >= kDirectWrite) {
    // Large blocks go to the system straight from the caller's memory, without a copy.
    flushWrites();
    writeOut(bytes, static_cast<std::size_t>(n));
    position_ += n;
    return;
  }
  if (pending_.size() + static_cast<std::size_t>(n) > kWriteBufferSize) flushWrites();
  pending_.insert(pending_.end(), bytes, bytes + n);
  position_ += n;
}

void ByteFile::copyFrom(ByteFile& source, std::int64_t offset, std::int64_t n) {
  if (n <= 0) return;
  if (!writing_ || source.writing_) fail(kFileAccessDenied);
  if (offset < 0 || offset > source.size_ || source.size_ - offset < n) fail(kReadBeyondEnd);
  flushWrites();
  std::int64_t done = 0;
  while (done < n) {
    loff_t in = offset + done;
    loff_t out = written_;
    const ssize_t r =
        fileSystem().copyRange(source.fd_, &in, fd_, &out, static_cast<std::size_t>(n - done));
    if (r > 0) {
      done += r;
      written_ += r;
      position_ += r;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
        errno != EBADF) {
      failErrno(errno);
    }
    // The system cannot copy between these two files (or the source shrank): go
    // through memory instead, which raises the proper failure if there is one.
    while (done < n) {
      const std::int64_t chunk = std::min<std::int64_t>(n - done, kReadWindow);
      writeBlock(source.buffered(offset + done, chunk), chunk);
      done += chunk;
    }
  }
  size_ = std::max(size_, written_);
}

void ByteFile::flushWrites() {
  if (pending_.empty()) return;
  // On a failure the bytes stay pending: a later attempt (the best-effort one of release)
  // starts where the file ends.
  writeOut(pending_.data(), pending_.size());
  pending_.clear();
}

void ByteFile::writeOut(const std::uint8_t* bytes, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w =
        fileSystem().writeAt(fd_, bytes + done, n - done,
                             static_cast<off_t>(written_ + static_cast<std::int64_t>(done)));
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      const int err = w < 0 ? errno : ENOSPC;
      written_ += static_cast<std::int64_t>(done);
      if (bytes == pending_.data())
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
      failErrno(err);
    }
    done += static_cast<std::size_t>(w);
  }
  written_ += static_cast<std::int64_t>(done);
  size_ = std::max(size_, written_);
}

}  // namespace tolvane::engine
