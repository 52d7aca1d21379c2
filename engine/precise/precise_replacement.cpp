#include "engine/precise/precise_replacement.h"

#include <algorithm>
#include <array>
#include <optional>

#include "engine/format/ac3_frame.h"
#include "engine/io/byte_file.h"

namespace tolvane::engine {

std::string layoutFolder(std::uint8_t acmod, bool lfeOn) {
  static constexpr std::array<const char*, 8> kNames = {"",    "1.0", "2.0", "3.0",
                                                        "2.1", "3.1", "2.2", "3.2"};
  if (acmod == 0 || acmod >= kNames.size()) return {};
  return std::string(kNames[acmod]) + (lfeOn ? "-lfe" : "");
}

namespace {

// Whether the file at path begins with one good frame of the stream, as the scan would take
// it: sync word, the stream's rate and bitrate, an AC-3 bitstream id, the stream's layout and
// both CRC words. Anything else would go into the target as it is. Only the unpadded size is
// read, since that is what the writer repeats, so a padded 44.1 kHz frame is cut short and
// refused too. The frame is left in the replacement buffer.
bool loadFrameOfTheStream(const std::string& path, RunState& state) {
  const std::uint16_t frameBytes = frameBytesOf(state.sampleRate, state.bitrate);
  ByteFile file = ByteFile::openForReading(path);
  const std::int64_t available = std::min<std::int64_t>(file.size(), frameBytes);
  file.readBlock(state.ReplacementFrameBuffer.data(), available);
  file.close();
  const std::uint8_t* frame = state.ReplacementFrameBuffer.data();
  const auto bytes = static_cast<std::size_t>(available);
  const FrameCheck check = checkFrame(frame, bytes, {state.sampleRate, state.bitrate});
  if (check.fault != FrameFault::None) return false;
  const std::optional<Ac3Header> h = parseAc3Header(frame, bytes);
  return h && h->acmod == state.channelMode && h->lfeon == state.lfeOn;
}

}  // namespace

PhaseResult loadPreciseReplacement(RunContext& context) {
  RunState& state = context.state;
  state.silenceLoaded = false;
  const std::string layout = layoutFolder(state.channelMode, state.lfeOn);
  const std::string path = context.inputs.startDirectory + "/silence/" +
                           std::to_string(state.sampleRate) + "/" + layout + "/sil" +
                           std::to_string(state.bitrate) + ".dat";
  if (!layout.empty() && fileExists(path) && loadFrameOfTheStream(path, state)) {
    state.silenceLoaded = true;
    return PhaseResult::Continue;
  }
  state.ReplacementFrameBuffer.fill(0);
  context.log.append("Warning. Couldn't load silence file for layout " +
                     (layout.empty() ? std::string("1+1") : layout) + " at " +
                     std::to_string(state.sampleRate) + " Hz and " + std::to_string(state.bitrate) +
                     " kbps; previous good frames are repeated");
  return PhaseResult::Continue;
}

}  // namespace tolvane::engine
