// Repair writer, driven by the one pass over generated sources: the target's bytes for good
// frames and replaced stretches, where the replacement frames come from, the early end of the
// copy, when the target is created, write failures and the progress display.
#include "engine/classic/repair_writer.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/io/io_error.h"
#include "tests/support/engine_harness.h"
#include "tests/support/io_error_code.h"
#include "tests/support/prerequisite.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::concat;
using test::repeat;
using test::silenceFrames;
using test::sourceFrames;
using test::Stream;
using Lines = std::vector<std::string>;
using Call = test::RecordingSinks::Call;

const Bytes kSilence = test::silenceFrame(1536);

Bytes zeroFrames(int n) { return Bytes(static_cast<std::size_t>(n) * 1536, 0x00); }

// The writer's part of the log: "Fixing...", its own lines, then the closing lines.
Lines closing(std::int64_t size, std::int64_t added, Lines before = {}) {
  Lines l{"Fixing..."};
  l.insert(l.end(), before.begin(), before.end());
  l.push_back("Size of source file: " + std::to_string(size));
  l.push_back("Added frames: " + std::to_string(added));
  l.push_back("Finished.");
  return l;
}

// Good frames whose first one keeps its first sync byte and loses the second.
Bytes secondSyncByteBrokenInFrame0() {
  Bytes b = Stream().frames(3, 1536).cutFrame(1536, 1056).frames(2, 1536).data();
  b[1] = 0x00;
  return b;
}

Bytes frame0(const Bytes& source) { return Bytes(source.begin(), source.begin() + 1536); }

