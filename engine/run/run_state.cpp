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
  Histogram = LengthHistogram{};
  PreviousFrameBuffer.fill(0);
  ReplacementFrameBuffer.fill(0);
}

void RunState::fillTables() {
  constexpr std::size_t kRates = kBitrateByCodePair.size();
  for (std::size_t r = 0; r < kRates; ++r) {
    const std::uint16_t kbps = kBitrateByCodePair[r];
    const auto& sizes = kFrameSizeTable[2 * r];  // the even code of the pair: no padding word
    BitrateByLength[sizes[0]] = kbps;            // 48 kHz
    // 44.1 kHz, but only from 40 to 576 kbit/s: the lengths 138 and 2,786 are not looked up.
    if (r > 0 && r + 1 < kRates) BitrateByLength[sizes[1]] = kbps;
    CodeOffsetByBitrate[kbps] = 2 * static_cast<std::int32_t>(r) - 16;
  }
  SampleRateByIndex[16] = 48000;
  SampleRateByIndex[80] = 44100;
  SampleRateByIndex[144] = 32000;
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
