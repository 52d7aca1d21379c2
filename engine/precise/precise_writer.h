// The writer under the precise rules: good frames go to the target from the scan's buffer,
// each bad stretch becomes the frames the count rule gave it, from silence in the layout,
// rate and bitrate of the section it lies in or, where there is none, the previous good
// frame.
#pragma once

#include <cstdint>

#include "engine/precise/precise_replacement.h"
#include "engine/precise/precise_scan.h"
#include "engine/run/target_writer.h"

namespace tolvane::engine {

class PreciseWriter : public PreciseEvents, public TargetWriter {
 public:
  PreciseWriter(RunContext& context, SourceReader& reader);

  void goodFrame(std::int64_t index, std::int64_t offset, std::int64_t length) override;
  void stretch(const PreciseStretch& s) override;
  void formatChange(std::int64_t index, const FrameFormat& format) override;
  // The scan's buffer is about to move on: the last good frame is kept before it goes.
  void beforeDrop();

 private:
  // The last good frame, which a bad stretch after it may have to repeat: in the scan's buffer
  // until the buffer moves on, then in the run state's PreviousFrameBuffer. Copying every good
  // frame there as it passed moved each byte of the stream once more.
  const std::uint8_t* previousFrame() const;
  std::int64_t previousOffset_ = 0;
  std::int64_t previousLength_ = 0;  // bytes; 0 before the first good frame
  bool previousKept_ = false;        // it is in PreviousFrameBuffer
  FrameFormat section_;              // the format of the frames stretches stand among
  FrameFormat detected_;             // the format detection reported
  SilenceFrames silence_;
};

}  // namespace tolvane::engine