struct WriterCase {
  const char* name;
  Bytes source;
  ReplaceMode mode;
  Bytes target;
  Lines lines;  // from "Fixing..." on
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

const WriterCase kWriterCases[] = {
    {"SilenceInPlaceOfAStretch",
     Stream().frames(3, 1536).cutFrame(1536, 1056).frames(3, 1536).data(), ReplaceMode::Silence,
     concat({sourceFrames(0, 2), silenceFrames(2), sourceFrames(4, 6)}), closing(10272, 1)},
    {"PreviousFrameInPlaceOfAStretch",
     Stream().frames(3, 1536).cutFrame(1536, 1056).frames(3, 1536).data(),
     ReplaceMode::PreviousFrame,
     concat({sourceFrames(0, 2), sourceFrames(2, 2), sourceFrames(2, 2), sourceFrames(4, 6)}),
     closing(10272, 1)},
    {"BadFirstEntryTakesSilenceInPreviousMode",
     Stream().junk(1056).frames(3, 1536).cutFrame(1536, 1056).frames(2, 1536).data(),
     ReplaceMode::PreviousFrame,
     concat({silenceFrames(2), sourceFrames(0, 2), sourceFrames(2, 2), sourceFrames(2, 2),
             sourceFrames(4, 5)}),
     closing(9792, 2)},
    {"BadFirstEntryInSilenceMode",
     Stream().junk(1056).frames(3, 1536).cutFrame(1536, 1056).frames(2, 1536).data(),
     ReplaceMode::Silence,
     concat({silenceFrames(2), sourceFrames(0, 2), silenceFrames(2), sourceFrames(4, 5)}),
     closing(9792, 2)},
    // A pending slot first, then a stretch at entry 2: no good frame has been seen, so the
    // previous frame is still all zeros.
    {"PreviousFrameBeforeAnyGoodFrameIsZeros", Stream().junk(600).cutFrame(1536, 1056).data(),
     ReplaceMode::PreviousFrame, zeroFrames(2), closing(1056, 0, {"frame #1 length = 0"})},
    {"AccidentalStretchesCarryTheirRemainder",
     Stream()
         .frames(2, 1536)
         .bytes(test::syncThenZeros(1000))
         .frames(2, 1536)
         .bytes(test::syncThenZeros(536))
         .frames(2, 1536)
         .data(),
     ReplaceMode::Silence,
     concat({sourceFrames(0, 1), sourceFrames(2, 3), silenceFrames(1), sourceFrames(4, 5)}),
     closing(10752, 0,
             {"Accidental bad frame with length 1000 at address 3072",
              "Accidental bad frame with length 536 at address 7144"})},
    // Slots of fragments pending at the end write nothing, count one frame fewer each and
    // add nothing to the size.
    {"PendingSlotsWriteNothing",
     Stream()
         .frames(3, 1536)
         .bytes(test::syncThenZeros(1000))
         .frames(3, 1536)
         .cutFrame(1536, 300)
         .cutFrame(1536, 300)
         .junk(3000)
         .data(),
     ReplaceMode::PreviousFrame, concat({sourceFrames(0, 2), sourceFrames(3, 5)}),
     closing(10216, -2,
             {"Accidental bad frame with length 1000 at address 4608", "frame #8 length = 0",
              "frame #9 length = 0"})},
    {"OnlyTheFirstByteOfTheFirstFrameIsTested", secondSyncByteBrokenInFrame0(),
     ReplaceMode::Silence,
     concat({frame0(secondSyncByteBrokenInFrame0()), sourceFrames(1, 2), silenceFrames(2),
             sourceFrames(4, 5)}),
     closing(8736, 1)},
    {"StretchOf46FramesBeyond64KiB",
     Stream().frames(2, 1536).bytes(test::syncThenZeros(70656)).frames(2, 1536).data(),
     ReplaceMode::Silence, concat({sourceFrames(0, 1), silenceFrames(46), sourceFrames(2, 3)}),
     closing(76800, 45)},
    {"AccidentalStretchBeyond64KiB",
     Stream().frames(2, 1536).bytes(test::syncThenZeros(70000)).frames(2, 1536).data(),
     ReplaceMode::PreviousFrame,
     concat({sourceFrames(0, 1), repeat(sourceFrames(1, 1), 45), sourceFrames(2, 3)}),
     closing(76144, 0, {"Accidental bad frame with length 70000 at address 3072"})},
    // The first entry has the frame length but not the sync byte: the copy ends at once, the
    // closing lines still follow, and the target is there but empty.
    {"WrongBeginAtEntry1",
     Stream()
         .bytes({0xFF, 0xAB, 0x00, 0xCD, 0x12})
         .junk(1531, 0xFF)
         .frames(2, 1536)
         .cutFrame(1536, 1056)
         .frames(2, 1536)
         .data(),
     ReplaceMode::Silence, Bytes{},
     closing(0, 0,
             {"wrong begin of frame #1 at address 0 transfered 1536 bytes:  FF AB 00 CD 12",
              "prev. frame #0 address: 0 size: 0", "Failed."})},
};

class RepairWriterTest : public ::testing::Test {
 protected:
  void prepare(const Bytes& source, ReplaceMode mode, int frameLength = 1536) {
    h.writeSource(source);
    h.inputs.replaceMode = mode;
    h.state.frameLength = frameLength;
    h.state.sampleRate = 48000;
    h.loadSilence(test::silenceFrame(frameLength));
  }

  Bytes write() {
    EXPECT_EQ(h.runPass(), PhaseResult::Continue);
    return test::readFile(h.inputs.targetPath);
  }

  // The log from "Fixing..." on: what the writer said.
  Lines writerLines() const {
    const auto& lines = h.rec.lines;
    return Lines(std::find(lines.begin(), lines.end(), "Fixing..."), lines.end());
  }

  std::set<std::string> filesInDir() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(h.dir.path()))
      names.insert(e.path().filename().string());
    return names;
  }

  test::PhaseHarness h;
};

class RepairWriterCaseTest : public RepairWriterTest,
                             public ::testing::WithParamInterface<WriterCase> {};

TEST_P(RepairWriterCaseTest, WritesTheTargetAndLogs) {
  const WriterCase& c = GetParam();
  prepare(c.source, c.mode);
  const Bytes target = write();
  EXPECT_EQ(target.size(), c.target.size());
  EXPECT_TRUE(target == c.target) << "target bytes differ";
  EXPECT_EQ(writerLines(), c.lines);
  const bool failed = std::find(c.lines.begin(), c.lines.end(), "Failed.") != c.lines.end();
  EXPECT_EQ(h.context.writerFailed, failed);
  EXPECT_TRUE(h.rec.errors.empty());
  EXPECT_EQ(test::readFile(h.inputs.sourcePath), c.source);
}

