// Frame length detection: the histogram of sync-word distances in the first 23,040
// bytes, its tie rule, the stop on a length without a bitrate, the sample-rate lines,
// and the reads that run off the end of short sources.
#include "engine/classic/frame_length_detection.h"

#include <cstdint>
#include <string>
#include <utility>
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

// size bytes of 0x55 (never part of a sync word) with a sync word at each given offset,
// its code byte four bytes further on where the source still has room for it.
Bytes syncsAt(std::size_t size, const std::vector<std::pair<std::size_t, std::uint8_t>>& syncs) {
  // Starting from 0x55 filler means the only sync words in the result are the ones placed here, so
  // the detector's histogram sees only the distances the case lists.
  Bytes b(size, 0x55);
  for (const auto& [at, code] : syncs) {
    b[at] = 0x0B;
    // The guards let a sync word sit in the last bytes: at 23037 in a 23040-byte source the code
    // byte would fall at 23041, so it is left out and the detector's read runs past the end.
    if (at + 1 < size) b[at + 1] = 0x77;
    if (at + 4 < size) b[at + 4] = code;
  }
  return b;
}

// Builds the three lines a successful detection logs, in order: length, bitrate, then the sample
// rate. When rate is 0 the warning replaces the rate line, as with frame size code 0x1D, for which
// no rate is found.
Lines report(int length, int kbps, int rate) {
  Lines l{"Framelength: " + std::to_string(length) + " bytes",
          "Bitrate: " + std::to_string(kbps) + " kbps"};
  l.push_back(rate ? "Sample rate: " + std::to_string(rate) + " Hz"
                   : "Warning. Couldn't find sample rate.");
  return l;
}

// The non-constant rate warning is put first, ahead of the length lines and also ahead of a stop
// line, as OverlappingSyncWords expects.
Lines withWarning(Lines l) {
  l.insert(l.begin(), "Warning. Sample rate is not constant.");
  return l;
}

// A stop logs this single line. The length is 0 when no distance was recorded at all, as with
// NoSyncWord or a lone sync word at offset 0.
Lines wrongLength(int length) {
  return {"Error: wrong framelength: " + std::to_string(length) + " bytes"};
}

// Frame i of the stream carries code a when i is even, b when odd.
Bytes alternating(int count, int length, std::uint8_t a, std::uint8_t b) {
  // With count 20 this gives ten frames of each code, interleaved, so the rate changes again and
  // again while the cases still expect a single warning.
  Stream s;
  for (int i = 0; i < count; ++i) s.frames(1, length, i % 2 ? b : a);
  return s.data();
}

struct DetectCase {
  const char* name;
  Bytes source;
  Lines lines;
  int frameLength;  // 0: the run stops
  // Checked only when frameLength is nonzero. 0 here goes with the warning line instead of a rate.
  int sampleRate;
};

// Lets gtest print the case's name instead of its bytes when a case fails.
void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

