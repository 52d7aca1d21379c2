/*
 * Writes AC-3 output under the precise rules in runs: consecutive good frames are remembered as a
 * byte range in the reader and written as one block when a stretch interrupts them, the buffer is
 * about to drop, or the run ends. The target is created only at the first stretch, with every
 * earlier good frame copied from the source as a prefix. A write failure is caught and stored with
 * its log mark and last entry; finish brings progress and the log to that point, then rethrows it.
 */
#include "engine/precise_writer.h"

#include <cstring>
#include <string>

#include "engine/ac3_frame.h"
#include "engine/replacement_count_rule.h"

namespace tolvane::engine {

PreciseWriter::PreciseWriter(RunContext& context, SourceReader& reader)
    : context_(context), reader_(reader) {}

template <typename F>
void PreciseWriter::guarded(F&& f) {
  // After the first IoError every later write is skipped; the mark and failureLastDone_ let finish
  // replay only what happened before the failure.
  try {
    f();
  } catch (const IoError& e) {
    failure_ = e;
    failureMark_ = lines_.mark();
    failureLastDone_ = lastDone_;
    stopped_ = true;
  }
}

void PreciseWriter::open() {
  open_ = true;
  guarded([&] {
    context_.target.emplace(
        TargetFile::create(context_.inputs.targetPath, context_.replaceAllowed));
    // Copies bytes 0 to prefixEnd_, the good frames seen before the target existed.
    context_.target->file().copyFrom(*context_.source, 0, prefixEnd_);
  });
}

void PreciseWriter::writeRun() {
  if (runEnd_ == runStart_ || stopped_) return;
  guarded([&] {
    context_.target->file().writeBlock(reader_.bytes(runStart_), runEnd_ - runStart_);
  });
  // runStart_ advances even after a failed write; stopped_ keeps later writes out.
  runStart_ = runEnd_;
}

void PreciseWriter::beforeDrop() {
  if (open_) writeRun();
}

void PreciseWriter::goodFrame(std::int64_t index, std::int64_t offset, std::int64_t length) {
  if (stopped_) return;
  // The frame a bad stretch after it may have to repeat, kept before the buffer moves on.
  std::memcpy(context_.state.PreviousFrameBuffer.data(), reader_.bytes(offset),
              static_cast<std::size_t>(length));
  previousLength_ = length;
  sourceSizeSum_ += length;
  lastDone_ = index;
  // Before the target exists, good frames only move prefixEnd_ forward.
  if (!open_) {
    prefixEnd_ = offset + length;
  } else if (runEnd_ == offset && runEnd_ > runStart_) {
    runEnd_ += length;
  } else {
    writeRun();
    runStart_ = offset;
    runEnd_ = offset + length;
  }
}

void PreciseWriter::stretch(const PreciseStretch& s) {
  // Without a silence frame a bad first stretch has nothing to be replaced by: the report
  // stops the run there, before anything is created.
  if (s.index == 1 && !context_.state.silenceLoaded) return;
  if (!open_) open();
  if (stopped_) return;
  if (s.accidental) lines_.append(accidentalLine(s.length, s.offset));
  // The pending run is written first, so the replacement frames follow it in order.
  writeRun();
  const RunState& state = context_.state;
  const bool silence =
      state.silenceLoaded && (context_.inputs.usesSilence() || previousLength_ == 0);
  const std::uint8_t* frame =
      silence ? state.ReplacementFrameBuffer.data() : state.PreviousFrameBuffer.data();
  const std::int64_t length =
      silence ? frameBytesOf(state.sampleRate, state.bitrate) : previousLength_;
  guarded([&] {
    // One block per replacement frame, for each of the s.frames the count rule gave.
    for (std::int64_t c = 0; c < s.frames; ++c) context_.target->file().writeBlock(frame, length);
  });
  // The stretch's bytes count toward the source size, as good frames' do.
  sourceSizeSum_ += s.length;
  lastDone_ = s.index;
}

void PreciseWriter::finish(std::int64_t addedFrames) {
  if (open_ && !stopped_) {
    writeRun();
    guarded([&] { context_.target->file().flush(); });
  }
  RunLog& log = context_.log;
  log.append("Fixing...");
  const std::int64_t total = context_.state.totalFrames;
  context_.progress.setPosition(0);
  context_.progress.setMaximum(total - 1);
  // After a failure, progress stops at the last entry done before it.
  const std::int64_t done = failure_ ? failureLastDone_ : lastDone_;
  // Progress advances in steps of kProgressEvery, up to the last done entry.
  for (std::int64_t i = 1; i <= done; i += kProgressEvery) context_.progress.setPosition(i - 1);
  if (failure_) {
    // Only the lines up to the failure are logged before the stored error is rethrown.
    lines_.replayTo(log, failureMark_);
    throw *failure_;
  }
  lines_.replayTo(log);
  log.append("Size of source file: " + std::to_string(sourceSizeSum_));
  log.append("Added frames: " + std::to_string(addedFrames));
  log.append("Finished.");
}

}  // namespace tolvane::engine
