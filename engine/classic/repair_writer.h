// Repair writer: consumes the frame table as the scan decides it. Good frames go to the
// target from the scan's own buffer, every bad stretch becomes whole replacement frames by
// the count rule. The target is created only at the first counted bad stretch, unless the
// report will stop the run there.
#pragma once

#include <cstdint>

#include "engine/classic/frame_map_scan.h"
#include "engine/classic/replacement_count_rule.h"
#include "engine/run/one_pass.h"
#include "engine/run/target_writer.h"

namespace tolvane::engine {

class RepairWriter : public ScanEvents, public TargetWriter {
 public:
  RepairWriter(RunContext& context, SourceReader& reader);

  void goodFrames(std::int64_t first, std::int64_t offset, std::int64_t count) override;
  void badStretch(std::int64_t index, std::int64_t offset, std::int64_t length,
                  bool counted) override;
  void pendingSlots(std::int64_t first, std::int64_t count) override;

  // Frames written beyond one per stretch, for the closing lines.
  std::int64_t addedFrames() const { return counters_.addedFrames; }

 private:
  const std::int64_t L_;
  ReplacementCounters counters_;
  bool neverOpens_ = false;  // a bad first entry without a silence frame: the report stops
  // Frames each stretch told so far put beyond its entries, accidental ones included (they
  // are written too): a record's place on the repaired stream.
  std::int64_t told_ = 0;
  // Tells the stretch sink (and the damage map, with line) where the record lies.
  void tell(StretchRecord record, std::string_view line = {});
};

}  // namespace tolvane::engine
