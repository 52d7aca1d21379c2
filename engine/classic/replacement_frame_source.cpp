/*
 * Loads frameLength bytes of the silence frame for the stream's sample rate and bitrate into
 * ReplacementFrameBuffer. A missing file stops the run only when the inputs use silence; otherwise
 * the run goes on with a warning.
 */
#include "engine/classic/replacement_frame_source.h"

#include <string>

namespace tolvane::engine {

std::string silencePath(const RunContext& context) {
  const RunState& state = context.state;
  // Example: 48000 Hz at 192 kbps gives startDirectory + "/silence/48000/sil192.dat".
  return context.inputs.startDirectory + "/silence/" + std::to_string(state.sampleRate) + "/sil" +
         std::to_string(state.bitrateOfLength(state.frameLength)) + ".dat";
}

PhaseResult loadReplacementFrame(RunContext& context) {
  RunState& state = context.state;
  // Cleared first so a failed load never leaves the flag from an earlier load set.
  state.silenceLoaded = false;
  const std::string path = silencePath(context);

  if (fileExists(path)) {
    ByteFile file = ByteFile::openForReading(path);
    file.readBlock(state.ReplacementFrameBuffer.data(), state.frameLength);
    file.close();
    state.silenceLoaded = true;
    return PhaseResult::Continue;
  }
  if (context.inputs.usesSilence()) {
    context.notices.showError("Couldn't load silence file");
    return PhaseResult::StoppedByCheck;
  }
  context.log.append("Warning. Couldn't load silence file");
  return PhaseResult::Continue;
}

}  // namespace tolvane::engine
