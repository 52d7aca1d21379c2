// Bad frame report: collects the bad stretches as the scan decides them, then lists them,
// logs their sum and decides whether a repair follows (PassReport, shared with the precise
// rules).
#pragma once

#include <cstdint>
#include <string>

#include "engine/classic/frame_map_scan.h"
#include "engine/run/one_pass.h"

namespace tolvane::engine {

// The report's line for a bad stretch.
std::string badFrameLine(std::int64_t index, std::int64_t offset);

class BadFrameReport : public ScanEvents, public PassReport {
 public:
  void goodFrames(std::int64_t first, std::int64_t offset, std::int64_t count) override;
  void badStretch(std::int64_t index, std::int64_t offset, std::int64_t length,
                  bool counted) override;
  void pendingSlots(std::int64_t first, std::int64_t count) override;
};

}  // namespace tolvane::engine
