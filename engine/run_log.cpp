/*
 * Keeps a run's log lines in memory, passing each to the sink as it arrives, and writes them all
 * to a file on demand; clear empties both the kept lines and the sink.
 */
#include "engine/run_log.h"

#include <optional>

#include "engine/byte_file.h"
#include "engine/io_error.h"

namespace tolvane::engine {

void RunLog::clear() {
  lines_.clear();
  sink_.clear();
}

void RunLog::append(std::string line) {
  // The sink is given the line before it is moved into lines_, while the parameter still holds its
  // text.
  sink_.append(line);
  lines_.push_back(std::move(line));
}

void RunLog::saveTo(const std::string& path) const {
  std::optional<ByteFile> file;
  try {
    file.emplace(ByteFile::createForWriting(path));
  } catch (const IoError& e) {
    throw IoError(e.code(), "Cannot create file " + path);
  }
  static constexpr char kLineEnd[] = {'\r', '\n'};
  for (const std::string& line : lines_) {
    file->writeBlock(line.data(), static_cast<std::int64_t>(line.size()));
    file->writeBlock(kLineEnd, 2);
  }
  file->close();
}

}  // namespace tolvane::engine