INSTANTIATE_TEST_SUITE_P(Sources, RepairWriterCaseTest, ::testing::ValuesIn(kWriterCases),
                         [](const auto& info) { return info.param.name; });

// The scan's display moves by bytes, the writer's by entries: at entries 1, 5001 and 10001.
TEST_F(RepairWriterTest, ProgressMovesAtEntries1And5001And10001Only) {
  const Bytes source = Stream().frames(11999, 128, 0x00).cutFrame(128, 100, 0x00).data();
  prepare(source, ReplaceMode::Silence, 128);
  // The last 100 bytes are an accidental stretch too short to become a frame.
  EXPECT_TRUE(write() == Bytes(source.begin(), source.end() - 100)) << "target bytes differ";
  using P = std::pair<Call, std::int32_t>;
  EXPECT_EQ(h.rec.progress, (std::vector<P>{{Call::Maximum, 11999 * 128 + 100},
                                            {Call::Position, 5000 * 128},
                                            {Call::Position, 10000 * 128},
                                            {Call::Position, 0},
                                            {Call::Maximum, 11999},
                                            {Call::Position, 0},
                                            {Call::Position, 5000},
                                            {Call::Position, 10000}}));
}

TEST_F(RepairWriterTest, ExistingTargetIsCutEvenWhenTheCopyEndsAtEntry1) {
  test::writeFile(h.inputs.targetPath, Bytes(5000, 0x42));
  prepare(Stream().junk(1536, 0xFF).frames(2, 1536).cutFrame(1536, 1056).frames(2, 1536).data(),
          ReplaceMode::Silence);
  EXPECT_TRUE(write().empty());
  EXPECT_EQ(h.rec.lines.back(), "Finished.");
}

// The target is created at the first counted bad stretch; a run the report stops never
// creates one, not even under a temporary name.
TEST_F(RepairWriterTest, BadFirstEntryWithoutSilenceCreatesNoTarget) {
  prepare(Stream().junk(1056).frames(3, 1536).cutFrame(1536, 1056).frames(2, 1536).data(),
          ReplaceMode::PreviousFrame);
  h.state.silenceLoaded = false;
  EXPECT_EQ(h.runPass(), PhaseResult::StoppedByCheck);
  EXPECT_EQ(h.rec.lines.back(), "Failed.");
  EXPECT_EQ(filesInDir(), std::set<std::string>{"source.ac3"});
}

TEST_F(RepairWriterTest, NothingToRepairCreatesNoTarget) {
  prepare(Stream().frames(20, 1536).junk(1, 0x55).data(), ReplaceMode::Silence);
  EXPECT_EQ(h.runPass(), PhaseResult::NothingToRepair);
  EXPECT_EQ(filesInDir(), std::set<std::string>{"source.ac3"});
}

// A full disk is met while the scan still runs, but the failure waits until the report has
// spoken and "Fixing..." is logged.
TEST_F(RepairWriterTest, FullDiskFailsWith101AfterTheReport) {
  REQUIRE_PREREQUISITE(std::filesystem::exists("/dev/full"), "/dev/full");
  h.inputs.targetPath = "/dev/full";
  prepare(Stream().frames(3000, 1536).cutFrame(1536, 1056).frames(3000, 1536).data(),
          ReplaceMode::Silence);
  EXPECT_EQ(test::ioErrorCodeOf([&] { h.runPass(); }), kDiskFull);
  EXPECT_EQ(h.rec.lines, (Lines{"Scanning...", "Bad frame #3001 at address 4608000",
                                "Sum of the bad frames:1", "Fixing..."}));
  EXPECT_FALSE(h.context.writerFailed) << "a write failure is not the writer's \"Failed.\"";
}

}  // namespace
}  // namespace tolvane::engine
