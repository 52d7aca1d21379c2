// Log lines that must wait: the report's and the writer's lines are decided during the one
// pass over the source but belong after it in the log. They are kept compactly (a run of
// numbered lines of one pattern is one record) and spill to a temporary file beyond a
// small amount of memory, so that no source, however damaged, makes them grow without bound.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/run/run_log.h"

namespace tolvane::engine {

class HeldLines {
 public:
  // Numbered lines of one pattern, for the slots of fragments still pending at the end.
  enum class Pattern : std::uint8_t {
    BadFrameAtAddressZero,  // "Bad frame #<i> at address 0"
    FrameLengthZero,        // "frame #<i> length = 0"
  };

  HeldLines();
  ~HeldLines();
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;

  // Where the lines go beyond memory (a folder); until set, TMPDIR or the system's temporary
  // folder.
  void spillInto(std::string folder) { folder_ = std::move(folder); }

  void append(const std::string& line);
  // The lines for i = first .. first + count - 1.
  void appendNumbered(Pattern pattern, std::int64_t first, std::int64_t count);
  // How many records are held: a mark to replay up to.
  std::int64_t mark() const { return records_; }
  // Appends the held lines to log in order, the first upTo records only (all by default).
  void replayTo(RunLog& log, std::int64_t upTo = -1);

 private:
  void put(const void* bytes, std::size_t n);
  void spill();

  std::vector<char> memory_;
  std::string folder_;
  std::FILE* spilled_ = nullptr;  // records beyond memory, in order after those in memory
  std::int64_t records_ = 0;
};

}  // namespace tolvane::engine
