// Frame map scan: walks the source from one expected boundary to the next and hands on
// each good frame and bad stretch of the frame table as soon as it is decided, in entry
// order. Nothing is kept per entry: a run of good frames is one event, the pending
// fragments of a damaged place are a count and a sum.
#pragma once

#include <cstdint>

#include "engine/io/source_reader.h"
#include "engine/run/run_context.h"

namespace tolvane::engine {

// Receives the frame table as the scan decides it. Entries come in index order, each once.
class ScanEvents {
 public:
  virtual ~ScanEvents() = default;
  // Entries first .. first + count - 1 are good frames, the first at offset, each
  // frameLength bytes after the one before.
  virtual void goodFrames(std::int64_t first, std::int64_t offset, std::int64_t count) = 0;
  // Entry index covers [offset, offset + length), a length other than frameLength.
  // counted: the stretch adds to badCount (the end's one-byte-long frame does not).
  virtual void badStretch(std::int64_t index, std::int64_t offset, std::int64_t length,
                          bool counted) = 0;
  // Entries first .. first + count - 1 are the slots of fragments still pending when the scan
  // ended: never written, so they read offset 0 and length 0.
  virtual void pendingSlots(std::int64_t first, std::int64_t count) = 0;
};

// Reads the source once through reader, sets totalFrames and badCount
// and moves the progress display as it goes.
void scanFrameMap(RunContext& context, SourceReader& reader, ScanEvents& events);

}  // namespace tolvane::engine
