// Repair writer: the target's bytes for good frames and replaced stretches, where the
// replacement frames come from, the early ends of the copy and the progress display.
#include "engine/repair_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/io_error.h"
#include "tests/engine/engine_harness.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::concat;
using test::framesOf;
using test::repeat;
using test::Stream;
using Lines = std::vector<std::string>;
using Call = test::RecordingSinks::Call;

using test::Table;

// Every replacement frame the silence mode writes is this frame, because prepare copies it into
// ReplacementFrameBuffer; kZeros is what the writer puts out for the second stretch before any
// good frame in ZeroFramesBeforeTheFirstGoodFrame.
const Bytes kSilence = test::silenceFrame(1536);
const Bytes kZeros(1536, 0x00);

// F(first, last) is the harness's numbered 1536-byte frames first through last, so F(2, 2) is one
// copy of frame 2; S(n) and Z(n) are n silence or zero frames.
Bytes F(std::uint32_t first, std::uint32_t last) { return framesOf(1536, first, last); }
Bytes S(int n) { return repeat(kSilence, n); }
Bytes Z(int n) { return repeat(kZeros, n); }

// Builds the whole expected log: "Fixing...", then the lines the copy logs (accidental stretches,
// zero lengths, early ends), then the size, the added count and "Finished.", which follows even a
// failed copy.
Lines closing(std::int64_t size, std::int64_t added, Lines before = {}) {
  Lines l{"Fixing..."};
  l.insert(l.end(), before.begin(), before.end());
  l.push_back("Size of source file: " + std::to_string(size));
  l.push_back("Added frames: " + std::to_string(added));
  l.push_back("Finished.");
  return l;
}

// Byte 1537 is the second byte of the second frame; the expected target equals this broken source,
// so the writer copies the frame as it stands.
Bytes secondByteBroken() {
  Bytes b = Stream().frames(3, 1536).data();
  b[1537] = 0x00;
  return b;
}

// Eleven good frames end at 11 × 1536 = 16896, where a 1536-byte stretch starting with these five
// bytes stands as entry 12; the expected log prints exactly those bytes.
Bytes wrongBeginAt12() {
  return Stream()
      .frames(11, 1536)
      .bytes({0xFF, 0x0B, 0x77, 0x1C, 0x5E})
      .junk(1531, 0x55)
      .frames(2, 1536)
      .data();
}

// source goes to the source path, table becomes entries 1..n, mode goes into ReplaceMode unchecked
// (so -1 is allowed), and target and lines are the expected output.
struct WriterCase {
  const char* name;
  Bytes source;
  std::vector<FrameEntry> table;
  int mode;
  Bytes target;
  Lines lines;
};

