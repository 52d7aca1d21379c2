// The default repair rules read one step at a time on bytes in memory: the frame table a
// scan must produce, the report's lines and the writer's lines and target bytes. The engine
// takes shortcuts for speed; tests and the fuzz target hold it to this plain reading.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/stream_builder.h"

namespace tolvane::test {

using Lines = std::vector<std::string>;

// One entry of the frame table: a good frame when its length is the frame length, a bad
// stretch otherwise. The engine keeps no table (its scan hands each entry on as it decides
// it); the tests rebuild one to compare it with this model's.
struct FrameEntry {
  std::int64_t offset = 0;  // bytes, from offset 0 of the source
  std::int64_t length = 0;  // bytes covered by the entry, never negative
  friend bool operator==(const FrameEntry&, const FrameEntry&) = default;
  // Lets failing comparisons of tables print the entries.
  friend void PrintTo(const FrameEntry& e, std::ostream* os) {
    *os << "(" << e.offset << ", " << e.length << ")";
  }
};

// The frame table as the scan must leave it, entry 1 first.
struct ClassicTable {
  std::vector<FrameEntry> table{FrameEntry{}};  // entry 0 unused
  std::int64_t totalFrames = 0;
  std::int64_t badCount = 0;

  // Entries never written (the slots of fragments still pending at the end) read (0, 0).
  FrameEntry entry(std::int64_t i) const;
  void set(std::int64_t i, FrameEntry e);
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
