#include "engine/io/spill_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "engine/io/byte_file.h"
#include "engine/io/file_system.h"
#include "engine/io/io_error.h"

namespace tolvane::engine {

std::string spillFolderFor(const std::string& targetPath) {
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0')
    return tmpdir;
  const FileKind kind = probeFile(targetPath);
  if (targetPath.empty() || (kind != FileKind::Regular && kind != FileKind::Missing))
    return P_tmpdir;
  const std::string resolved = resolvePath(targetPath);
  const auto slash = resolved.find_last_of('/');
  const std::string folder = slash == 0 ? "/" : resolved.substr(0, slash);
  // A target folder that is missing or closed to us fails where the run writes the target,
  // with the message it has always had; the spill must not fail first and change that.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return P_tmpdir;
  return folder;
}

std::FILE* openSpillFile(const std::string& folder) {
  int fd = fileSystem().openAt(AT_FDCWD, folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without files that have no name: a named one, unnamed at once.
    std::string path = folder + "/.tolvane-spill.XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) throw makeIoError(codeFromErrno(errno), folder);
  std::FILE* file = ::fdopen(fd, "w+b");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    throw makeIoError(codeFromErrno(err), folder);
  }
  return file;
}

}  // namespace tolvane::engine
