// Held lines: text and numbered records come back in the order they were held, a replay can
// stop at a mark, and past the memory they may use they go to a temporary file and still
// come back whole and in order.
#include "engine/run/held_lines.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/run/run_log.h"
#include "tests/support/recording_sinks.h"

namespace tolvane::engine {
namespace {

using Lines = std::vector<std::string>;
using Pattern = HeldLines::Pattern;

// Open descriptors of this process that lead to a deleted file: a file with no name, as a
// spill file is.
int unnamedFilesOpen() {
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.ends_with(" (deleted)")) ++count;
  }
  return count;
}

TEST(HeldLinesTest, ReplaysTextAndNumberedRecordsInOrder) {
  HeldLines held;
  held.append("first");
  held.appendNumbered(Pattern::BadFrameAtAddressZero, 5, 3);
  held.append("");
  held.appendNumbered(Pattern::FrameLengthZero, 9, 1);
  held.appendNumbered(Pattern::FrameLengthZero, 10, 0);  // nothing to hold
  held.append("last");
  EXPECT_EQ(held.mark(), 5);

  test::RecordingSinks sinks;
  RunLog log(sinks);
  held.replayTo(log);
  EXPECT_EQ(sinks.lines, (Lines{"first", "Bad frame #5 at address 0", "Bad frame #6 at address 0",
                                "Bad frame #7 at address 0", "", "frame #9 length = 0", "last"}));
}

TEST(HeldLinesTest, ReplayStopsAtAMark) {
  HeldLines held;
  held.append("before");
  held.appendNumbered(Pattern::FrameLengthZero, 1, 2);
  const std::int64_t mark = held.mark();
  held.append("after");
  held.appendNumbered(Pattern::FrameLengthZero, 3, 1);

  test::RecordingSinks sinks;
  RunLog log(sinks);
  held.replayTo(log, mark);
  EXPECT_EQ(sinks.lines, (Lines{"before", "frame #1 length = 0", "frame #2 length = 0"}));
}

TEST(HeldLinesTest, NothingHeldReplaysNothing) {
  HeldLines held;
  test::RecordingSinks sinks;
  RunLog log(sinks);
  held.replayTo(log);
  EXPECT_EQ(held.mark(), 0);
  EXPECT_TRUE(sinks.lines.empty());
}

// Well past the 1 MiB kept in memory, with lines of many lengths so that the move to the
// file falls inside a record for some of the lead-in lengths and between two for others.
TEST(HeldLinesTest, PastItsMemoryItSpillsToAFileAndReplaysEverythingInOrder) {
  for (int leadIn = 0; leadIn < 6; ++leadIn) {
    SCOPED_TRACE("lead-in " + std::to_string(leadIn));
    const int filesBefore = unnamedFilesOpen();
    Lines expected;
    {
      HeldLines held;
      held.append(std::string(static_cast<std::size_t>(leadIn), 'x'));
      expected.emplace_back(static_cast<std::size_t>(leadIn), 'x');
      std::int64_t next = 1;
      for (int i = 0; i < 25000; ++i) {
        std::string line = "line " + std::to_string(i) + " " + std::string(i % 71, '.');
        held.append(line);
        expected.push_back(std::move(line));
        if (i % 100 == 0) {
          held.appendNumbered(Pattern::FrameLengthZero, next, 2);
          expected.push_back("frame #" + std::to_string(next) + " length = 0");
          expected.push_back("frame #" + std::to_string(next + 1) + " length = 0");
          next += 2;
        }
      }
      EXPECT_EQ(unnamedFilesOpen(), filesBefore + 1) << "the lines went to a temporary file";

      test::RecordingSinks sinks;
      RunLog log(sinks);
      held.replayTo(log);
      ASSERT_EQ(sinks.lines.size(), expected.size());
      EXPECT_TRUE(sinks.lines == expected) << "lines differ or are out of order";
    }
    EXPECT_EQ(unnamedFilesOpen(), filesBefore) << "the temporary file is gone with the lines";
  }
}

}  // namespace
}  // namespace tolvane::engine
