// Run state: the three lookup tables, and Clear.
#include "engine/run/run_state.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tolvane::engine {
namespace {

// Builds each test's state the way a run does, clear and then fillTables, so every lookup below
// reads tables filled after a clear.
RunState filledState() {
  RunState s;
  s.clear();
  s.fillTables();
  return s;
}

// One row per bitrate: the 48 kHz length and, where one exists, the unpadded 44.1 kHz one.
// Written out here on purpose rather than taken from the engine's frame-size table: this copy
// is the check that the tables built from it say what the stream format says.
struct BitrateRow {
  int kbps;
  int first;
  int second;  // 0: none
  // The amount sampleRateOf subtracts from a code byte to get a sample-rate index; 16 + codeOffset
  // is the bitrate's even 48 kHz code, so 448 kbit/s has 16 + 14 = 30, the 0x1E used further down.
  int codeOffset;
};

void PrintTo(const BitrateRow& c, std::ostream* os) { *os << c.kbps << " kbit/s"; }

// Nineteen rows, with a 44.1 kHz length in all but 32 and 640 kbit/s: 19 + 17 = 36 lengths, the
// count the scan below expects. Each 48 kHz length is four times the bitrate, as 384 kbit/s gives
// 1536.
const BitrateRow kBitrateRows[] = {
    {32, 128, 0, -16},     {40, 160, 174, -14},   {48, 192, 208, -12},   {56, 224, 242, -10},
    {64, 256, 278, -8},    {80, 320, 348, -6},    {96, 384, 416, -4},    {112, 448, 486, -2},
    {128, 512, 556, 0},    {160, 640, 696, 2},    {192, 768, 834, 4},    {224, 896, 974, 6},
    {256, 1024, 1114, 8},  {320, 1280, 1392, 10}, {384, 1536, 1670, 12}, {448, 1792, 1950, 14},
    {512, 2048, 2228, 16}, {576, 2304, 2506, 18}, {640, 2560, 0, 20},
};

class BitrateRowTest : public ::testing::TestWithParam<BitrateRow> {};

TEST_P(BitrateRowTest, LengthsMapToTheRowBitrateAndTheBitrateToItsCodeOffset) {
  const RunState s = filledState();
  const BitrateRow& row = GetParam();
  EXPECT_EQ(s.bitrateOfLength(row.first), row.kbps);
  // Also reads the public array directly, so the stored entry is checked and not only the method's
  // answer.
  EXPECT_EQ(s.BitrateByLength[static_cast<std::size_t>(row.first)], row.kbps);
  if (row.second != 0) {
    EXPECT_EQ(s.bitrateOfLength(row.second), row.kbps);
  }
  EXPECT_EQ(s.codeOffsetOfBitrate(row.kbps), row.codeOffset);
  // The even frame-size code of this bitrate at 48 kHz is the sample-rate index 16.
  const auto evenCode48k = static_cast<std::uint8_t>(16 + row.codeOffset);
  EXPECT_EQ(s.sampleRateOf(evenCode48k, row.kbps), 48000);
  // Adding 0x40 or 0x80 moves the index from 16 to 80 or 144, the 44.1 and 32 kHz entries; adding
  // 1 gives the odd index 17, which has no entry.
  EXPECT_EQ(s.sampleRateOf(static_cast<std::uint8_t>(evenCode48k + 0x40), row.kbps), 44100);
  EXPECT_EQ(s.sampleRateOf(static_cast<std::uint8_t>(evenCode48k + 0x80), row.kbps), 32000);
  EXPECT_EQ(s.sampleRateOf(static_cast<std::uint8_t>(evenCode48k + 1), row.kbps), 0);
}

// The name generator turns each row into a test name such as Kbps448.
INSTANTIATE_TEST_SUITE_P(AllBitrates, BitrateRowTest, ::testing::ValuesIn(kBitrateRows),
                         [](const auto& info) { return "Kbps" + std::to_string(info.param.kbps); });

TEST(RunStateTablesTest, OnlyTheListedIndicesHaveEntries) {
  const RunState s = filledState();
  int lengths = 0, offsets = 0, rates = 0;
  // Runs from below zero to past the largest length of 2560, so a stray entry anywhere in that
  // range is counted.
  for (int i = -10; i <= 5000; ++i) {
    if (s.bitrateOfLength(i) != 0) ++lengths;
    if (s.codeOffsetOfBitrate(i) != 0) ++offsets;
    if (s.sampleRateOfIndex(i) != 0) ++rates;
  }
  EXPECT_EQ(lengths, 36);
  // 128 kbit/s has the value 0 and so reads like no entry.
  EXPECT_EQ(offsets, 18);
  // The three rates sit at indices 16, 80 and 144.
  EXPECT_EQ(rates, 3);
}

struct LookupCase {
  const char* name;
  // 64 bits wide so the Huge case, 5,000,000,000, reaches the lookup as it is and is not cut to a
  // 32-bit value.
  std::int64_t index;
  int expected;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class BitrateOfLengthTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(BitrateOfLengthTest, ReadsTheTable) {
  EXPECT_EQ(filledState().bitrateOfLength(GetParam().index), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, BitrateOfLengthTest,
    ::testing::Values(LookupCase{"L1536", 1536, 384}, LookupCase{"L1670", 1670, 384},
                      LookupCase{"L2786PaddedOr640At44k", 2786, 0},
                      LookupCase{"L138At32kbps44k", 138, 0}, LookupCase{"Zero", 0, 0},
                      LookupCase{"L2561", 2561, 0}, LookupCase{"Huge", 5000000000LL, 0},
                      LookupCase{"Negative", -1536, 0}, LookupCase{"L1535", 1535, 0},
                      LookupCase{"L1000", 1000, 0}),
    [](const auto& info) { return info.param.name; });

class SampleRateOfIndexTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(SampleRateOfIndexTest, ReadsTheTable) {
  EXPECT_EQ(filledState().sampleRateOfIndex(GetParam().index), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Indices, SampleRateOfIndexTest,
    ::testing::Values(LookupCase{"I16", 16, 48000}, LookupCase{"I80", 80, 44100},
                      LookupCase{"I144", 144, 32000}, LookupCase{"I17", 17, 0},
                      LookupCase{"I0", 0, 0}, LookupCase{"I1", 1, 0}, LookupCase{"I145", 145, 0},
                      LookupCase{"Minus20", -20, 0}, LookupCase{"I271", 271, 0}),
    [](const auto& info) { return info.param.name; });

struct RateCase {
  const char* name;
  int kbps;
  std::uint8_t codeByte;
  int expected;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class SampleRateOfTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(SampleRateOfTest, IndexIsCodeByteMinusCodeOffset) {
  const RateCase& c = GetParam();
  EXPECT_EQ(filledState().sampleRateOf(c.codeByte, c.kbps), c.expected);
}

// The index is the code byte minus the code offset. At 640 kbit/s, 0x00 gives -20, and at 32
// kbit/s, 0xFF gives 255 + 16 = 271; both fall outside the table. At 640 kbit/s, 0xA4 gives 164 -
// 20 = 144, the 32 kHz entry.
INSTANTIATE_TEST_SUITE_P(CodeBytes, SampleRateOfTest,
                         ::testing::Values(RateCase{"At448Code1E", 448, 0x1E, 48000},
                                           RateCase{"At448Code5E", 448, 0x5E, 44100},
                                           RateCase{"At448Code9E", 448, 0x9E, 32000},
                                           RateCase{"At448OddCode1F", 448, 0x1F, 0},
                                           RateCase{"At640Code00IndexMinus20", 640, 0x00, 0},
                                           RateCase{"At384Code1C", 384, 0x1C, 48000},
                                           RateCase{"At32Code00", 32, 0x00, 48000},
                                           RateCase{"At32CodeFFIndex271", 32, 0xFF, 0},
                                           RateCase{"At640CodeA4", 640, 0xA4, 32000}),
                         [](const auto& info) { return info.param.name; });

// Sets every field and both buffers to nonzero values first, so each check after clear shows a
// reset and not a default.
TEST(RunStateTest, ClearResetsEverythingButTheTables) {
  RunState s = filledState();
  s.frameLength = 1536;
  s.sampleRate = 48000;
  s.silenceLoaded = true;
  s.badCount = 7;
  s.totalFrames = 3;
  s.bitrate = 448;
  s.channelMode = 7;
  s.lfeOn = true;
  s.PreviousFrameBuffer[0] = 0x0B;
  // The first and last bytes of the buffer are set, so a clear that stops short of either end
  // fails.
  s.PreviousFrameBuffer[kLargestFrameBytes - 1] = 0x77;
  s.ReplacementFrameBuffer[100] = 0xEE;

  s.clear();

  EXPECT_EQ(s.frameLength, 0);
  EXPECT_EQ(s.sampleRate, 0);
  EXPECT_FALSE(s.silenceLoaded);
  EXPECT_EQ(s.badCount, 0);
  EXPECT_EQ(s.totalFrames, 0);
  EXPECT_EQ(s.bitrate, 0);
  EXPECT_EQ(s.channelMode, 0);
  EXPECT_FALSE(s.lfeOn);
  // ASSERT inside the loop stops at the first nonzero byte instead of reporting every one.
  for (auto b : s.PreviousFrameBuffer) ASSERT_EQ(b, 0);
  for (auto b : s.ReplacementFrameBuffer) ASSERT_EQ(b, 0);
  // A run clears before it fills; a cleared state must still answer lookups.
  EXPECT_EQ(s.bitrateOfLength(1536), 384);
  EXPECT_EQ(s.sampleRateOf(0x1C, 384), 48000);
}

}  // namespace
}  // namespace tolvane::engine
