#include "engine/precise/eac3_replacement.h"

#include <algorithm>
#include <optional>
#include <string>

#include "engine/format/eac3_frame.h"
#include "engine/io/byte_file.h"
#include "engine/precise/precise_replacement.h"

namespace tolvane::engine {
namespace {

// The file's frame, when it is one good silent frame of the stream's first substream.
std::optional<std::vector<std::uint8_t>> silentFrame(const std::string& path,
                                                     const SlotShape& shape) {
  if (!fileExists(path)) return std::nullopt;
  ByteFile file = ByteFile::openForReading(path);
  if (file.size() > static_cast<std::int64_t>(kLargestEac3Frame)) return std::nullopt;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(file.size()));
  file.readBlock(frame.data(), file.size());
  file.close();
  const std::optional<Eac3Header> h = parseEac3Header(frame.data(), frame.size());
  const SlotFrameShape& first = shape.frame[0];
  if (!h || h->frameBytes != frame.size() || !h->opensSlot() || h->sampleRate != shape.sampleRate ||
      h->blocks != shape.blocks || h->acmod != first.acmod || h->lfeon != first.lfeon ||
      !eac3CrcChecks(frame.data(), frame.size())) {
    return std::nullopt;
  }
  return frame;
}

}  // namespace

PhaseResult loadPreciseStreamReplacement(RunContext& context) {
  RunState& state = context.state;
  if (!state.eac3.active) return loadPreciseReplacement(context);
  state.silenceLoaded = false;
  const SlotShape& shape = state.eac3.shape;
  const std::string layout = layoutFolder(shape.frame[0].acmod, shape.frame[0].lfeon);
  const std::string rate = std::to_string(shape.sampleRate);
  const std::string blocks = std::to_string(shape.blocks);
  if (!layout.empty()) {
    const std::string path = context.inputs.startDirectory + "/silence/eac3/" + rate + "/" +
                             layout + "/blocks" + blocks + ".dat";
    if (std::optional<std::vector<std::uint8_t>> frame = silentFrame(path, shape)) {
      state.eac3.silence = std::move(*frame);
      state.silenceLoaded = true;
    }
  }
  if (!state.silenceLoaded) {
    context.log.append("Warning. Couldn't load silence file for layout " +
                       (layout.empty() ? std::string("1+1") : layout) + " at " + rate + " Hz and " +
                       blocks + " blocks; previous good frames are repeated");
  } else if (shape.frames > 1 && context.inputs.usesSilence()) {
    context.log.append("Warning. No silence for the dependent substreams: silence in layout " +
                       layout +
                       " stands in for whole frames; only --mode previous keeps their channels "
                       "and objects carried in extension data");
  }
  return PhaseResult::Continue;
}

std::size_t paddedEac3Size(std::size_t silentBytes, std::int64_t bytes) {
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(bytes & ~std::int64_t{1}, static_cast<std::int64_t>(silentBytes),
                               static_cast<std::int64_t>(kLargestEac3Frame)));
}

std::vector<std::uint8_t> paddedEac3Silence(const std::vector<std::uint8_t>& silent,
                                            std::int64_t bytes) {
  return padEac3Frame(silent.data(), silent.size(), paddedEac3Size(silent.size(), bytes));
}

}  // namespace tolvane::engine
