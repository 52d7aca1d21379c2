#include "engine/repair_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace tolvane::engine {
namespace {

// " XX" for each of the first five bytes, so the line shows two blanks after "bytes:".
std::string hexDump(const std::uint8_t* bytes) {
  std::string out;
  char hex[4];
  for (int i = 0; i < 5; ++i) {
    std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
    out += hex;
  }
  return out;
}

}  // namespace

RepairWriter::RepairWriter(RunContext& context, SourceReader& reader)
    : context_(context), reader_(reader), L_(context.state.frameLength) {}

template <typename F>
void RepairWriter::guarded(F&& f) {
  try {
    f();
  } catch (const IoError& e) {
    failure_ = e;
    failureMark_ = lines_.mark();
    failureLastDone_ = lastDone_;
    stopped_ = true;
  }
}

void RepairWriter::open() {
  open_ = true;
  guarded([&] {
    context_.target.emplace(
        TargetFile::create(context_.inputs.targetPath, context_.replaceAllowed));
    // Every entry so far was a good frame, at the same offset in source and target.
    if (!stopped_) context_.target->file().copyFrom(*context_.source, 0, prefixEnd_);
  });
}

void RepairWriter::writeRun() {
  if (runEnd_ == runStart_ || stopped_) return;
  guarded([&] { context_.target->file().writeBlock(reader_.bytes(runStart_), runEnd_ - runStart_); });
  runStart_ = runEnd_;
}

void RepairWriter::beforeDrop() {
  if (open_) writeRun();
}

void RepairWriter::goodFrames(std::int64_t first, std::int64_t offset, std::int64_t count) {
  if (stopped_) return;
  const std::int64_t bytes = count * L_;
  const std::uint8_t* frames = reader_.bytes(offset);
  if (offset == 0 && frames[0] != kSyncByte0) {
    // Only the first entry can be a good frame without a sync word: every later one starts
    // where the scan found one. The report shows the frame as it was read.
    std::memcpy(context_.state.PreviousFrameBuffer.data(), frames, static_cast<std::size_t>(L_));
    lines_.append("wrong begin of frame #" + std::to_string(first) + " at address 0 transfered " +
                  std::to_string(L_) + " bytes: " +
                  hexDump(context_.state.PreviousFrameBuffer.data()));
    lines_.append("prev. frame #0 address: 0 size: 0");
    lines_.append("Failed.");
    context_.writerFailed = true;
    stopped_ = true;
    return;
  }
  if (!context_.inputs.usesSilence()) {
    std::memcpy(context_.state.PreviousFrameBuffer.data(), frames + bytes - L_,
                static_cast<std::size_t>(L_));
  }
  sourceSizeSum_ += bytes;
  lastDone_ = first + count - 1;
  if (!open_) {
    prefixEnd_ = offset + bytes;
  } else if (runEnd_ == offset && runEnd_ > runStart_) {
    runEnd_ += bytes;
  } else {
    writeRun();
    runStart_ = offset;
    runEnd_ = offset + bytes;
  }
}

void RepairWriter::badStretch(std::int64_t index, std::int64_t offset, std::int64_t length,
                              bool counted) {
  if (index == 1 && !context_.state.silenceLoaded) neverOpens_ = true;
  if (counted && !open_ && !neverOpens_) open();
  if (stopped_) return;
  const ReplacementCount rc = countReplacementFrames(length, context_.state.frameLength, counters_);
  if (!rc.fitting) lines_.append(accidentalLine(length, offset));
  if (open_) {
    writeRun();
    // A bad first entry has no previous frame to repeat: it always takes silence.
    const bool fromSilence = context_.inputs.usesSilence() || index == 1;
    const std::uint8_t* frame = fromSilence ? context_.state.ReplacementFrameBuffer.data()
                                            : context_.state.PreviousFrameBuffer.data();
    guarded([&] {
      for (std::int64_t c = 0; c < rc.frames; ++c) context_.target->file().writeBlock(frame, L_);
    });
  }
  sourceSizeSum_ += length;
  lastDone_ = index;
}

void RepairWriter::pendingSlots(std::int64_t first, std::int64_t count) {
  if (first == 1 && !context_.state.silenceLoaded) neverOpens_ = true;
  if (stopped_) return;
  // Each slot is an entry of length 0: no frame, one fewer than the entry stood for.
  counters_.addedFrames -= count;
  lines_.appendNumbered(HeldLines::Pattern::FrameLengthZero, first, count);
  lastDone_ = first + count - 1;
}

void RepairWriter::finish() {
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
  for (std::int64_t i = 1; i <= done; i += kProgressEvery) context_.progress.setPosition(i - 1);
  if (failure_) {
    lines_.replayTo(log, failureMark_);
    throw *failure_;
  }
  lines_.replayTo(log);
  log.append("Size of source file: " + std::to_string(sourceSizeSum_));
  log.append("Added frames: " + std::to_string(counters_.addedFrames));
  log.append("Finished.");
}

}  // namespace tolvane::engine
