// The default repair rules read one step at a time on bytes in memory: the frame table a
// scan must produce, the report's lines and the writer's lines and target bytes. The engine
// takes shortcuts for speed; tests and the fuzz target hold it to this plain reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/run/run_state.h"
#include "tests/support/stream_builder.h"

namespace tolvane::test {

using Lines = std::vector<std::string>;

// The frame table as the scan must leave it, entry 1 first.
struct ClassicTable {
  std::vector<engine::FrameEntry> table{engine::FrameEntry{}};  // entry 0 unused
  std::int64_t totalFrames = 0;
  std::int64_t badCount = 0;

  // Entries never written (the slots of fragments still pending at the end) read (0, 0).
  engine::FrameEntry entry(std::int64_t i) const;
  void set(std::int64_t i, engine::FrameEntry e);
};

// The scan over source with frame length L (bytes, at least 1).
ClassicTable modelScan(const Bytes& source, std::int64_t L);

// "Scanning...", a "Bad frame #" line per entry that is not L long, and the sum.
Lines modelReport(const ClassicTable& table, std::int64_t L);

struct ClassicOutput {
  Lines lines;  // "Fixing..." to the end of the log
  Bytes target;
};

// The writer after a report that decided to repair. mode 0 replaces with silence (its
// first L bytes), any other mode with the previous good frame; a bad first entry always
// takes silence.
ClassicOutput modelWrite(const Bytes& source, const ClassicTable& table, std::int64_t L, int mode,
                         const Bytes& silence);

}  // namespace tolvane::test
