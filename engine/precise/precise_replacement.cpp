#include "engine/precise/precise_replacement.h"

#include <array>

#include "engine/format/ac3_frame.h"
#include "engine/io/byte_file.h"

namespace tolvane::engine {

std::string layoutFolder(std::uint8_t acmod, bool lfeOn) {
  static constexpr std::array<const char*, 8> kNames = {"",    "1.0", "2.0", "3.0",
                                                        "2.1", "3.1", "2.2", "3.2"};
  if (acmod == 0 || acmod >= kNames.size()) return {};
  return std::string(kNames[acmod]) + (lfeOn ? "-lfe" : "");
}

PhaseResult loadPreciseReplacement(RunContext& context) {
  RunState& state = context.state;
  state.silenceLoaded = false;
  const std::string layout = layoutFolder(state.channelMode, state.lfeOn);
  const std::string path = context.inputs.startDirectory + "/silence/" +
                           std::to_string(state.sampleRate) + "/" + layout + "/sil" +
                           std::to_string(state.bitrate) + ".dat";
  if (!layout.empty() && fileExists(path)) {
    ByteFile file = ByteFile::openForReading(path);
    file.readBlock(state.ReplacementFrameBuffer.data(),
                   frameBytesOf(state.sampleRate, state.bitrate));
    file.close();
    state.silenceLoaded = true;
    return PhaseResult::Continue;
  }
  context.log.append("Warning. Couldn't load silence file for layout " +
                     (layout.empty() ? std::string("1+1") : layout) + " at " +
                     std::to_string(state.sampleRate) + " Hz and " + std::to_string(state.bitrate) +
                     " kbps; previous good frames are repeated");
  return PhaseResult::Continue;
}

}  // namespace tolvane::engine
