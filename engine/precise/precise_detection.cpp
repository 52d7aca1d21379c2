/*
 * Finds the stream's format from frames that pass every check in the first bytes of a source.
 * readDetectionWindow reads those bytes once; formatOfGoodFrames walks them from sync word to sync
 * word and tallies each good frame in a cell per sample rate, frame size code pair and layout. It
 * then picks the format and, within it, the layout. detectPreciseFormat copies the choice into the
 * run state and logs it through logDetectedFormat.
 */
#include "engine/precise/precise_detection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/io_error.h"

namespace tolvane::engine {

PreciseDetection formatOfGoodFrames(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kPairs = kFrameSizeCodes / 2;
  // acmod takes 3 bits, so 8 modes times the LFE flag give 16 layouts.
  constexpr std::size_t kLayouts = 16;  // acmod * 2 + lfeon
  // Both frame size codes of a pair share one cell, since the pair alone indexes the bitrate.
  constexpr std::size_t kCells = kSampleRateCodes * kPairs * kLayouts;
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  std::array<std::int64_t, kCells> count{};
  // The number of good frames seen before a cell's first frame; kNever keeps a cell that was never
  // seen from winning a tie.
  std::array<std::int64_t, kCells> firstSeen{};
  firstSeen.fill(kNever);

  PreciseDetection result;
  std::size_t at = 0;
  while (at + kHeaderBytes <= size) {
    const void* found = std::memchr(data + at, kSyncByte0, size - at);
    if (found == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
    // The second sync byte is checked before the header is parsed, so most stray first bytes cost
    // only this comparison.
    const std::optional<Ac3Header> h = at + kHeaderBytes <= size && data[at + 1] == kSyncByte1
                                           ? parseAc3Header(data + at, size - at)
                                           : std::nullopt;
    // A rejected candidate moves on by one byte, not by its claimed length, so a real frame
    // starting inside a false one is still found.
    if (!h || h->frameBytes > size - at || !crcsCheck(data + at, h->frameBytes)) {
      ++at;
      continue;
    }
    const std::size_t cell =
        (h->fscod * kPairs + h->frmsizecod / 2U) * kLayouts + h->acmod * 2U + (h->lfeon ? 1U : 0U);
    // The first frame of a cell records how many good frames came before it.
    if (count[cell]++ == 0) firstSeen[cell] = result.validFrames;
    if (at == 0) result.firstFrameValid = true;
    ++result.validFrames;
    // A sync word inside a good frame is audio data, never the start of another frame.
    at += h->frameBytes;
  }
  // With no good frame every field but the counts stays 0, which detectPreciseFormat reports as an
  // error.
  if (result.validFrames == 0) return result;

  // The format first, over all its layouts, then the layout within that format.
  std::size_t bestFormat = 0;
  std::int64_t bestCount = 0, bestFirst = kNever;
  for (std::size_t format = 0; format < kSampleRateCodes * kPairs; ++format) {
    std::int64_t n = 0, first = kNever;
    for (std::size_t layout = 0; layout < kLayouts; ++layout) {
      n += count[format * kLayouts + layout];
      first = std::min(first, firstSeen[format * kLayouts + layout]);
    }
    // A tie goes to the format seen first: with 5 frames each, a format first seen at good frame 3
    // loses to one first seen at 0. n > 0 keeps an empty format from winning.
    if (n > bestCount || (n == bestCount && n > 0 && first < bestFirst)) {
      bestFormat = format;
      bestCount = n;
      bestFirst = first;
    }
  }
  std::size_t bestLayout = 0;
  std::int64_t layoutCount = 0, layoutFirst = kNever;
  for (std::size_t layout = 0; layout < kLayouts; ++layout) {
    const std::size_t cell = bestFormat * kLayouts + layout;
    if (count[cell] > layoutCount ||
        (count[cell] == layoutCount && count[cell] > 0 && firstSeen[cell] < layoutFirst)) {
      bestLayout = layout;
      layoutCount = count[cell];
      layoutFirst = firstSeen[cell];
    }
  }

  const std::size_t fscod = bestFormat / kPairs;
  const std::size_t pair = bestFormat % kPairs;
  result.formatFrames = bestCount;
  result.format = {kSampleRateByFscod[fscod], kBitrateByCodePair[pair]};
  // The even code of the pair gives the unpadded size.
  result.frameLength = kFrameSizeTable[2 * pair][fscod];
  result.acmod = static_cast<std::uint8_t>(bestLayout / 2);
  result.lfeon = bestLayout % 2 != 0;
  return result;
}

DetectionWindow readDetectionWindow(ByteFile& source, const std::string& path) {
  // An empty source fails here instead of yielding an empty window.
  if (source.size() == 0) throw makeIoError(kReadBeyondEnd, path);
  DetectionWindow w;
  w.size = static_cast<std::size_t>(std::min(source.size(), kPreciseDetectionWindow));
  w.bytes = PageBuffer(w.size);
  source.readExactlyAt(w.bytes.data(), static_cast<std::int64_t>(w.size), 0);
  // True only when the source fits within kPreciseDetectionWindow.
  w.wholeSource = static_cast<std::int64_t>(w.size) == source.size();
  return w;
}

PhaseResult detectPreciseFormat(RunContext& context, const DetectionWindow& window) {
  RunState& state = context.state;
  const PreciseDetection found = formatOfGoodFrames(window.bytes.data(), window.size);
  // The error line keeps the default rules' wording for a length of 0.
  if (found.validFrames == 0) {
    context.log.append("Error: wrong framelength: 0 bytes");
    return PhaseResult::StoppedOnData;
  }
  state.frameLength = found.frameLength;
  state.sampleRate = static_cast<std::uint16_t>(found.format.sampleRate);
  state.bitrate = found.format.bitrate;
  state.channelMode = found.acmod;
  state.lfeOn = found.lfeon;
  logDetectedFormat(context);
  return PhaseResult::Continue;
}

void logDetectedFormat(RunContext& context) {
  const RunState& state = context.state;
  context.log.append("Framelength: " + std::to_string(state.frameLength) + " bytes");
  context.log.append("Bitrate: " + std::to_string(state.bitrate) + " kbps");
  context.log.append("Sample rate: " + std::to_string(state.sampleRate) + " Hz");
}

}  // namespace tolvane::engine
