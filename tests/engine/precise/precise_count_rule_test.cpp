// The precise count rule over one run: each kind of stretch end, the carry it shares with the
// default rules for stretches no sector count explains, the added frames, and the last count
// each sector search tries.
#include "engine/precise/precise_count_rule.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace tolvane::engine {
namespace {

struct Step {
  const char* name;
  std::int64_t length;
  StretchEnd end;
  std::int64_t frames;
  bool accidental;
  std::int64_t addedAfter;
};

// One run at 48 kHz and 448 kbit/s (1,792-byte frames), the stretches in the order met.
const Step kRun48k[] = {
    {"three frames zeroed in place", 3 * 1792, StretchEnd::BeforeGoodFrame, 3, false, 2},
    {"one sector lost from two frames", 2 * 1792 - 2016, StretchEnd::BeforeGoodFrame, 2, false, 3},
    {"nothing between two frames", 0, StretchEnd::BeforeGoodFrame, 0, false, 2},
    // 1,000 and 792 bytes fit no sector count; together they are exactly one frame.
    {"accidental, into the carry", 1000, StretchEnd::BeforeGoodFrame, 0, true, 1},
    {"accidental, the carry makes a frame", 792, StretchEnd::BeforeGoodFrame, 1, true, 1},
    {"accidental, carry empty again", 1000, StretchEnd::BeforeGoodFrame, 0, true, 0},
    {"a frame cut short by the end", 1000, StretchEnd::PartialLastFrame, 1, false, 0},
    {"two frames and a bit at the end", 2 * 1792 + 5, StretchEnd::PartialLastFrame, 2, false, 1},
    {"junk after the last frame", 500, StretchEnd::TrailingJunk, 0, false, 0},
};

TEST(PreciseCountRuleTest, OneRunAt48k) {
  PreciseCountRule rule({48000, 448}, 1792);
  for (const Step& step : kRun48k) {
    PreciseStretch s;
    s.length = step.length;
    s.end = step.end;
    rule.count(s);
    EXPECT_EQ(s.frames, step.frames) << step.name;
    EXPECT_EQ(s.accidental, step.accidental) << step.name;
    EXPECT_EQ(rule.addedFrames(), step.addedAfter) << step.name;
  }
}

// A padded last frame at 44.1 kHz is one frame, not one and two bytes.
TEST(PreciseCountRuleTest, PaddedLastFrameAt44kIsOneFrame) {
  PreciseCountRule rule({44100, 448}, 1950);
  PreciseStretch s;
  s.length = 1952;
  s.end = StretchEnd::PartialLastFrame;
  rule.count(s);
  EXPECT_EQ(s.frames, 1);
  EXPECT_EQ(rule.addedFrames(), 0);
}

// The highest sector count each search tries, and the first it must not.
TEST(PreciseCountTest, LastSectorCountTried) {
  struct Row {
    const char* name;
    std::int64_t stretch;
    StreamFormat format;
    bool fitting;
    std::int64_t count;
    std::int64_t lostSectors;
  };
  const Row rows[] = {
      // 2,560-byte frames repeat their readings every 80 sectors: 2,016 bytes fit only with
      // 79 more, the last count before the repeat.
      {"48 kHz, the last count before the repeat", 2016, {48000, 640}, true, 63, 79},
      // At 448 kbit/s and 44.1 kHz 387 sectors are themselves nearly whole frames: 386 is
      // the last count tried, and a stretch that needs 387 has no single reading.
      {"44.1 kHz, the last count before the ambiguous one", 64, {44100, 448}, true, 399, 386},
      {"44.1 kHz, needs the ambiguous count", 1948, {44100, 448}, false, 0, 0},
      // At 40 kbit/s 26 sectors lie within two padding words of whole mean frames (33 would
      // be the first within one and a half): two bytes would fit only with 26.
      {"44.1 kHz, the ambiguous count is within two words", 2, {44100, 40}, false, 0, 0},
  };
  for (const Row& r : rows) {
    const PreciseCount count = countPreciseReplacement(r.stretch, r.format);
    EXPECT_EQ(count.fitting, r.fitting) << r.name;
    EXPECT_EQ(count.count, r.count) << r.name;
    EXPECT_EQ(count.lostSectors, r.lostSectors) << r.name;
  }
}

}  // namespace
}  // namespace tolvane::engine
