/*
 * Supplies the silent frame that stands in for bad AC-3 stretches. librarySilence loads it from
 * silence/RATE/LAYOUT/silBITRATE.dat under the start directory and accepts it only when it checks
 * as a good frame of the format. loadPreciseReplacement puts that frame in the run state, or logs
 * a warning so previous good frames are repeated. SilenceFrames does the same per format on first
 * request.
 */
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
  // acmod 0 (1+1) has no folder; the empty name makes librarySilence give nothing and the warning
  // says 1+1.
  if (acmod == 0 || acmod >= kNames.size()) return {};
  return std::string(kNames[acmod]) + (lfeOn ? "-lfe" : "");
}

namespace {

std::string missingSilenceWarning(const FrameFormat& f) {
  const std::string layout = layoutFolder(f.acmod, f.lfeon);
  return "Warning. Couldn't load silence file for layout " +
         (layout.empty() ? std::string("1+1") : layout) + " at " + std::to_string(f.sampleRate) +
         " Hz and " + std::to_string(f.bitrate) + " kbps; previous good frames are repeated";
}

}  // namespace

// Only a good frame of the format, as the scan would take it, will do: anything else would go
// into the target as it is. Only the unpadded size is read, since that is what the writer
// repeats, so a padded 44.1 kHz frame is cut short and refused too.
std::vector<std::uint8_t> librarySilence(const std::string& startDirectory,
                                         const FrameFormat& format) {
  const std::string layout = layoutFolder(format.acmod, format.lfeon);
  const std::string path = startDirectory + "/silence/" + std::to_string(format.sampleRate) + "/" +
                           layout + "/sil" + std::to_string(format.bitrate) + ".dat";
  if (layout.empty() || !fileExists(path)) return {};
  ByteFile file = ByteFile::openForReading(path);
  // A file shorter than the unpadded size gives a shorter buffer, which checkFrame then refuses.
  std::vector<std::uint8_t> frame(std::min<std::size_t>(
      frameBytesOf(format.sampleRate, format.bitrate), static_cast<std::size_t>(file.size())));
  file.readBlock(frame.data(), static_cast<std::int64_t>(frame.size()));
  file.close();
  const FrameCheck check = checkFrame(frame.data(), frame.size(), format.stream());
  const std::optional<Ac3Header> h = parseAc3Header(frame.data(), frame.size());
  // The header's layout must match too, since the folder alone chose it.
  if (check.fault != FrameFault::None || !h || h->acmod != format.acmod || h->lfeon != format.lfeon)
    return {};
  return frame;
}

PhaseResult loadPreciseReplacement(RunContext& context) {
  RunState& state = context.state;
  const FrameFormat format{state.sampleRate, state.bitrate, state.channelMode, state.lfeOn};
  const std::vector<std::uint8_t> frame = librarySilence(context.inputs.startDirectory, format);
  state.silenceLoaded = !frame.empty();
  // Cleared first so no bytes of an earlier frame remain past the end of the new one.
  state.ReplacementFrameBuffer.fill(0);
  if (state.silenceLoaded) {
    std::copy(frame.begin(), frame.end(), state.ReplacementFrameBuffer.begin());
    return PhaseResult::Continue;
  }
  // The run goes on; the writer then repeats previous good frames.
  context.log.append(missingSilenceWarning(format));
  return PhaseResult::Continue;
}

void SilenceFrames::seed(const FrameFormat& format, std::vector<std::uint8_t> frame) {
  // A seeded empty frame stops of() from loading and warning again.
  frames_[format] = std::move(frame);
}

const std::vector<std::uint8_t>& SilenceFrames::of(const FrameFormat& format) {
  const auto found = frames_.find(format);
  if (found != frames_.end()) return found->second;
  // A failed load leaves an empty entry, so the next call finds it and the warning is given once
  // per format.
  std::vector<std::uint8_t>& frame = frames_[format];
  frame = librarySilence(startDirectory_, format);
  if (frame.empty()) warn_(missingSilenceWarning(format));
  return frame;
}

std::string formatChangeLine(std::int64_t frameNumber, const std::string& time,
                             const FrameFormat& format) {
  return "Format change at frame #" + std::to_string(frameNumber) + " (" + time +
         "): " + std::to_string(format.bitrate) + " kbps, " +
         layoutText(format.acmod, format.lfeon);
}

}  // namespace tolvane::engine
