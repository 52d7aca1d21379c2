#include "engine/run/run_state.h"

#include <algorithm>

namespace tolvane::engine {
namespace {

template <typename Table>
auto lookup(const Table& table, std::int64_t index) -> typename Table::value_type {
  if (index < 0 || index >= static_cast<std::int64_t>(table.size())) return 0;
  return table[static_cast<std::size_t>(index)];
}

}  // namespace

RunState::RunState() { clear(); }

void RunState::clear() {
  frameLength = 0;
  sampleRate = 0;
  totalFrames = 0;
  badCount = 0;
  silenceLoaded = false;
  bitrate = 0;
  channelMode = 0;
  lfeOn = false;
  eac3 = Eac3Stream{};
  sourceKind = SourceKind::Raw;
  track.reset();
  firstVideoPts.reset();
  writtenStartPts.reset();
  PreviousFrameBuffer.fill(0);
  ReplacementFrameBuffer.fill(0);
}

// All three tables come from the frame-size table by one rule, over the even (unpadded) code
// of each bitrate's pair at each rate. A bitrate's code offset is its even code less that of
// 128 kbit/s, so a code byte less the offset of its bitrate is the code byte the same rate has
// at 128 kbit/s: 16, 80 or 144, the rate's index. The unpadded sizes at 48 and 44.1 kHz name
// their bitrate, except the 44.1 kHz sizes of the lowest and highest bitrates (138 and 2,786
// bytes), which are not looked up; 32 kHz sizes are not listed.
void RunState::fillTables() {
  constexpr std::size_t kPairs = kBitrateByCodePair.size();
  constexpr std::int32_t kCodeAt128 = 2 * 8;  // the even code of 128 kbit/s, the ninth pair
  for (std::size_t pair = 0; pair < kPairs; ++pair) {
    const std::uint16_t kbps = kBitrateByCodePair[pair];
    const auto evenCode = static_cast<std::int32_t>(2 * pair);
    CodeOffsetByBitrate[kbps] = evenCode - kCodeAt128;
    for (std::size_t fscod = 0; fscod < kSampleRateByFscod.size(); ++fscod) {
      const auto codeByte = static_cast<std::int32_t>(fscod << 6) + evenCode;
      SampleRateByIndex[static_cast<std::size_t>(codeByte - CodeOffsetByBitrate[kbps])] =
          static_cast<std::uint16_t>(kSampleRateByFscod[fscod]);
      const bool listed = fscod == 0 || (fscod == 1 && pair > 0 && pair + 1 < kPairs);
      if (listed) BitrateByLength[kFrameSizeTable[2 * pair][fscod]] = kbps;
    }
  }
}

std::uint16_t RunState::bitrateOfLength(std::int64_t length) const {
  return length < 1 ? 0 : lookup(BitrateByLength, length);
}

std::int32_t RunState::codeOffsetOfBitrate(std::int64_t bitrate) const {
  return bitrate < 1 ? 0 : lookup(CodeOffsetByBitrate, bitrate);
}

std::uint16_t RunState::sampleRateOfIndex(std::int64_t index) const {
  return index < 1 ? 0 : lookup(SampleRateByIndex, index);
}

std::uint16_t RunState::sampleRateOf(std::uint8_t codeByte, std::int64_t bitrate) const {
  return sampleRateOfIndex(static_cast<std::int64_t>(codeByte) - codeOffsetOfBitrate(bitrate));
}

}  // namespace tolvane::engine
