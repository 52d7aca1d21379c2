/*
 * Finds the frame length by reading the first 23,040 bytes of the source one at a time and
 * counting how often each distance between successive sync words occurs; the most frequent
 * distance becomes frameLength. The bitrate that length implies is looked up, and a length with
 * none stops the run. The sample rate comes from the code byte of the last sync word seen, with
 * one warning if that byte changed along the way.
 */
#include "engine/classic/frame_length_detection.h"

#include <array>
#include <string>

namespace tolvane::engine {
namespace {

constexpr std::int32_t kDetectionWindow = 23040;  // bytes, offsets 0 to 23,039

struct HistogramPair {
  std::int32_t count = 0;
  std::uint16_t length = 0;
};

// Distances between sync words and how often each was seen, in the order first seen. The
// window holds at most 214 distinct distances, so 255 never fill.
struct LengthHistogram {
  // Slot 0 stays empty so nextFree can start at 1; a uint8_t nextFree leaves room for 255
  // distances.
  std::array<HistogramPair, 256> pairs{};  // used from index 1
  std::uint8_t nextFree = 1;
};

// A distance already seen gets its count raised; a new one takes the next free slot. Example:
// distances 1536, 1536, 800 give pairs (2, 1536) and (1, 800).
void countDistance(LengthHistogram& h, std::uint16_t distance) {
  for (int i = 1; i < h.nextFree; ++i) {
    if (h.pairs[static_cast<std::size_t>(i)].length == distance) {
      ++h.pairs[static_cast<std::size_t>(i)].count;
      return;
    }
  }
  h.pairs[h.nextFree] = HistogramPair{1, distance};
  ++h.nextFree;
}

}  // namespace

PhaseResult detectFrameLength(RunContext& context) {
  RunState& state = context.state;
  LengthHistogram histogram;

  ByteFile& source = context.sourceFile();
  source.seek(0);
  // n counts the bytes read so far, so a sync word whose second byte was just read starts at
  // offset n - 2.
  std::int32_t n = 1;
  std::uint8_t older = 0;
  std::int32_t lastSyncOffset = 0;
  std::uint8_t lastCodeByte = 0;
  bool rateWarningGiven = false;

  for (;;) {
    const std::uint8_t newer = source.readByte();
    // n == 2 would be a sync word at offset 0, which is already lastSyncOffset; skipping it keeps
    // a distance of 0 out of the histogram.
    if (older == kSyncByte0 && newer == kSyncByte1 && n != 2) {
      const std::int32_t s = n - 2;
      // Reads the code byte at its fixed offset from the sync word, then seeks back to just after
      // the sync word so the byte-by-byte scan resumes where it left off.
      source.seek(s + kCodeByteOffset);
      const std::uint8_t codeByte = source.readByte();
      source.seek(s + 2);
      if (codeByte != lastCodeByte) {
        if (lastCodeByte != 0 && !rateWarningGiven) {
          context.log.append("Warning. Sample rate is not constant.");
          rateWarningGiven = true;
        }
        lastCodeByte = codeByte;
      }
      // The first distance counted runs from offset 0 to the first sync word found after it.
      countDistance(histogram, static_cast<std::uint16_t>(s - lastSyncOffset));
      lastSyncOffset = s;
    }
    older = newer;
    if (source.atEnd()) break;
    // n reaches 23,041 right after the byte at offset 23,039 was read, which is the window's last
    // byte.
    if (++n == kDetectionWindow + 1) break;
  }

  std::int32_t best = 0;
  for (int i = 1; i < histogram.nextFree; ++i) {
    const HistogramPair& pair = histogram.pairs[static_cast<std::size_t>(i)];
    // Strict comparison keeps the length seen first when two counts tie.
    if (pair.count > best) {
      best = pair.count;
      state.frameLength = pair.length;
    }
  }

  const std::uint16_t bitrate = state.bitrateOfLength(state.frameLength);
  if (bitrate == 0) {
    context.log.append("Error: wrong framelength: " + std::to_string(state.frameLength) + " bytes");
    return PhaseResult::StoppedOnData;
  }
  context.log.append("Framelength: " + std::to_string(state.frameLength) + " bytes");
  context.log.append("Bitrate: " + std::to_string(bitrate) + " kbps");
  state.sampleRate = state.sampleRateOf(lastCodeByte, bitrate);

  if (state.sampleRate != 0) {
    context.log.append("Sample rate: " + std::to_string(state.sampleRate) + " Hz");
  } else {
    context.log.append("Warning. Couldn't find sample rate.");
  }
  return PhaseResult::Continue;
}

}  // namespace tolvane::engine
