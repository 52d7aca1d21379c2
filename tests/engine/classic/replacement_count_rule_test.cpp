// Replacement count rule: how many whole frames a bad stretch becomes, with the run-wide
// added-frames statistic and the carry of leftover bytes from accidental stretches.
#include "engine/classic/replacement_count_rule.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tolvane::engine {
namespace {

struct Row {
  std::int32_t frameLength;
  std::int64_t length;
  bool fitting;
  std::int64_t count;
  std::int64_t addedAfter;
  std::int64_t carryAfter;
};

// Applied one after another in one run, as the writer would meet the stretches.
const Row kSequence[] = {
    {1536, 3072, true, 2, 1, 0},      {1536, 1056, true, 2, 2, 0},
    {1536, 480, true, 20, 21, 0},     {1536, 4032, true, 21, 41, 0},
    {1536, 0, true, 0, 40, 0},        {1536, 1000, false, 0, 40, 1000},
    {1536, 536, false, 1, 40, 0},     {1536, 1537, false, 1, 40, 1},
    {1536, 1000, false, 0, 40, 1001}, {1536, 1000, false, 1, 40, 465},
};

TEST(ReplacementCountRuleTest, CountersCarryFromOneStretchToTheNextInARun) {
  ReplacementCounters counters;
  int row = 0;
  for (const Row& r : kSequence) {
    ++row;
    const ReplacementCount result = countReplacementFrames(r.length, r.frameLength, counters);
    EXPECT_EQ(result.fitting, r.fitting) << "row " << row;
    EXPECT_EQ(result.frames, r.count) << "row " << row;
    EXPECT_EQ(counters.addedFrames, r.addedAfter) << "row " << row;
    EXPECT_EQ(counters.remainderCarry, r.carryAfter) << "row " << row;
  }
}

struct SingleCase {
  const char* name;
  Row row;
};

void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.name; }

const SingleCase kSingles[] = {
    {"K31Fits", {1114, 1002, true, 57, 56, 0}},
    {"K32WouldFitButIsNotTried", {1114, 100, false, 0, 0, 100}},
    {"SmallerKDecides", {128, 480, true, 51, 50, 0}},
    {"LargestFrame", {2560, 480, true, 12, 11, 0}},
    {"Frame1792", {1792, 224, true, 8, 7, 0}},
    {"ZeroLength", {1536, 0, true, 0, -1, 0}},
    {"TwoWholeFrames", {1536, 3072, true, 2, 1, 0}},
    {"ThreeWholeFrames", {1536, 4608, true, 3, 2, 0}},
    {"OneByteMoreThanAFrame", {1536, 1537, false, 1, 0, 1}},
    // Beyond 16 bits: counted on the whole length.
    {"Accidental70000", {1536, 70000, false, 45, 0, 880}},
    {"Fitting46Frames", {1536, 70656, true, 46, 45, 0}},
    {"Exactly65536", {1536, 65536, false, 42, 0, 1024}},
};

class ReplacementCountSingleTest : public ::testing::TestWithParam<SingleCase> {};

TEST_P(ReplacementCountSingleTest, CountsFramesAndMovesFreshCounters) {
  const Row& r = GetParam().row;
  ReplacementCounters counters;
  const ReplacementCount result = countReplacementFrames(r.length, r.frameLength, counters);
  EXPECT_EQ(result.fitting, r.fitting);
  EXPECT_EQ(result.frames, r.count);
  EXPECT_EQ(counters.addedFrames, r.addedAfter);
  EXPECT_EQ(counters.remainderCarry, r.carryAfter);
}

INSTANTIATE_TEST_SUITE_P(Examples, ReplacementCountSingleTest, ::testing::ValuesIn(kSingles),
                         [](const auto& info) { return info.param.name; });

// The line shows the whole length and offset, neither wrapped to a narrower type.
TEST(ReplacementCountRuleTest, AccidentalLineShowsLengthAndAddress) {
  EXPECT_EQ(accidentalLine(1000, 245760),
            "Accidental bad frame with length 1000 at address 245760");
  EXPECT_EQ(accidentalLine(70000, 5000000000LL),
            "Accidental bad frame with length 70000 at address 5000000000");
}

TEST(ReplacementCountRuleTest, ZeroLengthStretchesCanDriveAddedFramesBelowZero) {
  ReplacementCounters counters;
  for (int i = 0; i < 3; ++i) countReplacementFrames(0, 1536, counters);
  countReplacementFrames(3072, 1536, counters);
  EXPECT_EQ(counters.addedFrames, -2);
  EXPECT_EQ(counters.remainderCarry, 0);
}

// Fitting stretches between accidental ones leave the carry alone, and accidental ones
// never touch the statistic, for every frame length the run accepts.
TEST(ReplacementCountRuleTest, CarryStaysBelowTheFrameLengthForEveryLength) {
  const std::int32_t lengths[] = {128,  160,  174,  192,  208,  224,  242,  256,  278,
                                  320,  348,  384,  416,  448,  486,  512,  556,  640,
                                  696,  768,  834,  896,  974,  1024, 1114, 1280, 1392,
                                  1536, 1670, 1792, 1950, 2048, 2228, 2304, 2506, 2560};
  for (std::int32_t frameLength : lengths) {
    ReplacementCounters counters;
    std::int64_t bytesIn = 0, framesOut = 0, fittingAdded = 0;
    for (std::int64_t length = 0; length < 6000; length += 37) {
      if (length == frameLength) continue;
      const std::int64_t carryBefore = counters.remainderCarry;
      const std::int64_t addedBefore = counters.addedFrames;
      const ReplacementCount r = countReplacementFrames(length, frameLength, counters);
      ASSERT_GE(r.frames, 0);
      ASSERT_GE(counters.remainderCarry, 0) << frameLength << "/" << length;
      ASSERT_LT(counters.remainderCarry, frameLength) << frameLength << "/" << length;
      if (r.fitting) {
        ASSERT_EQ(counters.remainderCarry, carryBefore);
        ASSERT_EQ(counters.addedFrames, addedBefore + r.frames - 1);
        // The frames written make up the stretch plus a whole number of 2,016-byte steps,
        // no more than 31 of them.
        const std::int64_t extra = r.frames * frameLength - length;
        ASSERT_GE(extra, 0);
        ASSERT_EQ(extra % 2016, 0) << frameLength << "/" << length;
        ASSERT_LE(extra / 2016, 31);
        fittingAdded += r.frames - 1;
      } else {
        ASSERT_EQ(counters.addedFrames, addedBefore);
        bytesIn += length;
        framesOut += r.frames;
      }
    }
    EXPECT_EQ(counters.addedFrames, fittingAdded);
    // Every byte of the accidental stretches is in a written frame or still in the carry.
    EXPECT_EQ(framesOut * frameLength + counters.remainderCarry, bytesIn) << frameLength;
  }
}

}  // namespace
}  // namespace tolvane::engine
