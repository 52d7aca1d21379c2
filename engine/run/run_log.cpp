/*
 * Each line goes to the front end's sink and, once keepForSaving has opened a spill file, is also
 * written there ending in CR LF, so that saveTo can copy the whole log into a named file without
 * holding it in memory. flushKept, append and saveTo turn a failing spill into a disk-full error
 * that names the spill folder.
 */
#include "engine/run/run_log.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "engine/io/byte_file.h"
#include "engine/io/io_error.h"
#include "engine/io/spill_file.h"

namespace tolvane::engine {

RunLog::~RunLog() {
  if (kept_ != nullptr) std::fclose(kept_);
}

void RunLog::keepForSaving(const std::string& folder) {
  // A second call keeps the first spill file, so lines kept so far are not lost.
  if (kept_ != nullptr) return;
  kept_ = openSpillFile(folder);
  keptFolder_ = folder;
}

void RunLog::flushKept() const {
  if (kept_ != nullptr && std::fflush(kept_) != 0) throw makeIoError(kDiskFull, keptFolder_);
}

void RunLog::clear() {
  if (kept_ != nullptr) {
    // Rewinding before the truncation makes later writes start at offset 0 rather than at the old
    // end.
    std::rewind(kept_);
    if (::ftruncate(fileno(kept_), 0) != 0) throw makeIoError(codeFromErrno(errno));
  }
  sink_.clear();
}

void RunLog::append(std::string line) {
  // The sink gets the line without its CR LF; the ending is added only for the file.
  sink_.append(line);
  if (kept_ == nullptr) return;
  line += "\r\n";
  if (std::fwrite(line.data(), 1, line.size(), kept_) != line.size())
    throw makeIoError(kDiskFull, keptFolder_);
}

void RunLog::saveTo(const std::string& path,
                    const std::function<void(const struct stat&)>& check) const {
  // Before the log file is created: a failed spill must leave no empty log behind.
  flushKept();
  std::optional<ByteFile> file;
  bool refused = false;  // by check, whose failure speaks for itself
  try {
    file.emplace(ByteFile::createForWriting(path, [&](const struct stat& opened) {
      try {
        if (check) check(opened);
      } catch (...) {
        refused = true;
        throw;
      }
    }));
  } catch (const IoError& e) {
    if (refused) throw;
    // Any other failure to open or create keeps its code but is reported under the path.
    throw IoError(e.code(), "Cannot create file " + path);
  }
  if (kept_ != nullptr) {
    // The position sits at the end after the appends, so it goes back to read every kept line, 64
    // KiB at a time; with nothing kept the file stays empty.
    std::rewind(kept_);
    char chunk[64 << 10];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, kept_)) > 0)
      file->writeBlock(chunk, static_cast<std::int64_t>(n));
  }
  file->close();
}

}  // namespace tolvane::engine
