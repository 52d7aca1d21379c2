// The track's timeline on its own: units and stretches as a scan hands them on, with the
// timestamps of their PES packets, and where each unit and stretch lands on the repaired
// stream, by the clock or, where the clock cannot be trusted, by bytes.
#include "engine/container/track_timeline.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/container/container_format.h"

namespace tolvane::engine {
namespace {

// An AC-3 frame at 48 kHz lasts 2,880 ticks of the 90 kHz clock.
constexpr std::int64_t kTicks = 2880;
constexpr std::int64_t kUnitBytes = 1000;
constexpr std::int64_t T(std::int64_t units) { return 900000 + units * kTicks; }

// Tells the decisions as words, and counts a stretch's bytes as whole units of 1,000 bytes
// (a unit cut short at the end is one).
class Recorder : public TimelineEvents {
 public:
  void placed(const TrackPiece& unit, std::int64_t position) override {
    said.push_back("unit " + std::to_string(unit.es) + " at " + std::to_string(position));
  }
  void counted(const TrackPiece& stretch, const StretchCount& count, CountedBy how,
               std::int64_t position) override {
    const char* by = how == CountedBy::Timestamps ? "clock"
                     : how == CountedBy::Bytes    ? "bytes"
                                                  : "bytes at a break";
    said.push_back("stretch " + std::to_string(stretch.es) + " at " + std::to_string(position) +
                   ": " + std::to_string(count.frames) + " by " + by);
  }
  void uncounted(const TrackPiece& stretch, std::int64_t position) override {
    said.push_back("uncounted " + std::to_string(stretch.es) + " at " + std::to_string(position));
  }
  void clockBroken(std::int64_t position) override {
    said.push_back("break at " + std::to_string(position));
  }
  StretchCount countByBytes(std::int64_t length, StretchEnd end) override {
    if (end == StretchEnd::PartialLastFrame) return std::max<std::int64_t>(1, length / kUnitBytes);
    if (end == StretchEnd::TrailingJunk) return 0;
    return length / kUnitBytes;
  }
  std::vector<std::string> said;
};

// One thing the scan hands on. Track bytes follow from the steps: a unit is 1,000 bytes, a
// loss skips 1,000 bytes that never arrive, a stretch covers its own length.
struct Step {
  enum Kind { Unit, Loss, Stretch, CutShort } kind = Unit;
  std::optional<std::int64_t> pts;
  bool discontinuity = false;
  std::int64_t length = kUnitBytes;
};

Step unit(std::optional<std::int64_t> pts = std::nullopt) {
  return {Step::Unit, pts, false, kUnitBytes};
}
Step loss() { return {Step::Loss, std::nullopt, false, kUnitBytes}; }
Step stretch(std::int64_t length) { return {Step::Stretch, std::nullopt, false, length}; }
Step cutShort(std::int64_t length) { return {Step::CutShort, std::nullopt, false, length}; }
Step broken(std::int64_t pts) { return {Step::Unit, pts, true, kUnitBytes}; }
Step big(std::int64_t length) { return {Step::Unit, std::nullopt, false, length}; }

std::vector<std::string> run(const std::vector<Step>& steps, bool lossesVisible,
                             std::vector<std::int64_t> timestamps = {},
                             std::optional<std::int64_t>* startPts = nullptr) {
  Recorder recorder;
  TrackTimeline timeline(recorder, kSamplesPerFrame, lossesVisible);
  for (const std::int64_t pts : timestamps) timeline.timestamp(pts);
  std::int64_t es = 0;
  std::int64_t lastEnd = -1;
  for (const Step& s : steps) {
    TrackPiece piece;
    piece.es = es;
    piece.file = es + 4;
    piece.length = s.length;
    switch (s.kind) {
      case Step::Loss:
        es += kUnitBytes;
        continue;
      case Step::Unit:
        if (s.pts) timeline.timestamp(*s.pts);
        piece.format.sampleRate = 48000;
        piece.pts = s.pts;
        piece.contiguous = lastEnd == es;
        piece.discontinuity = s.discontinuity;
        timeline.unit(piece);
        lastEnd = es + s.length;
        break;
      case Step::Stretch:
      case Step::CutShort:
        piece.reason = FrameFault::Crc;
        piece.end =
            s.kind == Step::Stretch ? StretchEnd::BeforeGoodFrame : StretchEnd::PartialLastFrame;
        timeline.stretch(piece);
        break;
    }
    es += s.length;
  }
  timeline.finish();
  if (startPts != nullptr) *startPts = timeline.startPts();
  return recorder.said;
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool lossesVisible;
  std::vector<std::string> said;
};

// The case's name, not its bytes, in ctest's list of tests.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TrackTimelineTest : public ::testing::TestWithParam<Case> {};

TEST_P(TrackTimelineTest, PlacesUnitsAndCountsStretches) {
  const Case& c = GetParam();
  EXPECT_EQ(run(c.steps, c.lossesVisible), c.said);
}

const Case kCases[] = {
    {"DatedUnitsInOrder",
     {unit(T(0)), unit(T(1)), unit(), unit(T(3))},
     true,
     {"unit 0 at 0", "unit 1000 at 1", "unit 2000 at 2", "unit 3000 at 3"}},
    // Units after a loss wait undated; the timestamp of the last one places them all and
    // leaves the units between for the stretch.
    {"UndatedChainCountedBackFromATimestamp",
     {unit(T(0)), unit(T(1)), loss(), loss(), unit(), unit(), unit(), unit(T(7))},
     true,
     {"unit 0 at 0", "unit 1000 at 1", "stretch 4000 at 2: 2 by clock", "unit 4000 at 4",
      "unit 5000 at 5", "unit 6000 at 6", "unit 7000 at 7"}},
    {"BadBytesBetweenDatedUnitsCountedByTheClock",
     {unit(T(0)), stretch(2500), unit(), unit(T(5))},
     true,
     {"unit 0 at 0", "stretch 1000 at 1: 3 by clock", "unit 3500 at 4", "unit 4500 at 5"}},
    {"NoTimestampAfterTheStretchCountedByBytes",
     {unit(T(0)), unit(), stretch(2500), unit(), unit()},
     true,
     {"unit 0 at 0", "unit 1000 at 1", "stretch 2000 at 2: 2 by bytes", "unit 4500 at 4",
      "unit 5500 at 5"}},
    // Nothing was lost in the bytes, but the clock skipped whole units: a program stream
    // cannot show a lost pack of whole frames, nor a transport stream 16 lost packets.
    {"ForwardJumpOfWholeUnitsIsALoss",
     {unit(T(0)), unit(T(1)), unit(T(5)), unit(T(6))},
     true,
     {"unit 0 at 0", "unit 1000 at 1", "stretch 2000 at 2: 3 by clock", "unit 2000 at 5",
      "unit 3000 at 6"}},
    // A transport stream shows every lost packet, so a jump by part of a unit is a break; a
    // program stream's is a loss of the nearest number of units.
    {"TransportStreamJumpByPartOfAUnitIsABreak",
     {unit(T(0)), unit(T(1)), unit(T(4) + 1000), unit(T(5) + 1000)},
     true,
     {"unit 0 at 0", "unit 1000 at 1", "break at 2", "unit 2000 at 2", "unit 3000 at 3"}},
    {"ProgramStreamJumpByPartOfAUnitIsALoss",
     {unit(T(0)), unit(T(1)), unit(T(4) + 1000), unit(T(5) + 1000)},
     false,
     {"unit 0 at 0", "unit 1000 at 1", "stretch 2000 at 2: 2 by clock", "unit 2000 at 4",
      "unit 3000 at 5"}},
    {"JumpOfMoreThanAMinuteIsASplice",
     {unit(T(0)), unit(T(1)), unit(T(1) + 61 * kPtsClock), unit()},
     false,
     {"unit 0 at 0", "unit 1000 at 1", "break at 2", "unit 2000 at 2", "unit 3000 at 3"}},
    {"JumpOfJustUnderAMinuteIsALoss",
     {unit(T(0)), unit(T(1)), unit(T(1 + 1875)), unit()},
     false,
     {"unit 0 at 0", "unit 1000 at 1", "stretch 2000 at 2: 1874 by clock", "unit 2000 at 1876",
      "unit 3000 at 1877"}},
    {"ClockThatStepsBackUnderContiguousUnitsIsABreak",
     {unit(T(0)), unit(T(1)), unit(T(2)), unit(T(1)), unit(T(2))},
     true,
     {"unit 0 at 0", "unit 1000 at 1", "unit 2000 at 2", "break at 3", "unit 3000 at 3",
      "unit 4000 at 4"}},
    // Behind the loss the clock stands before the units placed: neither a timestamp nor a
    // byte is left to count what went missing.
    {"ClockThatStepsBackAfterALossLeavesItUncounted",
     {unit(T(0)), unit(T(1)), unit(T(2)), loss(), unit(T(1)), unit()},
     true,
     {"unit 0 at 0", "unit 1000 at 1", "unit 2000 at 2", "uncounted 4000 at 3", "break at 3",
      "unit 4000 at 3", "unit 5000 at 4"}},
    {"StretchAtABreakCountedByBytes",
     {unit(T(0)), unit(T(1)), stretch(1500), broken(T(500) + 7), unit(T(501) + 7)},
     true,
     {"unit 0 at 0", "unit 1000 at 1", "stretch 2000 at 2: 1 by bytes at a break", "unit 3500 at 3",
      "unit 4500 at 4"}},
    // Packets lost where the clock breaks: the new clock has nothing placed on it to count
    // the loss by, and the old one is no measure of it.
    {"LossAtABreakIsUncounted",
     {unit(T(0)), unit(T(1)), loss(), broken(T(500)), unit(T(501))},
     true,
     {"unit 0 at 0", "unit 1000 at 1", "uncounted 3000 at 2", "break at 2", "unit 3000 at 2",
      "unit 4000 at 3"}},
    {"ClockAcrossThe33BitWrap",
     {unit(kPtsWrap - 2 * kTicks), unit(kPtsWrap - kTicks), unit(0), loss(), loss(),
      unit(3 * kTicks)},
     true,
     {"unit 0 at 0", "unit 1000 at 1", "unit 2000 at 2", "stretch 5000 at 3: 2 by clock",
      "unit 5000 at 5"}},
    // Units before the first dated one start the target, so positions count from them.
    {"UnitsBeforeTheFirstTimestampStartTheTarget",
     {unit(), unit(), unit(T(0)), unit(T(1))},
     true,
     {"unit 0 at 0", "unit 1000 at 1", "unit 2000 at 2", "unit 3000 at 3"}},
    // The rest of a unit whose start went before the track's first good unit: no place.
    {"BytesBeforeTheFirstUnitStandForNone",
     {stretch(400), unit(T(0)), unit(T(1))},
     true,
     {"stretch 0 at 0: 0 by clock", "unit 400 at 0", "unit 1400 at 1"}},
    {"UnitCutShortAtTheEndIsOne",
     {unit(T(0)), unit(T(1)), cutShort(600)},
     true,
     {"unit 0 at 0", "unit 1000 at 1", "stretch 2000 at 2: 1 by bytes"}},
    // Without a timestamp the waiting units cost memory: past 16 MiB of them the bytes decide.
    {"UndatedUnitsBeyondTheWaitingBoundAreCountedByBytes",
     {unit(T(0)), stretch(2000), big(10 << 20), big(7 << 20), unit(T(5))},
     true,
     {"unit 0 at 0", "stretch 1000 at 1: 2 by bytes", "unit 3000 at 3", "unit 10488760 at 4",
      "unit 17828792 at 5"}},
};

INSTANTIATE_TEST_SUITE_P(Arrivals, TrackTimelineTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A recording writer dates the whole track by its first unit: on the first clock, counted
// back over the units before the first timestamp, and across the wrap.
TEST(TrackTimelineStart, IsTheFirstUnitsTimeOnTheSourcesClock) {
  struct StartCase {
    std::vector<Step> steps;
    std::vector<std::int64_t> timestamps;
    std::optional<std::int64_t> start;
  };
  const StartCase cases[] = {
      {{unit(T(0)), unit(T(1))}, {}, T(0)},
      {{unit(), unit(), unit(T(0))}, {}, T(-2)},
      {{unit(), unit(), unit(kTicks)}, {}, kPtsWrap - kTicks},
      // A splice later does not move it.
      {{unit(T(0)), unit(T(1)), broken(T(5000))}, {}, T(0)},
      {{unit(), unit()}, {}, std::nullopt},
  };
  for (const StartCase& c : cases) {
    std::optional<std::int64_t> start;
    run(c.steps, true, c.timestamps, &start);
    EXPECT_EQ(start, c.start);
  }
}

}  // namespace
}  // namespace tolvane::engine
