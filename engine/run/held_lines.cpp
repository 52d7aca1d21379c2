/*
 * Stores held log lines as byte records: either a text record ('T', a 32-bit length, then the
 * bytes) or a numbered run ('N', pattern, first, count). Records stay in memory until 1 MiB would
 * be passed and are then appended to a spill file. replayTo reads them back in order through
 * RecordReader, memory first, and expands each numbered run into its lines.
 */
#include "engine/run/held_lines.h"

#include <cstring>

#include "engine/io/io_error.h"
#include "engine/io/spill_file.h"

namespace tolvane::engine {
namespace {

constexpr std::size_t kMemoryLimit = 1 << 20;
constexpr char kText = 'T';
constexpr char kNumbered = 'N';

std::string numberedLine(HeldLines::Pattern pattern, std::int64_t i) {
  switch (pattern) {
    case HeldLines::Pattern::BadFrameAtAddressZero:
      return "Bad frame #" + std::to_string(i) + " at address 0";
    case HeldLines::Pattern::FrameLengthZero:
      return "frame #" + std::to_string(i) + " length = 0";
  }
  return {};
}

// Reads records back, first from memory, then from the spill file.
class RecordReader {
 public:
  RecordReader(const std::vector<char>& memory, std::FILE* spilled)
      : memory_(memory), spilled_(spilled) {
    // Reading starts at the file's beginning, because the spill holds only records that come after
    // everything in memory.
    if (spilled_ != nullptr) std::rewind(spilled_);
  }
  void get(void* out, std::size_t n) {
    auto* dst = static_cast<char*>(out);
    const std::size_t fromMemory = std::min(n, memory_.size() - at_);
    std::memcpy(dst, memory_.data() + at_, fromMemory);
    at_ += fromMemory;
    // A read that runs past both memory and the spill file throws, so a count or length that does
    // not match what was written is caught here.
    if (fromMemory < n && (spilled_ == nullptr || std::fread(dst + fromMemory, 1, n - fromMemory,
                                                             spilled_) != n - fromMemory))
      throw makeIoError(kReadBeyondEnd);
  }

 private:
  const std::vector<char>& memory_;
  std::FILE* spilled_;
  std::size_t at_ = 0;
};

}  // namespace

HeldLines::HeldLines() = default;

HeldLines::~HeldLines() {
  if (spilled_ != nullptr) std::fclose(spilled_);
}

void HeldLines::put(const void* bytes, std::size_t n) {
  // The check is made before writing, so one record can end in memory and continue in the file;
  // RecordReader's read on from memory into the file handles that split.
  if (spilled_ == nullptr && memory_.size() + n > kMemoryLimit) spill();
  if (spilled_ == nullptr) {
    const auto* b = static_cast<const char*>(bytes);
    memory_.insert(memory_.end(), b, b + n);
    return;
  }
  if (std::fwrite(bytes, 1, n, spilled_) != n) throw makeIoError(kDiskFull, folder_);
}

void HeldLines::spill() {
  if (folder_.empty()) folder_ = spillFolderFor({});
  spilled_ = openSpillFile(folder_);
}

void HeldLines::append(const std::string& line) {
  // Lengths are stored in 32 bits, so a line is read back with exactly the size recorded here.
  const auto length = static_cast<std::uint32_t>(line.size());
  put(&kText, 1);
  put(&length, sizeof length);
  put(line.data(), line.size());
  ++records_;
}

void HeldLines::appendNumbered(Pattern pattern, std::int64_t first, std::int64_t count) {
  // A count of zero or less writes no record and leaves records_ unchanged.
  if (count <= 0) return;
  put(&kNumbered, 1);
  put(&pattern, sizeof pattern);
  put(&first, sizeof first);
  put(&count, sizeof count);
  ++records_;
}

void HeldLines::replayTo(RunLog& log, std::int64_t upTo) {
  // A negative upTo, the default, replays every record.
  if (upTo < 0) upTo = records_;
  // Buffered writes are flushed so the reader sees every spilled record; a failed flush is
  // reported as a full disk in the spill folder.
  if (spilled_ != nullptr && std::fflush(spilled_) != 0) throw makeIoError(kDiskFull, folder_);
  RecordReader in(memory_, spilled_);
  for (std::int64_t r = 0; r < upTo; ++r) {
    char kind = 0;
    in.get(&kind, 1);
    if (kind == kText) {
      std::uint32_t length = 0;
      in.get(&length, sizeof length);
      std::string line(length, '\0');
      in.get(line.data(), length);
      log.append(std::move(line));
      continue;
    }
    Pattern pattern{};
    std::int64_t first = 0;
    std::int64_t count = 0;
    in.get(&pattern, sizeof pattern);
    in.get(&first, sizeof first);
    in.get(&count, sizeof count);
    // A record with first 3 and count 2 gives "Bad frame #3 at address 0" and "Bad frame #4 at
    // address 0".
    for (std::int64_t i = first; i < first + count; ++i) log.append(numberedLine(pattern, i));
  }
  // Lines held after a replay go after the others, not where the reading stopped.
  if (spilled_ != nullptr) std::fseek(spilled_, 0, SEEK_END);
}

}  // namespace tolvane::engine
