// Where the damage of a stream lies, told as data to a front end that shows it (a map of the
// stream, a report): each bad stretch as the writer replaces it, and the stream's extent once
// the pass has ended. It says nothing the log does not say; it says it without the log's words.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane::engine {

struct DamagedStretch {
  std::int64_t entry = 0;   // its entry in the source's frame table, counted from 1
  std::int64_t offset = 0;  // where it begins in the source, in bytes
  std::int64_t length = 0;  // its bytes in the source
  std::int64_t frames = 0;  // the replacement frames written in its place
  std::string line;         // its line in the run log, word for word
  // The entries it stands for: 0 for the rest of a frame before a container track's first
  // good frame, which the track's clock gives no place.
  std::int64_t entries = 1;
};

struct DamagedStream {
  std::int64_t frames = 0;       // the entries of the source's frame table
  std::int64_t addedFrames = 0;  // as the log's "Added frames: " gives it
  std::int32_t sampleRate = 0;   // Hz; 0 when the run could not tell
  std::int32_t samplesPerFrame = 0;
};

class DamageObserver {
 public:
  virtual ~DamageObserver() = default;
  // In stream order, as the repair is written.
  virtual void stretch(const DamagedStretch& stretch) = 0;
  // Once the pass has read the whole source, whether or not anything was bad.
  virtual void streamScanned(const DamagedStream& stream) = 0;
};

}  // namespace tolvane::engine
