// Frame map scan: how a source is cut into frames and bad stretches, handed on in entry order,
// the fragments that stay pending at the end, the count of bad stretches and the progress
// display.
#include "engine/classic/frame_map_scan.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/io/io_error.h"
#include "tests/support/engine_harness.h"
#include "tests/support/io_error_code.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::Stream;
using Lines = std::vector<std::string>;
using Call = test::RecordingSinks::Call;

using test::FrameEntry;
using test::Table;

// Overwrites the two sync bytes at at, so no frame begins there any more. At 3072 in five
// 1536-byte frames, the boundary check after frame 2 fails, and frames 2 and 3 become one stretch
// of 3072 bytes from offset 1536.
Bytes withoutSyncAt(Bytes b, std::size_t at) {
  b[at] = 0xFF;
  b[at + 1] = 0xFF;
  return b;
}

// A frame whose body is all sync words: only its boundaries count.
Bytes syncWordsInsideFrame2() {
  // Frame 2 spans bytes 1536 to 3071. The loop fills every even offset from 1538 up to 3070 with a
  // sync word and keeps the frame's own at 1536, yet all five frames are expected whole.
  Bytes b = Stream().frames(5, 1536).data();
  for (std::size_t i = 1536 + 2; i + 1 < 3072; i += 2) {
    b[i] = 0x0B;
    b[i + 1] = 0x77;
  }
  return b;
}

// 600 fragments of 13 bytes each lie between good frames: 600 × 13 = 7800, the single bad stretch
// the table expects, with more than 500 pending at once.
Bytes manySmallFragments() {
  Stream s;
  s.frames(2, 1536);
  for (int i = 0; i < 600; ++i) s.bytes(test::syncThenZeros(13));
  s.frames(3, 1536);
  return s.data();
}

