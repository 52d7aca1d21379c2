#include "engine/precise/precise_writer.h"

#include <cstring>

#include "engine/classic/replacement_count_rule.h"
#include "engine/format/ac3_frame.h"
#include "engine/run/one_pass.h"

namespace tolvane::engine {

void PreciseWriter::goodFrame(std::int64_t index, std::int64_t offset, std::int64_t length) {
  if (stopped()) return;
  // The frame a bad stretch after it may have to repeat, kept before the buffer moves on.
  std::memcpy(context_.state.PreviousFrameBuffer.data(), reader_.bytes(offset),
              static_cast<std::size_t>(length));
  previousLength_ = length;
  takeGood(offset, length, index);
}

void PreciseWriter::stretch(const PreciseStretch& s) {
  // Without a silence frame a bad first stretch has nothing to be replaced by: the report
  // stops the run there, before anything is created.
  if (badFirstEntryStops(s.index == 1, context_.state)) return;
  if (!isOpen()) open();
  if (stopped()) return;
  if (s.accidental) lines_.append(accidentalLine(s.length, s.offset));
  const RunState& state = context_.state;
  const bool silence =
      state.silenceLoaded && (context_.inputs.usesSilence() || previousLength_ == 0);
  const std::uint8_t* frame =
      silence ? state.ReplacementFrameBuffer.data() : state.PreviousFrameBuffer.data();
  const std::int64_t frameBytes =
      silence ? frameBytesOf(state.sampleRate, state.bitrate) : previousLength_;
  takeReplaced(s.index, s.length, frame, frameBytes, s.frames);
}

}  // namespace tolvane::engine
