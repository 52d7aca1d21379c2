// The writer under the precise rules: good frames go to the target from the scan's buffer,
// each bad stretch becomes the frames the count rule gave it, from silence in the stream's
// layout or, where there is none, the previous good frame. Like the default writer it
// creates the target at the first bad stretch and holds its lines until the report.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/held_lines.h"
#include "engine/io_error.h"
#include "engine/precise_scan.h"
#include "engine/run_context.h"
#include "engine/source_reader.h"

namespace tolvane::engine {

class PreciseWriter : public PreciseEvents {
 public:
  PreciseWriter(RunContext& context, SourceReader& reader);

  void goodFrame(std::int64_t index, std::int64_t offset, std::int64_t length) override;
  void stretch(const PreciseStretch& s) override;
  void beforeDrop();
  // Logs "Fixing...", the held lines and the closing lines, as the default writer does.
  void finish(std::int64_t addedFrames);

 private:
  void open();
  void writeRun();
  template <typename F>
  void guarded(F&& f);

  RunContext& context_;
  SourceReader& reader_;
  HeldLines lines_;
  std::int64_t sourceSizeSum_ = 0;
  std::int64_t lastDone_ = 0;
  std::int64_t previousLength_ = 0;  // bytes of the last good frame in PreviousFrameBuffer
  bool open_ = false;
  bool stopped_ = false;
  std::int64_t prefixEnd_ = 0;
  std::int64_t runStart_ = 0;
  std::int64_t runEnd_ = 0;
  std::optional<IoError> failure_;
  std::int64_t failureMark_ = 0;
  std::int64_t failureLastDone_ = 0;
};

}  // namespace tolvane::engine
