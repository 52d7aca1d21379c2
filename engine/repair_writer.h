// Repair writer: consumes the frame table as the scan decides it. Good frames go to the
// target from the scan's own buffer, every bad stretch becomes whole replacement frames.
// The target is created only once the run is sure to write it (at the first counted bad
// stretch), and the frames before that go out as one system copy at the same offsets. The
// writer's log lines wait until the report has spoken; so does a write failure.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/frame_map_scan.h"
#include "engine/held_lines.h"
#include "engine/io_error.h"
#include "engine/replacement_count_rule.h"
#include "engine/run_context.h"
#include "engine/source_reader.h"

namespace tolvane::engine {

class RepairWriter : public ScanEvents {
 public:
  RepairWriter(RunContext& context, SourceReader& reader);

  void goodFrames(std::int64_t first, std::int64_t offset, std::int64_t count) override;
  void badStretch(std::int64_t index, std::int64_t offset, std::int64_t length,
                  bool counted) override;
  void pendingSlots(std::int64_t first, std::int64_t count) override;

  // The scan's buffer is about to move on: write what is waiting in it.
  void beforeDrop();

  // After the report: logs "Fixing...", the held lines and the closing lines, with every
  // byte written and flushed before "Size of source file: ". A write failure met on the way
  // is raised where its lines end.
  void finish();

 private:
  void open();
  void writeRun();
  // Runs a target operation; a failure stops the writer and waits for finish().
  template <typename F>
  void guarded(F&& f);

  RunContext& context_;
  SourceReader& reader_;
  const std::int64_t L_;
  HeldLines lines_;
  ReplacementCounters counters_;
  std::int64_t sourceSizeSum_ = 0;
  std::int64_t lastDone_ = 0;  // the last entry the writer has taken care of

  bool open_ = false;
  bool stopped_ = false;       // "Failed." or a write failure: nothing more is written
  bool neverOpens_ = false;    // a bad first entry without a silence frame: the report stops
  std::int64_t prefixEnd_ = 0;  // before open: good frames [0, prefixEnd_) wait to be copied
  std::int64_t runStart_ = 0;   // after open: good bytes [runStart_, runEnd_) wait in the buffer
  std::int64_t runEnd_ = 0;
  std::optional<IoError> failure_;
  std::int64_t failureMark_ = 0;
  std::int64_t failureLastDone_ = 0;
};

}  // namespace tolvane::engine
