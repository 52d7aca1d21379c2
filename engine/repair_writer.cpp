#include "engine/repair_writer.h"

#include <cstdio>
#include <string>

#include "engine/replacement_count_rule.h"

namespace tolvane::engine {
namespace {

constexpr std::int64_t kProgressEvery = 5000;  // entries between two moves of the bar
constexpr std::uint8_t kSync0 = 0x0B;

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

PhaseResult writeRepair(RunContext& context) {
  RunState& state = context.state;
  const std::int64_t L = state.frameLength;
  const std::int64_t total = state.totalFrames;

  context.log.append("Fixing...");
  context.progress.setPosition(0);
  context.progress.setMaximum(total - 1);
  context.target.emplace(ByteFile::createForWriting(context.inputs.targetPath));
  ByteFile& target = *context.target;
  ByteFile& source = *context.source;
  source.seek(0);

  std::uint8_t* previous = state.PreviousFrameBuffer.data();
  const std::uint8_t* silence = state.ReplacementFrameBuffer.data();
  std::int64_t sourceSizeSum = 0;
  ReplacementCounters counters;

  for (std::int64_t i = 1; i <= total; ++i) {
    const FrameEntry e = state.entry(i);
    if (e.length == L) {
      source.seek(e.offset);
      const std::int64_t n = source.readBlockCounted(previous, L);
      if (previous[0] != kSync0) {
        const FrameEntry before = state.entry(i - 1);
        context.log.append("wrong begin of frame #" + std::to_string(i) + " at address " +
                           std::to_string(e.offset) + " transfered " + std::to_string(n) +
                           " bytes: " + hexDump(previous));
        context.log.append("prev. frame #" + std::to_string(i - 1) + " address: " +
                           std::to_string(before.offset) + " size: " +
                           std::to_string(before.length));
        context.log.append("Failed.");
        break;
      }
      if (n != L) {
        context.log.append("Unexpected end of file at frame #" + std::to_string(i) +
                           ", Total frames = " + std::to_string(total));
        break;
      }
      target.writeBlock(previous, n);
    } else {
      const ReplacementCount rc =
          countReplacementFrames(e.length, e.offset, state.frameLength, counters, context.log);
      // A bad first entry has no previous frame to repeat: it always takes silence.
      const std::uint8_t* frame = (context.inputs.ReplaceMode == 0 || i == 1) ? silence : previous;
      for (std::int64_t c = 0; c < rc.replacementCount; ++c) target.writeBlock(frame, L);
    }

    sourceSizeSum += e.length;
    if (e.length == 0) context.log.append("frame #" + std::to_string(i) + " length = 0");
    if ((i - 1) % kProgressEvery == 0) context.progress.setPosition(i - 1);
  }

  context.log.append("Size of source file: " + std::to_string(sourceSizeSum));
  context.log.append("Added frames: " + std::to_string(counters.addedFrames));
  context.log.append("Finished.");
  return PhaseResult::Continue;
}

}  // namespace tolvane::engine