struct ScanCase {
  const char* name;
  Bytes source;
  int frameLength;
  std::vector<FrameEntry> entries;  // 1 to totalFrames
  // Number of counted stretches. Pending slots and a last entry that keeps the file's last byte
  // are listed but not counted, so cases like TwoTrailingZerosLeaveAPendingSlot expect 0.
  std::int64_t badCount;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

// OneExtraByteJoinsTheLastFrame and TwoExtraSyncBytesBelongToNoEntry differ only in the tail. A
// stray byte stretches the tenth entry to 1537 bytes, while a trailing sync word with nothing
// after it adds no entry. In ZerosRightAfterAFrame, 71536 is frame 3's 1536 bytes plus the 70000
// zeros.
const ScanCase kScanCases[] = {
    {"WholeFrames", Stream().frames(10, 1536).data(), 1536, Table().good(10, 1536).entries, 0},
    {"ExactlyOneFrame", Stream().frames(1, 1536).data(), 1536, Table().good(1, 1536).entries, 0},
    {"ShorterThanOneFrame", Stream().cutFrame(1536, 1000).data(), 1536, Table().bad(1000).entries,
     1},
    {"OneExtraByteJoinsTheLastFrame", Stream().frames(10, 1536).junk(1, 0x55).data(), 1536,
     Table().good(9, 1536).lastByte(1537).entries, 0},
    {"TwoExtraSyncBytesBelongToNoEntry", Stream().frames(10, 1536).bytes({0x0B, 0x77}).data(), 1536,
     Table().good(10, 1536).entries, 0},
    {"PartialLastFrameOf3", Stream().frames(10, 1536).cutFrame(1536, 3).data(), 1536,
     Table().good(10, 1536).bad(3).entries, 1},
    {"PartialLastFrameOf700", Stream().frames(10, 1536).cutFrame(1536, 700).data(), 1536,
     Table().good(10, 1536).bad(700).entries, 1},
    {"PartialLastFrameOf1535", Stream().frames(10, 1536).cutFrame(1536, 1535).data(), 1536,
     Table().good(10, 1536).bad(1535).entries, 1},
    // The last frame and what follows it become one fragment that is never merged.
    {"TwoTrailingZerosLeaveAPendingSlot", Stream().frames(10, 1536).junk(2).data(), 1536,
     Table().good(9, 1536).pending(1).entries, 0},
    {"HundredTrailingZerosLeaveAPendingSlot", Stream().frames(10, 1536).junk(100).data(), 1536,
     Table().good(9, 1536).pending(1).entries, 0},
    {"TwoPendingFragmentsAtTheEnd",
     Stream().frames(5, 1536).cutFrame(1536, 300).cutFrame(1536, 300).junk(3000).data(), 1536,
     Table().good(5, 1536).pending(2).entries, 0},
    {"DamagedFrameBetweenGoodOnes",
     Stream().frames(5, 1536).cutFrame(1536, 1056).frames(5, 1536).data(), 1536,
     Table().good(5, 1536).bad(1056).good(5, 1536).entries, 1},
    {"SeveralSyncWordsMergeIntoOneStretch",
     Stream()
         .frames(3, 1536)
         .cutFrame(1536, 300)
         .cutFrame(1536, 400)
         .cutFrame(1536, 500)
         .frames(3, 1536)
         .data(),
     1536, Table().good(3, 1536).bad(1200).good(3, 1536).entries, 1},
    {"TwoSeparateStretches",
     Stream()
         .frames(3, 1536)
         .cutFrame(1536, 1056)
         .frames(3, 1536)
         .cutFrame(1536, 700)
         .frames(3, 1536)
         .data(),
     1536, Table().good(3, 1536).bad(1056).good(3, 1536).bad(700).good(3, 1536).entries, 2},
    {"FrameThatLostItsSyncWordJoinsTheOneBefore",
     withoutSyncAt(Stream().frames(5, 1536).data(), 3072), 1536,
     Table().good(1, 1536).bad(3072).good(2, 1536).entries, 1},
    {"SyncWordsInsideAFrameAreNotLookedAt", syncWordsInsideFrame2(), 1536,
     Table().good(5, 1536).entries, 0},
    {"HundredBytesBeforeTheFirstFrame", Stream().junk(100).frames(5, 1536).data(), 1536,
     Table().bad(100).good(5, 1536).entries, 1},
    {"TwoBytesBeforeTheFirstFrame", Stream().junk(2).frames(5, 1536).data(), 1536,
     Table().bad(2).good(5, 1536).entries, 1},
    // The search starts past the sync word at offset 1 and finds the next one.
    {"SingleStrayByteBeforeTheFirstFrame", Stream().junk(1).frames(5, 1536).data(), 1536,
     Table().bad(1537).good(4, 1536).entries, 1},
    {"SmallestFrames",
     Stream().frames(20, 128, 0x00).cutFrame(128, 100, 0x00).frames(5, 128, 0x00).data(), 128,
     Table().good(20, 128).bad(100).good(5, 128).entries, 1},
    // Beyond the 16-bit lengths of old: one search, and two fragments whose sum is long.
    // Zeros right after a frame take that frame into the stretch, as its boundary fails.
    {"ZerosRightAfterAFrame", Stream().frames(3, 1536).junk(70000).frames(3, 1536).data(), 1536,
     Table().good(2, 1536).bad(71536).good(3, 1536).entries, 1},
    {"StretchOf70000Bytes",
     Stream().frames(3, 1536).bytes(test::syncThenZeros(70000)).frames(3, 1536).data(), 1536,
     Table().good(3, 1536).bad(70000).good(3, 1536).entries, 1},
    {"TwoFragmentsMergeInto80000Bytes",
     Stream()
         .frames(2, 1536)
         .bytes(test::syncThenZeros(40000))
         .bytes(test::syncThenZeros(40000))
         .frames(3, 1536)
         .data(),
     1536, Table().good(2, 1536).bad(80000).good(3, 1536).entries, 1},
    // Beyond 500 pending fragments at once.
    {"SixHundredFragmentsMergeIntoOne", manySmallFragments(), 1536,
     Table().good(2, 1536).bad(7800).good(3, 1536).entries, 1},
};

class FrameMapScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(FrameMapScanTest, CutsTheSourceIntoEntries) {
  const ScanCase& c = GetParam();
  test::PhaseHarness h;
  h.writeSource(c.source);
  // The scan takes the frame length from state, where detection would have left it.
  h.state.frameLength = c.frameLength;
  h.scan();
  EXPECT_TRUE(h.table.inOrder) << "entries must come in index order, each once";
  // totalFrames counts every entry, including pending slots and an uncounted last entry.
  EXPECT_EQ(h.state.totalFrames, static_cast<std::int64_t>(c.entries.size()));
  EXPECT_EQ(h.table.entries, c.entries);
  EXPECT_EQ(h.state.badCount, c.badCount);
  EXPECT_EQ(h.table.countedStretches, c.badCount) << "only counted stretches make badCount";
  EXPECT_TRUE(h.rec.lines.empty()) << "the scan itself logs nothing";
  // The first progress call sets the maximum to the source's size in bytes, narrowed to 32 bits.
  ASSERT_FALSE(h.rec.progress.empty());
  EXPECT_EQ(h.rec.progress.front(),
            std::make_pair(Call::Maximum, static_cast<std::int32_t>(c.source.size())));
}

INSTANTIATE_TEST_SUITE_P(Sources, FrameMapScanTest, ::testing::ValuesIn(kScanCases),
                         [](const auto& info) { return info.param.name; });

// 12000 entries of 128 bytes give a maximum of 1,536,000. The position moves only at entries 5000
// and 10000, reported as 640,000 and 1,280,000, and nothing is reported at the end.
TEST(FrameMapScanProgressTest, PositionMovesOnlyAtMultiplesOf5000Entries) {
  test::PhaseHarness h;
  h.writeSource(Stream().frames(12000, 128, 0x00).data());
  h.state.frameLength = 128;
  h.scan();
  EXPECT_EQ(h.state.totalFrames, 12000);
  using P = std::pair<Call, std::int32_t>;
  EXPECT_EQ(h.rec.progress, (std::vector<P>{{Call::Maximum, 12000 * 128},
                                            {Call::Position, 5000 * 128},
                                            {Call::Position, 10000 * 128}}));
}

// Half a million entries and more, over several read blocks, with the damage in between.
TEST(FrameMapScanLargeTableTest, NumbersPastHalfAMillionEntries) {
  // 500003 good frames, a 100-byte cut frame and five more give 500009 entries. Every offset after
  // entry 500004 is shifted by 100.
  test::PhaseHarness h;
  h.writeSource(
      Stream().frames(500003, 128, 0x00).cutFrame(128, 100, 0x00).frames(5, 128, 0x00).data());
  h.state.frameLength = 128;
  h.scan();
  EXPECT_TRUE(h.table.inOrder);
  EXPECT_EQ(h.state.totalFrames, 500009);
  EXPECT_EQ(h.state.badCount, 1);
  ASSERT_EQ(h.table.entries.size(), 500009u);
  const auto entry = [&](std::size_t i) { return h.table.entries[i - 1]; };
  EXPECT_EQ(entry(500000), (FrameEntry{499999LL * 128, 128}));
  EXPECT_EQ(entry(500003), (FrameEntry{500002LL * 128, 128}));
  EXPECT_EQ(entry(500004), (FrameEntry{500003LL * 128, 100}));
  EXPECT_EQ(entry(500005), (FrameEntry{500003LL * 128 + 100, 128}));
  EXPECT_EQ(entry(500009), (FrameEntry{500007LL * 128 + 100, 128}));
  const auto positions = h.rec.positions();
  // Positions come at entries 5000, 10000, … 500000, which makes 100 calls. The 500009 entries
  // never reach 505000.
  ASSERT_EQ(positions.size(), 100u);
  EXPECT_EQ(positions.front(), 5000 * 128);
  EXPECT_EQ(positions.back(), 500000 * 128);
}

// A pass that finds no source open opens it; a missing one fails with "Scanning..." already
// in the log.
TEST(FrameMapScanFailureTest, MissingSourceFailsAfterScanningIsLogged) {
  test::PhaseHarness h;
  // The frame length is set because the pass runs straight into the scan, with no detection before
  // it.
  h.state.frameLength = 1536;
  EXPECT_EQ(test::ioErrorCodeOf([&] { h.runPass(); }), kFileNotFound);
  EXPECT_EQ(h.rec.lines, std::vector<std::string>{"Scanning..."});
}

}  // namespace
}  // namespace tolvane::engine
