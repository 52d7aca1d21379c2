// Byte-granular file access. Positions count single bytes from 0; every failure
// is raised as an IoError. Files are RAII objects, so a throw anywhere in a run
// closes what the run holds.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::engine {

// True when a file (not a directory) exists at path; never fails.
bool fileExists(const std::string& path);

// What a path names, following links, as far as can be told without opening it.
enum class FileKind {
  Missing,  // nothing there (or an empty path)
  Regular,  // a file of bytes
  Directory,
  NullDevice,    // /dev/null or /dev/full: a sink that never blocks
  Special,       // a FIFO, socket or other device
  Inaccessible,  // a folder on the way cannot be searched: only opening it can tell
};
FileKind probeFile(const std::string& path);

// The absolute path that opening path would reach: every symbolic link on the way is
// followed, a dangling one included, and "." and ".." are applied to what the links lead to.
std::string resolvePath(const std::string& path);

// True when both paths would open one file: the same device and inode once both exist; when
// neither does, the same name in the same folder, the folder known by device and inode, so
// that a folder reached by two paths (a bind mount, a link) is one folder; otherwise the same
// resolved path. Every spelling (links, dangling links, "./", "..", hard links, mounts) of one
// file counts as the same.
bool sameFile(const std::string& a, const std::string& b);

// What a path would open, found once so that one path can be compared with several.
struct FileIdentity {
  bool named = false;   // the path is not empty
  bool exists = false;  // dev and ino are set
  dev_t dev = 0;
  ino_t ino = 0;
  std::string resolved;  // resolvePath of the path, when it does not exist
  // When it does not exist: the folder it would be made in, when that exists, and its name
  // there.
  bool folderExists = false;
  dev_t folderDev = 0;
  ino_t folderIno = 0;
  std::string name;
};
FileIdentity identify(const std::string& path);
// sameFile on identities.
bool sameFile(const FileIdentity& a, const FileIdentity& b);

// What tells one version of a file from another without reading it, as archivers check a file
// they have just read: where it is (device and inode), its size, when it was last written and
// when its inode last changed. The modification time alone can be set back after a write
// (touch -d, an archiver restoring it); the change time cannot be set by a user at all.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

class ByteFile {
 public:
  // Opens an existing regular file for reading only, at position 0. A FIFO, socket or
  // device is refused rather than waited on.
  static ByteFile openForReading(const std::string& path);
  // Creates the file, or cuts an existing one to 0 bytes; writing only, at position 0.
  // Only a regular file, /dev/null or /dev/full is accepted; nothing blocks. check, when
  // given, sees what the path opened before anything of it is cut, and may throw to leave it
  // as it was.
  static ByteFile createForWriting(const std::string& path,
                                   const std::function<void(const struct stat&)>& check = {});
  // Takes over a descriptor open for writing at position 0; failures name displayPath.
  static ByteFile adoptForWriting(int fd, const std::string& displayPath);

  ByteFile(ByteFile&& other) noexcept;
  ByteFile& operator=(ByteFile&& other) noexcept;
  ByteFile(const ByteFile&) = delete;
  ByteFile& operator=(const ByteFile&) = delete;
  // Closes without raising: buffered bytes are written on a best-effort basis so
  // that a file abandoned by a failure holds what was written before it.
  ~ByteFile();

  std::uint8_t readByte() {
    if (position_ >= bufStart_ && position_ < bufStart_ + bufLength_) {
      return readBuf_[static_cast<std::size_t>(position_++ - bufStart_)];
    }
    return readByteSlow();
  }
  void seek(std::int64_t position);
  bool atEnd() const;
  std::int64_t size() const;
  std::int64_t position() const { return position_; }
  void readBlock(void* buffer, std::int64_t n);  // fewer than n left: code 100
  void writeBlock(const void* buffer, std::int64_t n);
  // Writes n bytes of source, from offset on, at the position: the same bytes as a read
  // and a write block, but copied by the system without passing through this process.
  // source's position is left alone. Fewer than n bytes in source: code 100.
  void copyFrom(ByteFile& source, std::int64_t offset, std::int64_t n);
  // Reads up to n bytes at offset into buffer with one system call (retried when
  // interrupted), not moving the position; returns the bytes read, 0 at the end.
  std::int64_t readAt(void* buffer, std::int64_t n, std::int64_t offset);
  // Reads exactly n bytes at offset into buffer, straight from the system (not through the
  // read window), not moving the position; fewer than n left: code 100.
  void readExactlyAt(void* buffer, std::int64_t n, std::int64_t offset);
  const std::string& path() const { return path_; }
  // The open file's stamp as the system has it now.
  FileStamp stamp() const;
  // Hands every buffered byte to the system; a write failure is raised here.
  void flush() { flushWrites(); }
  // Flushes and releases the file; a failure of the delayed writes is raised here.
  void close();
  bool isOpen() const { return fd_ >= 0; }

 private:
  ByteFile() = default;
  std::uint8_t readByteSlow();
  void flushWrites();
  void writeOut(const std::uint8_t* bytes, std::size_t n);
  void release() noexcept;
  // Makes bytes [position, position + n) of the file available in the read buffer.
  const std::uint8_t* buffered(std::int64_t position, std::int64_t n);

  [[noreturn]] void fail(int code) const;
  [[noreturn]] void failErrno(int err) const;

  int fd_ = -1;
  std::string path_;  // named in failures
  bool writing_ = false;
  std::int64_t position_ = 0;
  // Reading: a window of the file is held in memory, so a seek and a one-byte read inside
  // it cost no system call; the window is read in large blocks.
  std::unique_ptr<std::uint8_t[]> readBuf_;
  std::int64_t bufCapacity_ = 0;
  std::int64_t bufStart_ = 0;   // file offset of readBuf_[0]
  std::int64_t bufLength_ = 0;  // bytes of the file held
  std::int64_t size_ = 0;
  // Writing: bytes wait here and go out in large blocks.
  std::vector<std::uint8_t> pending_;
  std::int64_t written_ = 0;  // bytes already handed to the system
};

}  // namespace tolvane::engine