// After a full copy the size is the source length, e.g. 6 × 1536 + 1056 = 10272; after an early
// end it is the address reached, e.g. 16896. Added frames are frames written minus entries: 3 + 2
// + 3 − 7 = 1, 4 − 6 = −2, and 2 + 46 + 2 − 5 = 45 for 70656 = 46 × 1536. Accidental stretches add
// nothing: 1000 + 536 = 1536 yields one silence frame, and 70000 = 45 × 1536 + 880 yields 45
// copies with 0 added.
const WriterCase kWriterCases[] = {
    {"SilenceInPlaceOfAStretch",
     Stream().frames(3, 1536).cutFrame(1536, 1056).frames(3, 1536).data(),
     Table().good(3).bad(1056).good(3).entries, 0, concat({F(0, 2), S(2), F(4, 6)}),
     closing(10272, 1)},
    {"PreviousFrameInPlaceOfAStretch",
     Stream().frames(3, 1536).cutFrame(1536, 1056).frames(3, 1536).data(),
     Table().good(3).bad(1056).good(3).entries, 1, concat({F(0, 2), F(2, 2), F(2, 2), F(4, 6)}),
     closing(10272, 1)},
    {"NoSelectionActsAsPreviousFrame",
     Stream().frames(3, 1536).cutFrame(1536, 1056).frames(3, 1536).data(),
     Table().good(3).bad(1056).good(3).entries, -1, concat({F(0, 2), F(2, 2), F(2, 2), F(4, 6)}),
     closing(10272, 1)},
    {"BadFirstEntryTakesSilenceInPreviousMode",
     Stream().junk(1056).frames(3, 1536).cutFrame(1536, 1056).frames(2, 1536).data(),
     Table().bad(1056).good(3).bad(1056).good(2).entries, 1,
     concat({S(2), F(0, 2), F(2, 2), F(2, 2), F(4, 5)}), closing(9792, 2)},
    {"BadFirstEntryInSilenceMode",
     Stream().junk(1056).frames(3, 1536).cutFrame(1536, 1056).frames(2, 1536).data(),
     Table().bad(1056).good(3).bad(1056).good(2).entries, 0, concat({S(2), F(0, 2), S(2), F(4, 5)}),
     closing(9792, 2)},
    {"ZeroFramesBeforeTheFirstGoodFrame", Stream().junk(2112).frames(2, 1536).data(),
     Table().bad(1056).bad(1056).good(2).entries, 1, concat({S(2), Z(2), F(0, 1)}),
     closing(5184, 2)},
    {"AccidentalStretchesCarryTheirRemainder",
     Stream().frames(2, 1536).junk(1000).frames(2, 1536).junk(536).frames(1, 1536).data(),
     Table().good(2).bad(1000).good(2).bad(536).good(1).entries, 0,
     concat({F(0, 1), F(2, 3), S(1), F(4, 4)}),
     closing(9216, 0,
             {"Accidental bad frame with length 1000 at address 3072",
              "Accidental bad frame with length 536 at address 7144"})},
    {"ZeroLengthEntries", Stream().frames(4, 1536).data(),
     Table().good(2).pending().good(2).pending().entries, 1, F(0, 3),
     closing(6144, -2, {"frame #3 length = 0", "frame #6 length = 0"})},
    {"OnlyTheFirstByteIsTested", secondByteBroken(), Table().good(3).entries, 0, secondByteBroken(),
     closing(4608, 0)},
    {"StretchOf46FramesBeyond64KiB", Stream().frames(2, 1536).junk(70656).frames(2, 1536).data(),
     Table().good(2).bad(70656).good(2).entries, 0, concat({F(0, 1), S(46), F(2, 3)}),
     closing(76800, 45)},
    {"AccidentalStretchBeyond64KiB", Stream().frames(2, 1536).junk(70000).frames(2, 1536).data(),
     Table().good(2).bad(70000).good(2).entries, 1, concat({F(0, 1), repeat(F(1, 1), 45), F(2, 3)}),
     closing(76144, 0, {"Accidental bad frame with length 70000 at address 3072"})},
    // Early ends: the copy stops, the closing lines still follow.
    {"WrongBeginAtEntry12", wrongBeginAt12(), Table().good(14).entries, 0, F(0, 10),
     closing(16896, 0,
             {"wrong begin of frame #12 at address 16896 transfered 1536 bytes:  FF 0B 77 1C 5E",
              "prev. frame #11 address: 15360 size: 1536", "Failed."})},
    {"WrongBeginAtEntry1",
     Stream().bytes({0xFF, 0xAB, 0x00, 0xCD, 0x12}).junk(1531, 0xFF).frames(2, 1536).data(),
     Table().good(3).entries, 0, Bytes{},
     closing(0, 0,
             {"wrong begin of frame #1 at address 0 transfered 1536 bytes:  FF AB 00 CD 12",
              "prev. frame #0 address: 0 size: 0", "Failed."})},
    {"WrongBeginAfterAStretch",
     Stream().frames(2, 1536).cutFrame(1536, 1056).junk(1536).frames(1, 1536).data(),
     Table().good(2).bad(1056).good(2).entries, 1, concat({F(0, 1), F(1, 1), F(1, 1)}),
     closing(4128, 1,
             {"wrong begin of frame #4 at address 4128 transfered 1536 bytes:  00 00 00 00 00",
              "prev. frame #3 address: 3072 size: 1056", "Failed."})},
    {"ShortReadEndsTheCopy", Stream().frames(3, 1536).cutFrame(1536, 1000).data(),
     Table().good(4).entries, 0, F(0, 2),
     closing(4608, 0, {"Unexpected end of file at frame #4, Total frames = 4"})},
    // The bytes after the three read are what the buffer held: the previous frame's.
    {"ShortReadWithoutSyncShowsWhatWasRead",
     Stream().frames(2, 1536).bytes({0xAA, 0xBB, 0xCC}).data(), Table().good(3).entries, 0, F(0, 1),
     closing(3072, 0,
             {"wrong begin of frame #3 at address 3072 transfered 3 bytes:  AA BB CC 34 1C",
              "prev. frame #2 address: 1536 size: 1536", "Failed."})},
    {"NothingReadBeforeAnyGoodFrame", Stream().frames(1, 1536).data(),
     Table().at_(100000, 1536).entries, 0, Bytes{},
     closing(0, 0,
             {"wrong begin of frame #1 at address 100000 transfered 0 bytes:  00 00 00 00 00",
              "prev. frame #0 address: 0 size: 0", "Failed."})},
    {"NothingReadAfterAGoodFrame", Stream().frames(2, 1536).data(),
     Table().good(2).at_(100000, 1536).entries, 0, F(0, 1),
     closing(3072, 0, {"Unexpected end of file at frame #3, Total frames = 3"})},
};

