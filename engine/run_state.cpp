/*
 * Fills the lookup tables that map a frame length to its bitrate, a bitrate to a code offset and
 * an index to a sample rate, and keeps the frame table with entry 0 as a fixed empty slot. clear
 * resets a run's working data but not the tables, which stay all zero until fillTables runs, so
 * every lookup before then reads 0.
 */
#include "engine/run_state.h"

#include <algorithm>

namespace tolvane::engine {
namespace {

struct BitrateRow {
  std::uint16_t kbps;
  std::uint16_t length48k;  // bytes at 48 kHz
  std::uint16_t length44k;  // bytes at 44.1 kHz without the padding word; 0 for none
};

constexpr BitrateRow kBitrates[] = {
    {32, 128, 0},      {40, 160, 174},    {48, 192, 208},    {56, 224, 242},    {64, 256, 278},
    {80, 320, 348},    {96, 384, 416},    {112, 448, 486},   {128, 512, 556},   {160, 640, 696},
    {192, 768, 834},   {224, 896, 974},   {256, 1024, 1114}, {320, 1280, 1392}, {384, 1536, 1670},
    {448, 1792, 1950}, {512, 2048, 2228}, {576, 2304, 2506}, {640, 2560, 0},
};

// Returns 0 for any index outside the table, so the callers below need only reject values under 1.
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
  // Size 1 keeps entry 0 in place, so a first setEntry of index 1 takes the push_back path.
  FrameTable.assign(1, FrameEntry{});
  FragmentList.assign(1, FrameEntry{});
  Histogram = LengthHistogram{};
  PreviousFrameBuffer.fill(0);
  ReplacementFrameBuffer.fill(0);
}

void RunState::fillTables() {
  for (std::size_t r = 0; r < std::size(kBitrates); ++r) {
    const BitrateRow& row = kBitrates[r];
    BitrateByLength[row.length48k] = row.kbps;
    if (row.length44k != 0) BitrateByLength[row.length44k] = row.kbps;
    // The offset is twice the row number less 16: 32 kbps in row 0 gets -16, and 48 kbps in row 2
    // gets -12.
    CodeOffsetByBitrate[row.kbps] = 2 * static_cast<std::int32_t>(r) - 16;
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
  // For example, code byte 0 at 32 kbps gives index 0 - (-16) = 16, which reads 48000.
  return sampleRateOfIndex(static_cast<std::int64_t>(codeByte) - codeOffsetOfBitrate(bitrate));
}

void RunState::setEntrySlow(std::int64_t index, FrameEntry e) {
  if (index < 1) return;  // entry 0 is never written
  const auto i = static_cast<std::size_t>(index);
  // Writing past the end fills any gap with default entries, which read as (0, 0).
  if (i >= FrameTable.size()) FrameTable.resize(i + 1);
  FrameTable[i] = e;
}

void RunState::reserveEntries(std::int64_t count) {
  if (count > 0) FrameTable.reserve(static_cast<std::size_t>(count) + 1);
}

void RunState::trimEntries() {
  // With totalFrames at 0 or below, only entry 0 remains.
  FrameTable.resize(static_cast<std::size_t>(std::max<std::int64_t>(totalFrames, 0)) + 1);
}

}  // namespace tolvane::engine
