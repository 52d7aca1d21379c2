/*
 * Finds, loads and caches the silent frame that replaces bad E-AC-3 slots. A file is looked up
 * under the start directory's silence/eac3 folder by rate, layout and block count. It is accepted
 * only as one whole, CRC-checked frame that opens a slot with the stream's rate, blocks and
 * substream 0 layout. Eac3Silences keeps one frame per shape, loaded at most once, and reuses the
 * last padded copy.
 */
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
  // A missing file means no silence rather than a failure. A file larger than the largest E-AC-3
  // frame is refused before any byte is read.
  if (!fileExists(path)) return std::nullopt;
  ByteFile file = ByteFile::openForReading(path);
  if (file.size() > static_cast<std::int64_t>(kLargestEac3Frame)) return std::nullopt;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(file.size()));
  file.readBlock(frame.data(), file.size());
  file.close();
  const std::optional<Eac3Header> h = parseEac3Header(frame.data(), frame.size());
  const SlotFrameShape& first = shape.frame[0];
  // The header's frame size must equal the file's size, so a file holding trailing bytes or two
  // frames is refused.
  if (!h || h->frameBytes != frame.size() || !h->opensSlot() || h->sampleRate != shape.sampleRate ||
      h->blocks != shape.blocks || h->acmod != first.acmod || h->lfeon != first.lfeon ||
      !eac3CrcChecks(frame.data(), frame.size())) {
    return std::nullopt;
  }
  return frame;
}

}  // namespace

std::vector<std::uint8_t> eac3LibrarySilence(const std::string& startDirectory,
                                             const SlotShape& shape) {
  const std::string layout = layoutFolder(shape.frame[0].acmod, shape.frame[0].lfeon);
  // An empty layout folder name means no silence is looked for. The warning below shows that
  // layout as 1+1.
  if (layout.empty()) return {};
  const std::string path = startDirectory + "/silence/eac3/" + std::to_string(shape.sampleRate) +
                           "/" + layout + "/blocks" + std::to_string(shape.blocks) + ".dat";
  std::optional<std::vector<std::uint8_t>> frame = silentFrame(path, shape);
  return frame ? std::move(*frame) : std::vector<std::uint8_t>{};
}

std::string missingEac3SilenceWarning(const SlotShape& shape) {
  const std::string layout = layoutFolder(shape.frame[0].acmod, shape.frame[0].lfeon);
  return "Warning. Couldn't load silence file for layout " +
         (layout.empty() ? std::string("1+1") : layout) + " at " +
         std::to_string(shape.sampleRate) + " Hz and " + std::to_string(shape.blocks) +
         " blocks; previous good frames are repeated";
}

PhaseResult loadPreciseStreamReplacement(RunContext& context) {
  RunState& state = context.state;
  if (!state.eac3.active) return loadPreciseReplacement(context);
  const SlotShape& shape = state.eac3.shape;
  const std::string layout = layoutFolder(shape.frame[0].acmod, shape.frame[0].lfeon);
  state.eac3.silence = eac3LibrarySilence(context.inputs.startDirectory, shape);
  state.silenceLoaded = !state.eac3.silence.empty();
  if (!state.silenceLoaded) {
    context.log.append(missingEac3SilenceWarning(shape));
  } else if (shape.frames > 1 && context.inputs.usesSilence()) {
    context.log.append("Warning. No silence for the dependent substreams: silence in layout " +
                       layout +
                       " stands in for whole frames; only --mode previous keeps their channels "
                       "and objects carried in extension data");
  }
  return PhaseResult::Continue;
}

std::size_t paddedEac3Size(std::size_t silentBytes, std::int64_t bytes) {
  // Rounds bytes down to even, then clamps it between the silent frame's size and the largest
  // frame. For example, with a 512-byte silent frame, 1,537 gives 1,536 and 301 gives 512.
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(bytes & ~std::int64_t{1}, static_cast<std::int64_t>(silentBytes),
                               static_cast<std::int64_t>(kLargestEac3Frame)));
}

std::vector<std::uint8_t> paddedEac3Silence(const std::vector<std::uint8_t>& silent,
                                            std::int64_t bytes) {
  return padEac3Frame(silent.data(), silent.size(), paddedEac3Size(silent.size(), bytes));
}

void Eac3Silences::seed(const SlotShape& shape, std::vector<std::uint8_t> frame) {
  frames_.emplace_back(shape, std::move(frame));
}

const std::vector<std::uint8_t>& Eac3Silences::of(const SlotShape& shape) {
  // A failed load stores an empty frame as well, so each shape's warning is given once and its
  // file is read once.
  for (const auto& [known, frame] : frames_)
    if (known == shape) return frame;
  std::vector<std::uint8_t> frame = eac3LibrarySilence(startDirectory_, shape);
  if (frame.empty()) warn_(missingEac3SilenceWarning(shape));
  return frames_.emplace_back(shape, std::move(frame)).second;
}

const std::vector<std::uint8_t>& Eac3Silences::padded(const std::vector<std::uint8_t>& silent,
                                                      std::int64_t bytes) {
  // The padded frame is rebuilt only when the source frame or the padded size changes. The
  // comparison uses the clamped size, so requests that round to the same size reuse the copy.
  if (paddedFrom_ != &silent || padded_.size() != paddedEac3Size(silent.size(), bytes)) {
    padded_ = paddedEac3Silence(silent, bytes);
    paddedFrom_ = &silent;
  }
  return padded_;
}

}  // namespace tolvane::engine
