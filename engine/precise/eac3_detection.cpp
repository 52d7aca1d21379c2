/*
 * Decides whether a source is E-AC-3 rather than AC-3 by checking the same bytes under both
 * syntaxes. On E-AC-3, the phase copies the detected slot shape and typical slot size into the run
 * state; otherwise it passes the already-read window to the AC-3 detection.
 */
#include "engine/precise/eac3_detection.h"

#include "engine/format/eac3_frame.h"
#include "engine/io/byte_file.h"
#include "engine/io/io_error.h"
#include "engine/precise/precise_detection.h"

namespace tolvane::engine {
namespace {

// E-AC-3 must have at least one good slot and strictly more good frames than the AC-3 count. A tie
// therefore goes to AC-3.
bool enhancedWins(const Eac3Detection& enhanced, const std::uint8_t* data, std::size_t size) {
  return enhanced.validSlots > 0 &&
         enhanced.validFrames > formatOfGoodFrames(data, size).validFrames;
}

}  // namespace

bool looksLikeEac3(const std::uint8_t* data, std::size_t size, bool wholeSource) {
  return enhancedWins(detectEac3Format(data, size, wholeSource), data, size);
}

bool sourceLooksLikeEac3(const std::string& path) {
  try {
    if (probeFile(path) != FileKind::Regular) return false;
    ByteFile source = ByteFile::openForReading(path);
    const DetectionWindow w = readDetectionWindow(source, path);
    return looksLikeEac3(w.bytes.data(), w.size, w.wholeSource);
  } catch (const IoError&) {
    // A read failure anywhere above, including one from probing or opening the file, means not
    // E-AC-3 rather than an error.
    return false;
  }
}

PhaseResult detectPreciseStream(RunContext& context) {
  RunState& state = context.state;
  const DetectionWindow w = readDetectionWindow(context.sourceFile(), context.inputs.sourcePath);
  const Eac3Detection found = detectEac3Format(w.bytes.data(), w.size, w.wholeSource);
  if (!enhancedWins(found, w.bytes.data(), w.size)) return detectPreciseFormat(context, w);

  state.eac3.active = true;
  state.eac3.shape = found.shape;
  state.eac3.typicalSlotBytes = found.typicalSlotBytes;
  state.eac3.sizesVary = found.sizesVary;
  const SlotFrameShape& first = found.shape.frame[0];
  // Frame length and bitrate both come from the typical slot size, so a stream whose slots vary
  // still logs one value. The bitrate counts 256 samples per block.
  state.frameLength = static_cast<std::int32_t>(found.typicalSlotBytes);
  state.sampleRate = static_cast<std::uint16_t>(found.shape.sampleRate);
  state.bitrate = static_cast<std::uint16_t>(
      eac3Bitrate(found.typicalSlotBytes, found.shape.sampleRate, found.shape.blocks * 256U));
  state.channelMode = first.acmod;
  state.lfeOn = first.lfeon;
  logDetectedFormat(context);
  return PhaseResult::Continue;
}

}  // namespace tolvane::engine
