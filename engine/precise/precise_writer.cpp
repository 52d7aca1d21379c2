#include "engine/precise/precise_writer.h"

#include <cstring>

#include "engine/classic/replacement_count_rule.h"
#include "engine/format/ac3_frame.h"
#include "engine/run/one_pass.h"

namespace tolvane::engine {

PreciseWriter::PreciseWriter(RunContext& context, SourceReader& reader)
    : TargetWriter(context, reader),
      section_{context.state.sampleRate, context.state.bitrate, context.state.channelMode,
               context.state.lfeOn},
      silence_(context.inputs.startDirectory,
               [this](std::string line) { lines_.append(std::move(line)); }) {
  // The detected format's silence was loaded, or its warning logged, before the scan.
  const RunState& state = context.state;
  std::vector<std::uint8_t> frame;
  if (state.silenceLoaded)
    frame.assign(
        state.ReplacementFrameBuffer.begin(),
        state.ReplacementFrameBuffer.begin() + frameBytesOf(state.sampleRate, state.bitrate));
  silence_.seed(section_, std::move(frame));
  detected_ = section_;
}

void PreciseWriter::formatChange(std::int64_t, const FrameFormat& format) { section_ = format; }

void PreciseWriter::goodFrame(std::int64_t index, std::int64_t offset, std::int64_t length) {
  if (stopped()) return;
  previousOffset_ = offset;
  previousLength_ = length;
  previousKept_ = false;
  takeGood(offset, length, index);
}

void PreciseWriter::beforeDrop() {
  if (previousLength_ > 0 && !previousKept_) {
    std::memcpy(context_.state.PreviousFrameBuffer.data(), reader_.bytes(previousOffset_),
                static_cast<std::size_t>(previousLength_));
    previousKept_ = true;
  }
  TargetWriter::beforeDrop();
}

const std::uint8_t* PreciseWriter::previousFrame() const {
  return previousKept_ ? context_.state.PreviousFrameBuffer.data() : reader_.bytes(previousOffset_);
}

void PreciseWriter::stretch(const PreciseStretch& s) {
  // Without a silence frame a bad first stretch has nothing to be replaced by: the report
  // stops the run there, before anything is created.
  if (badFirstEntryStops(s.index == 1, context_.state)) return;
  if (!isOpen()) open();
  if (stopped()) return;
  if (s.accidental) lines_.append(accidentalLine(s.length, s.offset));
  const std::vector<std::uint8_t>& own = silence_.of(section_);
  // A stream that starts, damaged, in a format the library has no silence for has no frame
  // before the stretch either: the detected format's silence keeps its place in time.
  const std::vector<std::uint8_t>& silenceFrame =
      own.empty() && previousLength_ == 0 ? silence_.of(detected_) : own;
  const bool silence =
      !silenceFrame.empty() && (context_.inputs.usesSilence() || previousLength_ == 0);
  const std::uint8_t* frame = silence ? silenceFrame.data() : previousFrame();
  const std::int64_t frameBytes =
      silence ? static_cast<std::int64_t>(silenceFrame.size()) : previousLength_;
  takeReplaced(s.index, s.length, frame, frameBytes, s.frames);
}

}  // namespace tolvane::engine
