// Bad frame report, fed the scan's events from a table: the lines listing bad stretches, the
// sum, and the two stops.
#include "engine/classic/bad_frame_report.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/engine_harness.h"

namespace tolvane::engine {
namespace {

using Lines = std::vector<std::string>;
using test::Table;

const char kFirstFrameNotice[] =
    "First frame has bad length. The program can not fix it without loading silence file";

// Remembers how many log lines were there when the notice came, to check its place.
class OrderedSinks : public test::RecordingSinks {
 public:
  void showError(std::string_view text) override {
    linesAtNotice.push_back(lines.size());
    RecordingSinks::showError(text);
  }
  std::vector<std::size_t> linesAtNotice;
};

struct ReportCase {
  const char* name;
  Table table;  // as the scan hands it on; its counted stretches are the badCount
  bool silenceLoaded;
  Lines lines;
  bool goesOn;
  bool notice;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

const ReportCase kReportCases[] = {
    {"NoDamage",
     Table().good(5),
     true,
     {"Sum of the bad frames:0", "There is no bad frames to fix.", "Finished."},
     false,
     false},
    {"OneDamagedFrame",
     Table().good(1202).bad(1056).good(3798),
     true,
     {"Bad frame #1203 at address 1846272", "Sum of the bad frames:1"},
     true,
     false},
    {"ListedInIndexOrder",
     Table().good(1).bad(700).good(3).bad(4000).good(2),
     true,
     {"Bad frame #2 at address 1536", "Bad frame #6 at address 6844", "Sum of the bad frames:2"},
     true,
     false},
    {"BadFirstStretchWithSilence",
     Table().bad(100).good(3),
     true,
     {"Bad frame #1 at address 0", "Sum of the bad frames:1"},
     true,
     false},
    {"BadFirstStretchWithoutSilence",
     Table().bad(100).good(3),
     false,
     {"Bad frame #1 at address 0", "Sum of the bad frames:1", "Failed."},
     false,
     true},
    {"GoodFirstFrameWithoutSilence",
     Table().good(2).bad(100).good(1),
     false,
     {"Bad frame #3 at address 3072", "Sum of the bad frames:1"},
     true,
     false},
    // Listed but not counted: a last entry that keeps the file's last byte, and the slots of
    // fragments still pending at the end.
    {"LastFrameOneByteLong",
     Table().good(4).lastByte(1537),
     true,
     {"Bad frame #5 at address 6144", "Sum of the bad frames:0", "There is no bad frames to fix.",
      "Finished."},
     false,
     false},
    {"PendingSlotsAtTheEnd",
     Table().good(4).pending(2),
     false,
     {"Bad frame #5 at address 0", "Bad frame #6 at address 0", "Sum of the bad frames:0",
      "There is no bad frames to fix.", "Finished."},
     false,
     false},
    // Pending slots after counted damage: listed in their place among the stretches.
    {"PendingSlotsAfterAStretch",
     Table().good(2).bad(1056).good(1).pending(1),
     true,
     {"Bad frame #3 at address 3072", "Bad frame #5 at address 0", "Sum of the bad frames:1"},
     true,
     false},
    // Nothing counted decides before the first entry is looked at: no notice.
    {"UncountedBadFirstEntryWithoutSilence",
     Table().pending(2),
     false,
     {"Bad frame #1 at address 0", "Bad frame #2 at address 0", "Sum of the bad frames:0",
      "There is no bad frames to fix.", "Finished."},
     false,
     false},
    // A slot first and a counted stretch after it: entry 1 is still not a good frame.
    {"PendingFirstSlotThenAStretchWithoutSilence",
     Table().pending(1).badAt(600, 1056),
     false,
     {"Bad frame #1 at address 0", "Bad frame #2 at address 600", "Sum of the bad frames:1",
      "Failed."},
     false,
     true},
    {"StretchLongerThan64KiB",
     Table().good(3).bad(70000).good(1),
     true,
     {"Bad frame #4 at address 4608", "Sum of the bad frames:1"},
     true,
     false},
    // A stretch whose length only matches the frame length in its low 16 bits is still bad.
    {"LengthEqualToFrameLengthModulo65536",
     Table().good(1).bad(65536 + 1536).good(3),
     true,
     {"Bad frame #2 at address 1536", "Sum of the bad frames:1"},
     true,
     false},
    {"FarOffset",
     Table().good(2).badAt(5000000000LL, 700),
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
  h.state.frameLength = 1536;
  h.state.silenceLoaded = c.silenceLoaded;
  h.state.badCount = c.table.badCount();
  h.state.totalFrames = static_cast<std::int64_t>(c.table.entries.size());

  BadFrameReport report;
  c.table.feed(report);
  EXPECT_TRUE(sinks.lines.empty()) << "the report holds its lines until the scan has ended";
  const PhaseResult result = report.finish(context);

  const PhaseResult stop = c.notice ? PhaseResult::StoppedByCheck : PhaseResult::NothingToRepair;
  EXPECT_EQ(result, c.goesOn ? PhaseResult::Continue : stop);
  EXPECT_EQ(sinks.lines, c.lines);
  if (c.notice) {
    EXPECT_EQ(sinks.errors, Lines{kFirstFrameNotice});
    // The notice comes before "Failed.".
    EXPECT_EQ(sinks.linesAtNotice, std::vector<std::size_t>{c.lines.size() - 1});
  } else {
    EXPECT_TRUE(sinks.errors.empty());
  }
  EXPECT_TRUE(sinks.questions.empty());
  EXPECT_EQ(h.state.badCount, c.table.badCount()) << "the report only reads the count";
}

INSTANTIATE_TEST_SUITE_P(Tables, BadFrameReportTest, ::testing::ValuesIn(kReportCases),
                         [](const auto& info) { return info.param.name; });

// So many bad stretches that the held lines pass the memory they keep: every one is still
// listed, in order, after the scan.
TEST(BadFrameReportManyStretchesTest, ListsEveryStretchInOrder) {
  test::PhaseHarness h;
  RunSinks runSinks = h.rec.sinks();
  RunContext context(h.inputs, h.state, runSinks);
  h.state.frameLength = 1536;
  h.state.silenceLoaded = true;
  Table table;
  Lines expected;
  for (int i = 0; i < 40000; ++i) {
    table.good(1).bad(700);
    expected.push_back("Bad frame #" + std::to_string(2 * i + 2) + " at address " +
                       std::to_string(i * 2236LL + 1536));
  }
  table.pending(3);
  for (int i = 80001; i <= 80003; ++i)
    expected.push_back("Bad frame #" + std::to_string(i) + " at address 0");
  expected.push_back("Sum of the bad frames:40000");
  h.state.badCount = table.badCount();

  BadFrameReport report;
  table.feed(report);
  EXPECT_EQ(report.finish(context), PhaseResult::Continue);
  EXPECT_EQ(h.rec.lines, expected);
}

}  // namespace
}  // namespace tolvane::engine
