#include "engine/precise/precise_detection.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/format/ac3_frame.h"
#include "engine/io/io_error.h"

namespace tolvane::engine {

PhaseResult detectPreciseFormat(RunContext& context) {
  RunState& state = context.state;
  ByteFile source = ByteFile::openForReading(context.inputs.sourcePath);
  if (source.size() == 0) throw makeIoError(kReadBeyondEnd, context.inputs.sourcePath);
  std::vector<std::uint8_t> window(
      static_cast<std::size_t>(std::min(source.size(), kPreciseDetectionWindow)));
  source.readBlock(window.data(), static_cast<std::int64_t>(window.size()));
  source.close();

  const PreciseDetection found = detectPreciseFormat(window.data(), window.size());
  if (found.validFrames == 0) {
    context.log.append("Error: wrong framelength: 0 bytes");
    return PhaseResult::StoppedOnData;
  }
  state.frameLength = found.frameLength;
  state.sampleRate = static_cast<std::uint16_t>(found.format.sampleRate);
  state.bitrate = found.format.bitrate;
  state.channelMode = found.acmod;
  state.lfeOn = found.lfeon;
  context.log.append("Framelength: " + std::to_string(state.frameLength) + " bytes");
  context.log.append("Bitrate: " + std::to_string(state.bitrate) + " kbps");
  context.log.append("Sample rate: " + std::to_string(state.sampleRate) + " Hz");
  return PhaseResult::Continue;
}

}  // namespace tolvane::engine
