#include "engine/run/recording_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/io/io_error.h"
#include "engine/io/spill_file.h"

namespace tolvane::engine {
namespace {

ByteFile writerOf(std::FILE* handle, const std::string& displayPath) {
  const int fd = ::fcntl(::fileno(handle), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw makeIoError(codeFromErrno(errno), displayPath);
  return ByteFile::adoptForWriting(fd, displayPath);
}

}  // namespace

TrackSpill::TrackSpill(const std::string& folder, const std::string& displayPath)
    : handle_(openSpillFile(folder)), writer_(writerOf(handle_.get(), displayPath)) {}

}  // namespace tolvane::engine
