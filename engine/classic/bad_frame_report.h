// Bad frame report: collects the bad stretches as the scan decides them, then lists them,
// logs their sum and decides whether a repair follows.
#pragma once

#include <cstdint>

#include "engine/classic/frame_map_scan.h"
#include "engine/run/held_lines.h"
#include "engine/run/run_context.h"

namespace tolvane::engine {

class BadFrameReport : public ScanEvents {
 public:
  void goodFrames(std::int64_t first, std::int64_t offset, std::int64_t count) override;
  void badStretch(std::int64_t index, std::int64_t offset, std::int64_t length,
                  bool counted) override;
  void pendingSlots(std::int64_t first, std::int64_t count) override;

  // After the scan: the listed lines, the sum and the decision.
  PhaseResult finish(RunContext& context);

 private:
  HeldLines lines_;
  bool firstEntryBad_ = true;  // entry 1 reads (0, 0) until the scan says otherwise
};

}  // namespace tolvane::engine
