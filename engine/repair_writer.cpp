#include "engine/repair_writer.h"

#include <cstdio>
#include <string>

#include "engine/replacement_count_rule.h"

namespace tolvane::engine {
namespace {

// Runs of good frames at least this long are copied by the system; shorter ones are
// cheaper through the write buffer.
constexpr std::int64_t kSystemCopyFrom = 256 << 10;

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

// The first entry that is a good frame by its length but does not begin with 0x0B or is
// not there whole in the source; total + 1 when every good frame passes. The loop ends
// there. A frame whose sync word the scan has read in this run begins with 0x0B without
// another look; the others (a first frame at offset 0, or a table not made by the scan)
// are read. So the loop can copy the frames before the failing one without reading them.
std::int64_t firstFailingFrame(const RunState& state, ByteFile& source, std::int64_t size) {
  const std::int64_t L = state.frameLength;
  for (std::int64_t i = 1; i <= state.totalFrames; ++i) {
    const FrameEntry e = state.entry(i);
    if (e.length != L) continue;
    if (e.offset > size - L) return i;
    if (!e.syncSeen && *source.view(e.offset, 1) != kSyncByte0) return i;
  }
  return state.totalFrames + 1;
}

}  // namespace

PhaseResult writeRepair(RunContext& context) {
  RunState& state = context.state;
  const std::int64_t L = state.frameLength;
  const std::int64_t total = state.totalFrames;

  context.log.append("Fixing...");
  context.progress.setPosition(0);
  context.progress.setMaximum(total - 1);
  context.target.emplace(TargetFile::create(context.inputs.targetPath, context.replaceAllowed));
  ByteFile& target = context.target->file();
  ByteFile& source = *context.source;
  source.seek(0);
  const std::int64_t sourceSize = source.size();
  const std::int64_t failing = firstFailingFrame(state, source, sourceSize);

  std::uint8_t* previous = state.PreviousFrameBuffer.data();
  const std::uint8_t* silence = state.ReplacementFrameBuffer.data();
  std::int64_t sourceSizeSum = 0;
  ReplacementCounters counters;

  // Good frames that follow each other in the source go out as one copied block, so the
  // copy costs what a plain file copy costs rather than a read and a write per frame.
  // PreviousFrameBuffer is filled from the last good frame only when its bytes are
  // needed, which gives the same bytes as reading every frame into it.
  std::int64_t copyStart = 0;
  std::int64_t copyLength = 0;
  std::int64_t lastGoodOffset = -1;  // the frame the buffer stands for; -1 for none yet
  bool previousLoaded = true;        // the buffer already holds that frame's bytes
  auto flushCopy = [&] {
    if (copyLength >= kSystemCopyFrom) {
      target.copyFrom(source, copyStart, copyLength);
    } else if (copyLength > 0) {
      // Short runs join the write buffer, so that even a source in which good and bad
      // entries alternate costs no system call per frame.
      target.writeBlock(source.view(copyStart, copyLength), copyLength);
    }
    copyLength = 0;
  };
  auto loadPrevious = [&] {
    if (previousLoaded) return;
    source.seek(lastGoodOffset);
    source.readBlock(previous, L);
    previousLoaded = true;
  };

  for (std::int64_t i = 1; i <= total; ++i) {
    const FrameEntry e = state.entry(i);
    if (e.length == L) {
      if (i < failing) {
        if (copyLength > 0 && copyStart + copyLength != e.offset) flushCopy();
        if (copyLength == 0) copyStart = e.offset;
        copyLength += L;
        lastGoodOffset = e.offset;
        previousLoaded = false;
      } else {
        // A frame that fails: read it into the buffer as it stands, over the last good one.
        flushCopy();
        loadPrevious();
        source.seek(e.offset);
        const std::int64_t n = source.readBlockCounted(previous, L);
        if (previous[0] != kSyncByte0) {
          const FrameEntry before = state.entry(i - 1);
          context.log.append("wrong begin of frame #" + std::to_string(i) + " at address " +
                             std::to_string(e.offset) + " transfered " + std::to_string(n) +
                             " bytes: " + hexDump(previous));
          context.log.append("prev. frame #" + std::to_string(i - 1) +
                             " address: " + std::to_string(before.offset) +
                             " size: " + std::to_string(before.length));
          context.log.append("Failed.");
          context.writerFailed = true;
        } else {
          context.log.append("Unexpected end of file at frame #" + std::to_string(i) +
                             ", Total frames = " + std::to_string(total));
        }
        lastGoodOffset = -1;  // the buffer now holds this frame's bytes as read
        break;
      }
    } else {
      flushCopy();
      const ReplacementCount rc =
          countReplacementFrames(e.length, e.offset, state.frameLength, counters, context.log);
      // A bad first entry has no previous frame to repeat: it always takes silence.
      const bool fromSilence = context.inputs.usesSilence() || i == 1;
      if (!fromSilence && rc.replacementCount > 0) loadPrevious();
      const std::uint8_t* frame = fromSilence ? silence : previous;
      for (std::int64_t c = 0; c < rc.replacementCount; ++c) target.writeBlock(frame, L);
    }

    sourceSizeSum += e.length;
    if (e.length == 0) context.log.append("frame #" + std::to_string(i) + " length = 0");
    if ((i - 1) % kProgressEvery == 0) context.progress.setPosition(i - 1);
  }
  flushCopy();
  if (lastGoodOffset >= 0) loadPrevious();
  // A full disk must end the run before it can read as a finished repair.
  target.flush();

  context.log.append("Size of source file: " + std::to_string(sourceSizeSum));
  context.log.append("Added frames: " + std::to_string(counters.addedFrames));
  context.log.append("Finished.");
  return PhaseResult::Continue;
}

}  // namespace tolvane::engine
