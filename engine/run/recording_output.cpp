/*
 * Gives each track spill its own write descriptor beside the stdio handle used to read it back.
 * SpilledTracks creates a track's spill at that track's first unit and writes the unit bytes as
 * many times as asked.
 */
#include "engine/run/recording_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/io/io_error.h"
#include "engine/io/spill_file.h"

namespace tolvane::engine {
namespace {

ByteFile writerOf(std::FILE* handle, const std::string& displayPath) {
  // The duplicate has close-on-exec set and is owned by the ByteFile, while the FILE handle stays
  // for reading; a failure raises an IoError naming displayPath.
  const int fd = ::fcntl(::fileno(handle), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw makeIoError(codeFromErrno(errno), displayPath);
  return ByteFile::adoptForWriting(fd, displayPath);
}

}  // namespace

TrackSpill::TrackSpill(const std::string& folder, const std::string& displayPath)
    : handle_(openSpillFile(folder)), writer_(writerOf(handle_.get(), displayPath)) {}

void SpilledTracks::units(int track, const TrackUnit& /*first*/, const std::uint8_t* bytes,
                          std::int64_t n, std::int64_t times) {
  std::unique_ptr<TrackSpill>& spill = spills_[track];
  // The spill is made before the loop, so a call with times 0 still creates the track's file.
  if (!spill) spill = std::make_unique<TrackSpill>(folder_, displayPath_);
  for (std::int64_t i = 0; i < times; ++i) spill->writer().writeBlock(bytes, n);
}

TrackSpill* SpilledTracks::spillOf(int track) {
  const auto found = spills_.find(track);
  return found != spills_.end() ? found->second.get() : nullptr;
}

}  // namespace tolvane::engine
