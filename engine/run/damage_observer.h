// Where the damage of a stream lies, told as data to a front end that shows it (a map of the
// stream, a report): each bad stretch as the writer replaces it, and the stream's extent once
// the pass has ended. It says nothing the log does not say; it says it without the log's words.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "engine/run/sinks.h"

namespace tolvane::engine {

// Made from the stretch's record (RunContext::tellStretch), so it lies where the log and the
// report say.
struct DamagedStretch {
  std::int64_t position = 0;  // frames of the repaired stream before its first
  std::int64_t offset = 0;    // where it begins in the source, in bytes
  std::int64_t length = 0;    // its bytes in the source
  std::int64_t frames = 0;    // the replacement frames written in its place
  std::string line;           // its line in the run log, word for word
};

struct DamagedStream {
  // The entries of the source's frame table (a container's track: the frames written less
  // those added), so that with addedFrames it is the repaired stream's length.
  std::int64_t frames = 0;
  std::int64_t addedFrames = 0;  // as the log's "Added frames: " gives it
  std::int32_t sampleRate = 0;   // Hz; 0 when the run could not tell
  std::int32_t samplesPerFrame = 0;
};

// Whether a stretch has a place on a map of the repaired stream: one the writer never
// reached, or slots of fragments that stand for no frame, have none.
inline bool hasPlaceOnMap(const StretchRecord& record) {
  return record.taken && record.reason != StretchReason::PendingFragments;
}

inline DamagedStretch damagedStretchOf(const StretchRecord& record, std::string line) {
  return {record.position, record.offset, record.length, record.frames, std::move(line)};
}

class DamageObserver {
 public:
  virtual ~DamageObserver() = default;
  // In stream order, as the repair is written.
  virtual void stretch(const DamagedStretch& stretch) = 0;
  // Once the pass has read the whole source, whether or not anything was bad.
  virtual void streamScanned(const DamagedStream& stream) = 0;
};

}  // namespace tolvane::engine
