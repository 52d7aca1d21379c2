// What both writers of the one pass share: the target created only once the run is sure to
// write it, the good frames before that copied by the system at the same offsets, good
// frames after it written from the scan's buffer in runs, replacement frames through the
// file's buffer, and the writer's log lines and any write failure held until the report
// has spoken. The default and the precise writer each decide, by their own rules, what goes
// where; this class only puts it there.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/io/io_error.h"
#include "engine/io/source_reader.h"
#include "engine/run/held_lines.h"
#include "engine/run/run_context.h"

namespace tolvane::engine {

class TargetWriter {
 public:
  TargetWriter(RunContext& context, SourceReader& reader);

  // The scan's buffer is about to move on: write what is waiting in it.
  void beforeDrop();

  // After the report: logs "Fixing...", the held lines and the closing lines up to "Added
  // frames: ", with every byte written and flushed before "Size of source file: ". A write
  // failure met on the way is raised where its lines end. "Finished." is the run's to log,
  // once the target is in place.
  void finish(std::int64_t addedFrames);

 protected:
  // Good source bytes [offset, offset + bytes), just decided and still in the scan's buffer,
  // up to entry lastEntry.
  void takeGood(std::int64_t offset, std::int64_t bytes, std::int64_t lastEntry);
  // A bad stretch of length source bytes at entry index, replaced by count copies of frame.
  void takeReplaced(std::int64_t index, std::int64_t length, const std::uint8_t* frame,
                    std::int64_t frameBytes, std::int64_t count);
  // Creates the target and copies the good frames taken so far; call at the first stretch
  // the run is sure to repair.
  void open();
  // Nothing more is written or logged: the writer logged "Failed." or a write failed.
  void stop() { stopped_ = true; }

  bool isOpen() const { return open_; }
  bool stopped() const { return stopped_; }

  RunContext& context_;
  SourceReader& reader_;
  HeldLines lines_;

 private:
  void writeRun();
  // Runs a target operation; a failure stops the writer and waits for finish().
  template <typename F>
  void guarded(F&& f);

  std::int64_t sourceSizeSum_ = 0;
  std::int64_t lastDone_ = 0;  // the last entry the writer has taken care of
  bool open_ = false;
  bool stopped_ = false;
  std::int64_t prefixEnd_ = 0;  // before open: good bytes [0, prefixEnd_) wait to be copied
  std::int64_t runStart_ = 0;   // after open: good bytes [runStart_, runEnd_) wait in the buffer
  std::int64_t runEnd_ = 0;
  std::optional<IoError> failure_;
  std::int64_t failureMark_ = 0;
  std::int64_t failureLastDone_ = 0;
};

}  // namespace tolvane::engine