class RepairWriterTest : public ::testing::Test {
 protected:
  // Sets up the state the scan would leave: table entries numbered from 1, totalFrames equal to
  // their count, the silence frame already loaded, and the source open.
  void prepare(const Bytes& source, const std::vector<FrameEntry>& table, int mode,
               int frameLength = 1536) {
    h.writeSource(source);
    h.inputs.ReplaceMode = mode;
    h.state.frameLength = frameLength;
    h.state.sampleRate = 48000;
    std::copy(kSilence.begin(), kSilence.end(), h.state.ReplacementFrameBuffer.begin());
    h.state.silenceLoaded = true;
    h.state.badCount = 1;
    h.state.totalFrames = static_cast<std::int64_t>(table.size());
    for (std::size_t i = 0; i < table.size(); ++i)
      h.state.setEntry(static_cast<std::int64_t>(i + 1), table[i]);
    // Where the scan leaves it: open, at the end.
    h.context.source.emplace(ByteFile::openForReading(h.inputs.sourcePath));
    h.context.source->seek(h.context.source->size());
  }

  // The files are closed before the target is read back so that every written byte is on disk.
  Bytes write() {
    EXPECT_EQ(writeRepair(h.context), PhaseResult::Continue);
    h.closeFiles();
    return test::readFile(h.inputs.targetPath);
  }

  test::PhaseHarness h;
};

class RepairWriterCaseTest : public RepairWriterTest,
                             public ::testing::WithParamInterface<WriterCase> {};

// Sizes are compared first so that a mismatch reports the two lengths instead of only a failed
// byte comparison; the source must also come back unchanged.
TEST_P(RepairWriterCaseTest, WritesTheTargetAndLogs) {
  const WriterCase& c = GetParam();
  prepare(c.source, c.table, c.mode);
  const Bytes target = write();
  EXPECT_EQ(target.size(), c.target.size());
  EXPECT_TRUE(target == c.target) << "target bytes differ";
  EXPECT_EQ(h.rec.lines, c.lines);
  EXPECT_TRUE(h.rec.errors.empty());
  EXPECT_EQ(test::readFile(h.inputs.sourcePath), c.source);
}

// Each case is reported under its name field.
INSTANTIATE_TEST_SUITE_P(Tables, RepairWriterCaseTest, ::testing::ValuesIn(kWriterCases),
                         [](const auto& info) { return info.param.name; });

// With 12000 entries of 128 bytes the maximum is 12000 − 1 = 11999; after the opening Position 0,
// the position moves only at entries 1, 5001 and 10001, reported as 0, 5000 and 10000.
TEST_F(RepairWriterTest, ProgressMovesAtEntries1And5001And10001Only) {
  const Bytes source = Stream().frames(12000, 128, 0x00).data();
  prepare(source, Table().good(12000, 128).entries, 0, 128);
  EXPECT_EQ(write(), source);
  using P = std::pair<Call, std::int32_t>;
  EXPECT_EQ(h.rec.progress, (std::vector<P>{{Call::Position, 0},
                                            {Call::Maximum, 11999},
                                            {Call::Position, 0},
                                            {Call::Position, 5000},
                                            {Call::Position, 10000}}));
}

// The source opens with 1536 bytes of 0xFF, so entry 1 fails its first-byte test and nothing is
// copied; the 5000 bytes already in the target must still be gone, and the log still ends with
// "Finished.".
TEST_F(RepairWriterTest, ExistingTargetIsCutEvenWhenTheCopyEndsAtEntry1) {
  test::writeFile(h.inputs.targetPath, Bytes(5000, 0x42));
  prepare(Stream().junk(1536, 0xFF).frames(2, 1536).data(), Table().good(3).entries, 0);
  EXPECT_TRUE(write().empty());
  EXPECT_EQ(h.rec.lines.back(), "Finished.");
}

// Writes to /dev/full fail for lack of space; 3000 frames give 4608000 bytes, enough that the
// writer must write to it, and the IoError must carry kDiskFull.
TEST_F(RepairWriterTest, FullDiskFailsWith101) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  h.inputs.targetPath = "/dev/full";
  const Bytes source = Stream().frames(3000, 1536).data();
  prepare(source, Table().good(3000).entries, 0);
  try {
    writeRepair(h.context);
    // Closing stays inside the try, so an error raised only when buffered bytes are flushed is
    // still caught and checked.
    h.closeFiles();
    ADD_FAILURE() << "no IoError raised";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), kDiskFull);
  }
}

}  // namespace
}  // namespace tolvane::engine
