// Bad frame report: the lines listing bad stretches, the sum, and the two stops.
#include "engine/bad_frame_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/engine/engine_harness.h"

namespace tolvane::engine {
namespace {

using Lines = std::vector<std::string>;

// Text expected on the error sink when entry 1 is bad, bad frames were counted, and no silence
// file is loaded.
const char kFirstFrameNotice[] =
    "First frame has bad length. The program can not fix it without loading silence file";

// Remembers how many log lines were there when the notice came, to check its place.
class OrderedSinks : public test::RecordingSinks {
 public:
  // Records how many lines were logged before forwarding, so the test can place the notice between
  // log lines.
  void showError(std::string_view text) override {
    linesAtNotice.push_back(lines.size());
    RecordingSinks::showError(text);
  }
  std::vector<std::size_t> linesAtNotice;
};

// badCount is set as given; the report does not recount it. goesOn expects Continue. Otherwise
// notice picks StoppedByCheck rather than NothingToRepair.
struct ReportCase {
  const char* name;
  std::vector<FrameEntry> entries;  // 1 to totalFrames
  std::int64_t badCount;
  bool silenceLoaded;
  Lines lines;
  bool goesOn;
  bool notice;
};

// Consecutive frames at i × 1,536. The LL keeps the offset arithmetic 64-bit.
std::vector<FrameEntry> goodFrames(int count) {
  std::vector<FrameEntry> e;
  for (int i = 0; i < count; ++i) e.push_back(FrameEntry{i * 1536LL, 1536});
  return e;
}

// index counts from 1, so with(goodFrames(5001), 1203, x) sets e[1202]. A shorter vector is first
// grown with value-initialised entries.
std::vector<FrameEntry> with(std::vector<FrameEntry> e, std::size_t index, FrameEntry entry) {
  if (e.size() < index) e.resize(index);
  e[index - 1] = entry;
  return e;
}

// Every entry whose length differs from 1,536 is listed, but the sum line shows badCount. A
// badCount of 0 ends with NothingToRepair. A count above 0, with no silence and a bad entry 1,
// ends with StoppedByCheck.
const ReportCase kReportCases[] = {
    {"NoDamage",
     goodFrames(5),
     0,
     true,
     {"Sum of the bad frames:0", "There is no bad frames to fix.", "Finished."},
     false,
     false},
    {"OneDamagedFrame",
     with(goodFrames(5001), 1203, FrameEntry{1846272, 1056}),
     1,
     true,
     {"Bad frame #1203 at address 1846272", "Sum of the bad frames:1"},
     true,
     false},
    {"ListedInIndexOrder",
     with(with(goodFrames(8), 2, FrameEntry{1536, 700}), 6, FrameEntry{7000, 4000}),
     2,
     true,
     {"Bad frame #2 at address 1536", "Bad frame #6 at address 7000", "Sum of the bad frames:2"},
     true,
     false},
    {"BadFirstStretchWithSilence",
     with(goodFrames(4), 1, FrameEntry{0, 100}),
     1,
     true,
     {"Bad frame #1 at address 0", "Sum of the bad frames:1"},
     true,
     false},
    {"BadFirstStretchWithoutSilence",
     with(goodFrames(4), 1, FrameEntry{0, 100}),
     1,
     false,
     {"Bad frame #1 at address 0", "Sum of the bad frames:1", "Failed."},
     false,
     true},
    {"GoodFirstFrameWithoutSilence",
     with(goodFrames(4), 3, FrameEntry{3072, 100}),
     1,
     false,
     {"Bad frame #3 at address 3072", "Sum of the bad frames:1"},
     true,
     false},
    // Listed but not counted: a last entry one byte long, and a pending fragment's slot.
    {"LastFrameOneByteLong",
     with(goodFrames(5), 5, FrameEntry{6144, 1537}),
     0,
     true,
     {"Bad frame #5 at address 6144", "Sum of the bad frames:0", "There is no bad frames to fix.",
      "Finished."},
     false,
     false},
    {"PendingSlotAtTheEnd",
     with(goodFrames(5), 5, FrameEntry{0, 0}),
     0,
     false,
     {"Bad frame #5 at address 0", "Sum of the bad frames:0", "There is no bad frames to fix.",
      "Finished."},
     false,
     false},
    // Nothing counted decides before the first entry is looked at: no notice.
    {"UncountedBadFirstEntryWithoutSilence",
     with(goodFrames(3), 1, FrameEntry{0, 0}),
     0,
     false,
     {"Bad frame #1 at address 0", "Sum of the bad frames:0", "There is no bad frames to fix.",
      "Finished."},
     false,
     false},
    {"StretchLongerThan64KiB",
     with(goodFrames(5), 4, FrameEntry{4608, 70000}),
     1,
     true,
     {"Bad frame #4 at address 4608", "Sum of the bad frames:1"},
     true,
     false},
    // A stretch whose length only matches the frame length in its low 16 bits is still bad.
    {"LengthEqualToFrameLengthModulo65536",
     with(goodFrames(5), 2, FrameEntry{1536, 65536 + 1536}),
     1,
     true,
     {"Bad frame #2 at address 1536", "Sum of the bad frames:1"},
     true,
     false},
    {"FarOffset",
     with(goodFrames(3), 3, FrameEntry{5000000000LL, 700}),
     1,
     true,
     {"Bad frame #3 at address 5000000000", "Sum of the bad frames:1"},
     true,
     false},
};

class BadFrameReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(BadFrameReportTest, ListsSumsAndDecides) {
  const ReportCase& c = GetParam();
  test::PhaseHarness h;
  OrderedSinks sinks;
  RunSinks runSinks = sinks.sinks();
  RunContext context(h.inputs, h.state, runSinks);
  // The length that entries are compared against. 65,536 + 1,536 must still count as different.
  h.state.frameLength = 1536;
  h.state.silenceLoaded = c.silenceLoaded;
  h.state.badCount = c.badCount;
  // Entries are stored from index 1 up to totalFrames, matching the numbers in "Bad frame #N".
  h.state.totalFrames = static_cast<std::int64_t>(c.entries.size());
  for (std::size_t i = 0; i < c.entries.size(); ++i)
    h.state.setEntry(static_cast<std::int64_t>(i + 1), c.entries[i]);

  const PhaseResult result = reportBadFrames(context);

  const PhaseResult stop = c.notice ? PhaseResult::StoppedByCheck : PhaseResult::NothingToRepair;
  EXPECT_EQ(result, c.goesOn ? PhaseResult::Continue : stop);
  EXPECT_EQ(sinks.lines, c.lines);
  // In BadFirstStretchWithoutSilence, two lines are logged when the notice comes, which is the
  // three expected lines minus "Failed.".
  if (c.notice) {
    EXPECT_EQ(sinks.errors, Lines{kFirstFrameNotice});
    // The notice comes before "Failed.".
    EXPECT_EQ(sinks.linesAtNotice, std::vector<std::size_t>{c.lines.size() - 1});
  } else {
    EXPECT_TRUE(sinks.errors.empty());
  }
  EXPECT_TRUE(sinks.questions.empty());
  // The report only reads.
  EXPECT_EQ(h.entries(), c.entries);
  // The report only reads state, so the counter must come out as it was set.
  EXPECT_EQ(h.state.badCount, c.badCount);
}

INSTANTIATE_TEST_SUITE_P(Tables, BadFrameReportTest, ::testing::ValuesIn(kReportCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane::engine