const DetectCase kDetectCases[] = {
    {"Stream384At48k", Stream().frames(20, 1536, 0x1C).data(), report(1536, 384, 48000), 1536,
     48000},
    {"HundredBytesBeforeTheFirstFrame", Stream().junk(100).frames(20, 1536, 0x1C).data(),
     report(1536, 384, 48000), 1536, 48000},
    {"Stream192At44k", Stream().frames(40, 834, 0x54).data(), report(834, 192, 44100), 834, 44100},
    {"Stream448At32k", Stream().frames(20, 1792, 0x9E).data(), report(1792, 448, 32000), 1792,
     32000},
    {"Smallest128", Stream().frames(200, 128, 0x00).data(), report(128, 32, 48000), 128, 48000},
    {"Largest2560", Stream().frames(12, 2560, 0x24).data(), report(2560, 640, 48000), 2560, 48000},
    {"SourceShorterThanTheWindow", Stream().frames(3, 1536, 0x1C).data(), report(1536, 384, 48000),
     1536, 48000},
    // Ties: the distance recorded first wins, even when the other reaches the count first.
    {"TieGoesToTheFirstDistance", syncsAt(3000, {{0, 0x1C}, {1000, 0x1C}, {2536, 0x1C}}),
     wrongLength(1000), 0, 0},
    {"TieBetweenTwoValidLengths", syncsAt(4000, {{0, 0x1E}, {1792, 0x1E}, {3328, 0x1E}}),
     report(1792, 448, 48000), 1792, 48000},
    {"TieReachedLaterStillGoesToTheFirst",
     syncsAt(7000, {{0, 0x1C}, {1536, 0x1C}, {3328, 0x1C}, {5120, 0x1C}, {6656, 0x1C}}),
     report(1536, 384, 48000), 1536, 48000},
    {"MostFrequentBeatsFirstRecorded",
     syncsAt(5000, {{0, 0x1C}, {1792, 0x1C}, {3328, 0x1C}, {4864, 0x1C}}), report(1536, 384, 48000),
     1536, 48000},
    // Stops.
    {"NoSyncWord", Stream().junk(30000, 0x55).data(), wrongLength(0), 0, 0},
    {"SyncWordOnlyAtOffsetZero", Stream().frames(1, 1536).junk(30000, 0x55).data(), wrongLength(0),
     0, 0},
    {"OnlySyncWordAtOffsetOne", Bytes{0x00, 0x0B, 0x77, 0x00, 0x00, 0x1C}, wrongLength(1), 0, 0},
    {"LengthWithoutBitrate", Stream().frames(30, 1000).data(), wrongLength(1000), 0, 0},
    {"LengthAboveTheTable", Stream().frames(10, 3000).data(), wrongLength(3000), 0, 0},
    {"PaddedLengthHasNoBitrate", Stream().frames(20, 1672, 0x5D).data(), wrongLength(1672), 0, 0},
    // 0B 77 0B 77 0B 77 holds three sync words two bytes apart; the code byte changes from
    // 0x0B to 0x00 on the way, and the warning stays ahead of the stop.
    {"OverlappingSyncWords",
     Stream().junk(100, 0x55).bytes({0x0B, 0x77, 0x0B, 0x77, 0x0B, 0x77}).junk(100).data(),
     withWarning(wrongLength(2)), 0, 0},
    // Sample-rate lines.
    {"RateChangeWarnsOnce",
     Stream().frames(3, 1536, 0x1C).frames(1, 1536, 0x5C).frames(1, 1536, 0x1C).data(),
     withWarning(report(1536, 384, 48000)), 1536, 48000},
    {"ManyChangesOneWarning", alternating(20, 1536, 0x1C, 0x5C),
     withWarning(report(1536, 384, 48000)), 1536, 48000},
    {"LastCountedCodeByteDecidesTheRate",
     Stream().frames(10, 1536, 0x1C).frames(10, 1536, 0x5C).data(),
     withWarning(report(1536, 384, 44100)), 1536, 44100},
    {"CodeByteOfTheSyncAtOffsetZeroIsNeverRead",
     Stream().frames(1, 1536, 0x5C).frames(19, 1536, 0x1C).data(), report(1536, 384, 48000), 1536,
     48000},
    {"CodeByteZeroMeansNoneSeenYet", Stream().frames(2, 1536, 0x00).frames(18, 1536, 0x1C).data(),
     report(1536, 384, 48000), 1536, 48000},
    {"OddFrameSizeCodeFindsNoRate", Stream().frames(20, 1536, 0x1D).data(), report(1536, 384, 0),
     1536, 0},
    {"FrameSizeCodeChangeAloneWarns", Stream().frames(5, 1536, 0x1C).frames(15, 1536, 0x1D).data(),
     withWarning(report(1536, 384, 0)), 1536, 0},
    // The window's last byte.
    {"LastCountableSyncWordAt23038", syncsAt(23100, {{23038, 0x1C}}), wrongLength(23038), 0, 0},
    {"SyncWordAt23039IsNotSeen", syncsAt(23100, {{23039, 0x1C}}), wrongLength(0), 0, 0},
    {"SyncWordAt23037InALongerSource", syncsAt(23043, {{23037, 0x1C}}), wrongLength(23037), 0, 0},
    {"FramesPastTheWindowAreNotCounted",
     Stream().frames(15, 1536, 0x1C).frames(20, 1792, 0x5E).data(), report(1536, 384, 48000), 1536,
     48000},
    {"CodeByteIsTheSourcesLastByte", Stream().frames(1, 1536).cutFrame(1536, 5).data(),
     report(1536, 384, 48000), 1536, 48000},
};

class FrameLengthDetectionTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(FrameLengthDetectionTest, LogsAndSetsTheLength) {
  const DetectCase& c = GetParam();
  test::PhaseHarness h;
  h.writeSource(c.source);
  const PhaseResult result = detectFrameLength(h.context);
  EXPECT_EQ(h.rec.lines, c.lines);
  EXPECT_EQ(h.rec.lines, c.lines);
  // A stop leaves state unchecked: only the result and the one logged line are held to the case.
  if (c.frameLength == 0) {
    EXPECT_EQ(result, PhaseResult::StoppedOnData);
  } else {
    EXPECT_EQ(result, PhaseResult::Continue);
    EXPECT_EQ(h.state.frameLength, c.frameLength);
    EXPECT_EQ(h.state.sampleRate, c.sampleRate);
  }
  // Detection reports only through log lines, with no progress calls and no error notices.
  EXPECT_TRUE(h.rec.progress.empty());
  EXPECT_TRUE(h.rec.errors.empty());
  EXPECT_TRUE(h.context.source && h.context.source->isOpen())
      << "the later phases read the descriptor detection read";
}

// Each case name becomes the test's suffix, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Windows, FrameLengthDetectionTest, ::testing::ValuesIn(kDetectCases),
                         [](const auto& info) { return info.param.name; });

struct FailCase {
  const char* name;
  Bytes source;
  Lines lines;  // logged before the failure
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

// CodeByteOnePastTheEnd is 1536 + 4 = 1540 bytes with the second sync word at 1536, so its code
// byte at 1540 lies just outside the source. CodeByteIsTheSourcesLastByte cuts 5 bytes instead and
// succeeds.
const FailCase kFailCases[] = {
    {"EmptySource", Bytes{}, {}},
    {"ThousandBytesEndingInASyncWord", Stream().junk(998, 0x55).bytes({0x0B, 0x77}).data(), {}},
    {"CodeByteOnePastTheEnd", Stream().frames(1, 1536).cutFrame(1536, 4).data(), {}},
    {"SyncWordInTheLastFourBytesOfTheWindow", syncsAt(23040, {{23037, 0x1C}}), {}},
    {"WarningStaysBeforeTheFailure",
     Stream().frames(2, 1536, 0x1C).frames(1, 1536, 0x5C).cutFrame(1536, 3).data(),
     {"Warning. Sample rate is not constant."}},
};

class FrameLengthDetectionFailureTest : public ::testing::TestWithParam<FailCase> {};

// Each short source is expected to fail with code kReadBeyondEnd and this message, while the lines
// logged before the failure stay in the log.
TEST_P(FrameLengthDetectionFailureTest, ReadsBeyondTheEnd) {
  const FailCase& c = GetParam();
  test::PhaseHarness h;
  h.writeSource(c.source);
  std::string message;
  EXPECT_EQ(test::ioErrorCodeOf([&] { detectFrameLength(h.context); }, &message), kReadBeyondEnd);
  EXPECT_EQ(message, "Read beyond end of file");
  EXPECT_EQ(h.rec.lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(ShortSources, FrameLengthDetectionFailureTest,
                         ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return info.param.name; });

// Nothing is written to the source path here, so opening it fails with kFileNotFound before
// anything is logged.
TEST(FrameLengthDetectionMissingSourceTest, FailsWithFileNotFound) {
  test::PhaseHarness h;
  EXPECT_EQ(test::ioErrorCodeOf([&] { detectFrameLength(h.context); }), kFileNotFound);
  EXPECT_TRUE(h.rec.lines.empty());
}

}  // namespace
}  // namespace tolvane::engine
