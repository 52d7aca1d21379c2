/*
 * While only good frames have come the target does not exist and those frames are tracked as one
 * prefix that open copies. After open, adjoining good bytes gather into a run written from the
 * reader's buffer when a replacement breaks it, before the buffer drops, or at finish. guarded
 * catches each IoError from target work, stops further writing and saves it for finish, which
 * replays the held lines up to the failure and then rethrows it.
 */
#include "engine/run/target_writer.h"

#include <string>

#include "engine/run/one_pass.h"

namespace tolvane::engine {

TargetWriter::TargetWriter(RunContext& context, SourceReader& reader)
    : context_(context), reader_(reader) {
  // The writer's lines wait in a spill file until finish replays them after the report.
  lines_.spillInto(context.spillFolder());
}

template <typename F>
void TargetWriter::guarded(F&& f) {
  try {
    f();
  } catch (const IoError& e) {
    // The mark and last entry at the moment of failure let finish replay only the lines logged
    // before it and move progress only that far.
    failure_ = e;
    failureMark_ = lines_.mark();
    failureLastDone_ = lastDone_;
    stopped_ = true;
  }
}

void TargetWriter::open() {
  open_ = true;
  guarded([&] {
    context_.target.emplace(
        TargetFile::create(context_.inputs.targetPath, context_.replaceAllowed));
    // Every entry so far was a good frame, at the same offset in source and target.
    if (!stopped_) context_.target->file().copyFrom(*context_.source, 0, prefixEnd_);
  });
}

void TargetWriter::writeRun() {
  if (runEnd_ == runStart_ || stopped_) return;
  guarded(
      [&] { context_.target->file().writeBlock(reader_.bytes(runStart_), runEnd_ - runStart_); });
  // The start advances even when the write failed, so the same run is never written twice.
  runStart_ = runEnd_;
}

void TargetWriter::beforeDrop() {
  if (open_) writeRun();
}

void TargetWriter::takeGood(std::int64_t offset, std::int64_t bytes, std::int64_t lastEntry) {
  sourceSizeSum_ += bytes;
  lastDone_ = lastEntry;
  if (!open_) {
    // Only the end is kept: frames at [0, 1536) and [1536, 3072) leave prefixEnd_ at 3072.
    prefixEnd_ = offset + bytes;
  } else if (runEnd_ == offset && runEnd_ > runStart_) {
    runEnd_ += bytes;
  } else {
    writeRun();
    runStart_ = offset;
    runEnd_ = offset + bytes;
  }
}

void TargetWriter::takeReplaced(std::int64_t index, std::int64_t length, const std::uint8_t* frame,
                                std::int64_t frameBytes, std::int64_t count) {
  if (open_) {
    // Waiting good bytes go out first so the target keeps the source's order.
    writeRun();
    guarded([&] {
      for (std::int64_t c = 0; c < count; ++c)
        context_.target->file().writeBlock(frame, frameBytes);
    });
  }
  // The stretch's source bytes count toward the size sum, not the frames written for it.
  sourceSizeSum_ += length;
  lastDone_ = index;
}

void TargetWriter::finish(std::int64_t addedFrames) {
  if (open_ && !stopped_) {
    writeRun();
    // A full disk must end the run before it can read as a finished repair.
    guarded([&] { context_.target->file().flush(); });
  }
  RunLog& log = context_.log;
  log.append("Fixing...");
  const std::int64_t total = context_.state.totalFrames;
  context_.progress.setPosition(0);
  context_.progress.setMaximum(total - 1);
  const std::int64_t done = failure_ ? failureLastDone_ : lastDone_;
  // Progress moves in kProgressEvery steps, each a chance to stop: done 12000 sets positions 0,
  // 5000 and 10000.
  for (std::int64_t i = 1; i <= done; i += kProgressEvery) context_.progress.setPosition(i - 1);
  if (failure_) {
    lines_.replayTo(log, failureMark_);
    throw *failure_;
  }
  lines_.replayTo(log);
  logPassTotals(log, sourceSizeSum_, addedFrames);
}

}  // namespace tolvane::engine
