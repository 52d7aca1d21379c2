// Precise repair of E-AC-3 sources: whole runs on streams of slots built in the test, the
// exact log and target bytes for each kind of damage, slots with a dependent substream, sizes
// that vary, blocks per frame without silence, and the silence padded to the slot it replaces.
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/format/eac3_frame.h"
#include "engine/precise/precise_count_rule.h"
#include "engine/repair/repair_run.h"
#include "engine/run/audio_time.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/eac3_builder.h"
#include "tests/support/recording_sinks.h"
#include "tests/support/stream_builder.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::Eac3Fields;
using Lines = std::vector<std::string>;
using Slots = std::vector<Bytes>;
using Kind = RunOutcome::Kind;

Bytes& operator+=(Bytes& a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes operator+(Bytes a, const Bytes& b) { return a += b; }
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes span(const Slots& s, std::size_t first, std::size_t last) {
  Bytes out;
  for (std::size_t i = first; i <= last; ++i) out += s[i];
  return out;
}

Bytes times(const Bytes& b, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out += b;
  return out;
}

Bytes flipped(Bytes b, std::size_t at) {
  b[at] ^= 0x40;
  return b;
}

// The silent frame padded as a decoder must take it, worked out here bit by bit rather than
// by the engine: zeros before the CRC word, the size field, the CRC word over the rest.
Bytes paddedByHand(const Bytes& frame, std::size_t size) {
  Bytes out(frame.begin(), frame.end() - 2);
  out.resize(size, 0);
  const std::size_t words = size / 2 - 1;
  out[2] = static_cast<std::uint8_t>((out[2] & 0xF8) | (words >> 8));
  out[3] = static_cast<std::uint8_t>(words & 0xFF);
  const std::uint16_t crc = test::bitwiseCrc(out.data() + 2, size - 4);
  out[size - 2] = static_cast<std::uint8_t>(crc >> 8);
  out[size - 1] = static_cast<std::uint8_t>(crc & 0xFF);
  return out;
}

// A stream the cases damage: its slots (frames and sizes, slot by slot), and the silence
// folder of its substream 0.
struct Shape {
  std::vector<Eac3Fields> frames;
  std::vector<std::vector<int>> sizes;  // cycled through, slot by slot
  const char* folder;                   // the silence file below silence/eac3/
  Lines detection;
};

const Eac3Fields k51 = test::eac3Fields(0, 3, 7, 1);
const Eac3Fields kBackPair = test::dependentOf(k51, 2, 0, 0x0600);
const Eac3Fields kStereo2Blocks = test::eac3Fields(1, 1, 2, 0);

const Shape k51Fixed = {{k51},
                        {{1536}},
                        "48000/3.2-lfe/blocks6.dat",
                        {"Framelength: 1536 bytes", "Bitrate: 384 kbps", "Sample rate: 48000 Hz"}};
const Shape k71 = {{k51, kBackPair},
                   {{1536, 1024}},
                   "48000/3.2-lfe/blocks6.dat",
                   {"Framelength: 2560 bytes", "Bitrate: 640 kbps", "Sample rate: 48000 Hz"}};
// Slots larger than any AC-3 frame: 3,000 + 1,024 bytes.
const Shape k71Large = {{k51, kBackPair},
                        {{3000, 1024}},
                        "48000/3.2-lfe/blocks6.dat",
                        {"Framelength: 4024 bytes", "Bitrate: 1006 kbps", "Sample rate: 48000 Hz"}};
// Two sizes, as an encoder keeping a mean rate writes them.
const Shape k51Varying = {
    {k51},
    {{1536}, {1536}, {1538}},
    "48000/3.2-lfe/blocks6.dat",
    {"Framelength: 1536 bytes", "Bitrate: 384 kbps", "Sample rate: 48000 Hz"}};
// 512 samples a slot at 44.1 kHz: 400 bytes are 276 kbit/s.
const Shape kTwoBlocks = {{kStereo2Blocks},
                          {{400}},
                          "44100/2.0/blocks2.dat",
                          {"Framelength: 400 bytes", "Bitrate: 276 kbps", "Sample rate: 44100 Hz"}};

Slots build(const Shape& shape, int count) {
  Slots slots;
  for (int n = 0; n < count; ++n) {
    slots.push_back(test::makeEac3Slot(
        shape.frames, shape.sizes[static_cast<std::size_t>(n) % shape.sizes.size()],
        static_cast<std::uint32_t>(100 + n)));
  }
  return slots;
}

struct Damaged {
  Bytes source;
  Bytes target;
};

// s: the stream's slots; silent: the library's silent frame, to pad with sil().
using Damage = Damaged (*)(const Slots& s, const Bytes& silent);

struct Case {
  const char* name;
  const Shape* shape;
  bool silence;  // the library holds the stream's silent frame
  bool previousMode;
  Damage damage;
  Lines lines;  // after the detection lines
  Kind kind;
};

Bytes sil(const Bytes& silent, std::size_t size) { return paddedByHand(silent, size); }

const Lines kDependentWarning = {
    "Warning. No silence for the dependent substreams: silence in layout 3.2-lfe stands in for "
    "whole frames; only --mode previous keeps their channels and objects carried in extension "
    "data"};

const Case kCases[] = {
    {"CrcErrorInOneSlot",
     &k51Fixed,
     true,
     false,
     [](const Slots& s, const Bytes& z) {
       return Damaged{span(s, 0, 4) + flipped(s[5], 900) + span(s, 6, 19),
                      span(s, 0, 4) + sil(z, 1536) + span(s, 6, 19)};
     },
     {"Scanning...",
      "Bad frame #6 at 00:00:00.160, address 7680, 1536 bytes, CRC error: replaced by 1 frames "
      "(00:00:00.032)",
      "Sum of the bad frames:1", "Fixing...", "Size of source file: 30720", "Added frames: 0",
      "Damaged time: 00:00:00.032 of 00:00:00.640 (5.00 %)", "Finished."},
     Kind::Finished},
    // Three sectors lost 100 bytes into slot 8: slots 8 to 12 leave 1,632 bytes, which with
    // the three sectors are five slots.
    {"LostSectors",
     &k51Fixed,
     true,
     false,
     [](const Slots& s, const Bytes& z) {
       const Bytes all = span(s, 0, 19);
       Bytes source(all.begin(), all.begin() + 7 * 1536 + 100);
       source.insert(source.end(), all.begin() + 7 * 1536 + 100 + 3 * 2016, all.end());
       return Damaged{source, span(s, 0, 6) + times(sil(z, 1536), 5) + span(s, 12, 19)};
     },
     {"Scanning...",
      "Bad frame #8 at 00:00:00.224, address 10752, 1632 bytes, CRC error: replaced by 5 frames "
      "(00:00:00.160)",
      "Sum of the bad frames:1", "Fixing...", "Size of source file: 24672", "Added frames: 4",
      "Damaged time: 00:00:00.160 of 00:00:00.640 (25.00 %)", "Finished."},
     Kind::Finished},
    // Seven stray bytes: no count of lost sectors makes whole slots of them.
    {"AccidentalStretch",
     &k51Fixed,
     true,
     false,
     [](const Slots& s, const Bytes&) {
       return Damaged{span(s, 0, 2) + Bytes(7, 0x55) + span(s, 3, 9),
                      span(s, 0, 2) + span(s, 3, 9)};
     },
     {"Scanning...",
      "Bad frame #4 at 00:00:00.096, address 4608, 7 bytes, no sync word: replaced by 0 frames "
      "(00:00:00.000)",
      "Sum of the bad frames:1", "Fixing...", "Accidental bad frame with length 7 at address 4608",
      "Size of source file: 15367", "Added frames: -1",
      "Damaged time: 00:00:00.000 of 00:00:00.320 (0.00 %)", "Finished."},
     Kind::Finished},
    {"DamagedDependentReplacesTheSlot", &k71, true, false,
     [](const Slots& s, const Bytes& z) {
       return Damaged{span(s, 0, 3) + flipped(s[4], 2000) + span(s, 5, 9),
                      span(s, 0, 3) + sil(z, 2560) + span(s, 5, 9)};
     },
     kDependentWarning + Lines{"Scanning...",
                               "Bad frame #5 at 00:00:00.128, address 10240, 2560 bytes, CRC "
                               "error: replaced by 1 frames (00:00:00.032)",
                               "Sum of the bad frames:1", "Fixing...", "Size of source file: 25600",
                               "Added frames: 0",
                               "Damaged time: 00:00:00.032 of 00:00:00.320 (10.00 %)", "Finished."},
     Kind::Finished},
    // The dependent frame lost its sync word: its good independent frame goes with it.
    {"DependentLosesItsSyncWord",
     &k71,
     true,
     true,
     [](const Slots& s, const Bytes&) {
       Bytes slot = s[4];
       slot[1536] = 0;
       slot[1537] = 0;
       return Damaged{span(s, 0, 3) + slot + span(s, 5, 9), span(s, 0, 3) + s[3] + span(s, 5, 9)};
     },
     {"Scanning...",
      "Bad frame #5 at 00:00:00.128, address 10240, 2560 bytes, no sync word: replaced by 1 frames "
      "(00:00:00.032)",
      "Sum of the bad frames:1", "Fixing...", "Size of source file: 25600", "Added frames: 0",
      "Damaged time: 00:00:00.032 of 00:00:00.320 (10.00 %)", "Finished."},
     Kind::Finished},
    {"DamagedFirstSlot", &k71, true, false,
     [](const Slots& s, const Bytes& z) {
       return Damaged{flipped(s[0], 10) + span(s, 1, 9), sil(z, 2560) + span(s, 1, 9)};
     },
     kDependentWarning + Lines{"Scanning...",
                               "Bad frame #1 at 00:00:00.000, address 0, 2560 bytes, CRC error: "
                               "replaced by 1 frames (00:00:00.032)",
                               "Sum of the bad frames:1", "Fixing...", "Size of source file: 25600",
                               "Added frames: 0",
                               "Damaged time: 00:00:00.032 of 00:00:00.320 (10.00 %)", "Finished."},
     Kind::Finished},
    {"DamagedFirstSlotWithoutSilence",
     &k51Fixed,
     false,
     false,
     [](const Slots& s, const Bytes&) {
       return Damaged{flipped(s[0], 10) + span(s, 1, 9), {}};
     },
     {"Warning. Couldn't load silence file for layout 3.2-lfe at 48000 Hz and 6 blocks; previous "
      "good frames are repeated",
      "Scanning...",
      "Bad frame #1 at 00:00:00.000, address 0, 1536 bytes, CRC error: replaced by 1 frames "
      "(00:00:00.032)",
      "Sum of the bad frames:1", "Failed."},
     Kind::StoppedByCheck},
    // One slot of the other size replaced: silence of its own size keeps the bytes.
    {"SizesVaryOneSlot",
     &k51Varying,
     true,
     false,
     [](const Slots& s, const Bytes& z) {
       return Damaged{span(s, 0, 4) + flipped(s[5], 700) + span(s, 6, 11),
                      span(s, 0, 4) + sil(z, 1538) + span(s, 6, 11)};
     },
     {"Scanning...",
      "Bad frame #6 at 00:00:00.160, address 7682, 1538 bytes, CRC error: replaced by 1 frames "
      "(00:00:00.032), counted by bytes, sizes vary",
      "Sum of the bad frames:1", "Fixing...", "Size of source file: 18440", "Added frames: 0",
      "Damaged time: 00:00:00.032 of 00:00:00.384 (8.33 %)", "Finished."},
     Kind::Finished},
    // Four slots (6,146 bytes) zeroed: the nearest whole number of typical slots is four.
    {"SizesVaryZeroedStretch",
     &k51Varying,
     true,
     false,
     [](const Slots& s, const Bytes& z) {
       const Bytes gone = span(s, 3, 6);
       return Damaged{span(s, 0, 2) + Bytes(gone.size(), 0) + span(s, 7, 11),
                      span(s, 0, 2) + times(sil(z, 1536), 4) + span(s, 7, 11)};
     },
     {"Scanning...",
      "Bad frame #4 at 00:00:00.096, address 4610, 6146 bytes, no sync word: replaced by 4 frames "
      "(00:00:00.128), counted by bytes, sizes vary",
      "Sum of the bad frames:1", "Fixing...", "Size of source file: 18440", "Added frames: 3",
      "Damaged time: 00:00:00.128 of 00:00:00.384 (33.33 %)", "Finished."},
     Kind::Finished},
    {"PreviousMode",
     &k71,
     true,
     true,
     [](const Slots& s, const Bytes&) {
       return Damaged{span(s, 0, 3) + flipped(s[4], 100) + flipped(s[5], 100) + span(s, 6, 9),
                      span(s, 0, 3) + s[3] + s[3] + span(s, 6, 9)};
     },
     {"Scanning...",
      "Bad frame #5 at 00:00:00.128, address 10240, 5120 bytes, CRC error: replaced by 2 frames "
      "(00:00:00.064)",
      "Sum of the bad frames:1", "Fixing...", "Size of source file: 25600", "Added frames: 1",
      "Damaged time: 00:00:00.064 of 00:00:00.320 (20.00 %)", "Finished."},
     Kind::Finished},
    {"PreviousModeLargeSlots",
     &k71Large,
     true,
     true,
     [](const Slots& s, const Bytes&) {
       return Damaged{span(s, 0, 3) + flipped(s[4], 3500) + span(s, 5, 9),
                      span(s, 0, 3) + s[3] + span(s, 5, 9)};
     },
     {"Scanning...",
      "Bad frame #5 at 00:00:00.128, address 16096, 4024 bytes, CRC error: replaced by 1 frames "
      "(00:00:00.032)",
      "Sum of the bad frames:1", "Fixing...", "Size of source file: 40240", "Added frames: 0",
      "Damaged time: 00:00:00.032 of 00:00:00.320 (10.00 %)", "Finished."},
     Kind::Finished},
    // ffmpeg makes no two-block frames, so the library has none: the previous slot stands in.
    {"TwoBlocksWithoutSilence",
     &kTwoBlocks,
     false,
     false,
     [](const Slots& s, const Bytes&) {
       return Damaged{span(s, 0, 4) + flipped(s[5], 200) + span(s, 6, 9),
                      span(s, 0, 4) + s[4] + span(s, 6, 9)};
     },
     {"Warning. Couldn't load silence file for layout 2.0 at 44100 Hz and 2 blocks; previous good "
      "frames are repeated",
      "Scanning...",
      "Bad frame #6 at 00:00:00.058, address 2000, 400 bytes, CRC error: replaced by 1 frames "
      "(00:00:00.011)",
      "Sum of the bad frames:1", "Fixing...", "Size of source file: 4000", "Added frames: 0",
      "Damaged time: 00:00:00.011 of 00:00:00.116 (10.00 %)", "Finished."},
     Kind::Finished},
    {"CutShortAtTheEnd", &k71, true, false,
     [](const Slots& s, const Bytes& z) {
       const Bytes cut(s[9].begin(), s[9].begin() + 2000);
       return Damaged{span(s, 0, 8) + cut, span(s, 0, 8) + sil(z, 2000)};
     },
     kDependentWarning + Lines{"Scanning...",
                               "Bad frame #10 at 00:00:00.288, address 23040, 2000 bytes, cut "
                               "short: replaced by 1 frames (00:00:00.032)",
                               "Sum of the bad frames:1", "Fixing...", "Size of source file: 25040",
                               "Added frames: 0",
                               "Damaged time: 00:00:00.032 of 00:00:00.320 (10.00 %)", "Finished."},
     Kind::Finished},
    {"JunkAfterTheLastSlot",
     &k51Fixed,
     true,
     false,
     [](const Slots& s, const Bytes&) {
       return Damaged{span(s, 0, 9) + Bytes(300, 0x11), span(s, 0, 9)};
     },
     {"Scanning...",
      "Bad frame #11 at 00:00:00.320, address 15360, 300 bytes, no sync word, after the last "
      "frame: dropped",
      "Sum of the bad frames:1", "Fixing...", "Size of source file: 15660", "Added frames: -1",
      "Damaged time: 00:00:00.000 of 00:00:00.320 (0.00 %)", "Finished."},
     Kind::Finished},
    {"Clean", &k71, true, false,
     [](const Slots& s, const Bytes&) {
       return Damaged{span(s, 0, 9), {}};
     },
     kDependentWarning + Lines{"Scanning...", "Sum of the bad frames:0",
                               "There is no bad frames to fix.", "Finished."},
     Kind::NothingToRepair},
};

// The source is read in 512 KiB blocks, and a stretch in previous-frame mode repeats the
// last good slot: taken from the scan's buffer where a damaged slot follows one that straddles
// the first block's end, kept from before the buffer moved on where the damage runs over the
// second's. Slots of 4,024 bytes are larger than any AC-3 frame.
TEST(Eac3ReadBlocksTest, PreviousSlotOnEitherSideOfAMoveOfTheBuffer) {
  const Slots s = build(k71Large, 300);
  constexpr std::int64_t kBlock = 512 << 10;
  ASSERT_TRUE(130 * 4024 < kBlock && 131 * 4024 > kBlock);
  ASSERT_TRUE(256 * 4024 + (16 << 10) <= 2 * kBlock && 262 * 4024 > 2 * kBlock);
  test::TempDir dir;
  RunInputs inputs;
  inputs.sourcePath = dir.file("show.eac3");
  inputs.targetPath = dir.file("show_fix.eac3");
  inputs.startDirectory = dir.file("lib");
  inputs.precise = true;
  inputs.replaceMode = ReplaceMode::PreviousFrame;
  test::writeFile(inputs.sourcePath, span(s, 0, 130) + flipped(s[131], 900) + span(s, 132, 256) +
                                         Bytes(5 * 4024, 0) + span(s, 262, 299));
  test::RecordingSinks rec;
  RunSinks sinks = rec.sinks();
  EXPECT_EQ(repairRun(inputs, sinks).kind, Kind::Finished);
  EXPECT_TRUE(test::readFile(inputs.targetPath) ==
              span(s, 0, 130) + s[130] + span(s, 132, 256) + times(s[256], 5) + span(s, 262, 299))
      << "target bytes differ";
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Eac3RepairTest : public ::testing::TestWithParam<Case> {};

TEST_P(Eac3RepairTest, LogAndTarget) {
  const Case& c = GetParam();
  test::TempDir dir;
  RunInputs inputs;
  inputs.sourcePath = dir.file("show.eac3");
  inputs.targetPath = dir.file("show_fix.eac3");
  inputs.startDirectory = dir.file("lib");
  inputs.precise = true;
  if (c.previousMode) inputs.replaceMode = ReplaceMode::PreviousFrame;
  // A silent frame unlike any slot of the stream, so a target that took anything else shows.
  const Bytes silent = test::makeEac3Frame(c.shape->frames[0], 200, 9999);
  const std::filesystem::path silencePath =
      dir.path() / "lib" / "silence" / "eac3" / c.shape->folder;
  if (c.silence) {
    std::filesystem::create_directories(silencePath.parent_path());
    test::writeFile(silencePath, silent);
  }
  const Damaged d = c.damage(build(*c.shape, 20), silent);
  test::writeFile(inputs.sourcePath, d.source);

  test::RecordingSinks rec;
  RunSinks sinks = rec.sinks();
  const RunOutcome outcome = repairRun(inputs, sinks);

  EXPECT_EQ(outcome.kind, c.kind);
  EXPECT_EQ(rec.lines, c.shape->detection + c.lines);
  // The stretch records a report is built from list what the log lists, times included: a
  // stretch plays after every slot written before it, each its blocks of 256 samples.
  Lines fromRecords;
  std::int64_t added = 0;
  const Eac3Fields& first = c.shape->frames[0];
  const std::int64_t rate = kSampleRateByFscod[static_cast<std::size_t>(first.fscod)];
  const std::int64_t samples = first.numblkscod == 3 ? 1536 : (first.numblkscod + 1) * 256;
  const auto time = [&](std::int64_t slots) { return clockText(slots * samples * 1000 / rate); };
  for (const StretchRecord& s : rec.stretches) {
    std::string line = "Bad frame #" + std::to_string(s.index) + " at " +
                       time(s.index - 1 + added) + ", address " + std::to_string(s.offset) + ", " +
                       std::to_string(s.length) + " bytes, " +
                       std::string(stretchReasonText(s.reason));
    line += s.dropped
                ? ", after the last frame: dropped"
                : ": replaced by " + std::to_string(s.frames) + " frames (" + time(s.frames) + ")";
    fromRecords.push_back(line);
    added += s.frames - s.entries;
  }
  Lines logged;
  for (const std::string& line : rec.lines) {
    if (line.rfind("Bad frame #", 0) == 0)
      logged.push_back(line.substr(0, line.find(", counted by")));
  }
  EXPECT_EQ(fromRecords, logged);
  if (c.kind == Kind::Finished) {
    const Bytes target = test::readFile(inputs.targetPath);
    EXPECT_EQ(target.size(), d.target.size());
    EXPECT_TRUE(target == d.target);
  } else {
    EXPECT_FALSE(std::filesystem::exists(inputs.targetPath));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Eac3RepairTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A broadcast switches between 2.0 and 5.1 at programme boundaries: a good slot of another
// shape starts a section, and a stretch takes its count and its silence, padded to the
// stretch, in the section of the slot before it.
TEST(Eac3SectionTest, EachSectionKeepsItsSlotsAndTakesItsOwnSilence) {
  const Eac3Fields stereo = test::eac3Fields(0, 3, 2, 0);
  struct Part {
    const Eac3Fields* fields;
    int slots;
    int size;
    std::vector<int> crcErrors;
  };
  struct SectionCase {
    const char* name;
    std::vector<Part> parts;
    bool surroundSilence;
    Lines lines;
  };
  const SectionCase cases[] = {
      {"StereoThenSurround",
       {{&stereo, 10, 768, {3}}, {&k51, 10, 1536, {5}}},
       true,
       {"Framelength: 768 bytes", "Bitrate: 192 kbps", "Sample rate: 48000 Hz", "Scanning...",
        "Bad frame #4 at 00:00:00.096, address 2304, 768 bytes, CRC error: replaced by 1 frames "
        "(00:00:00.032)",
        "Format change at frame #11 (00:00:00.320): 384 kbps, 3/2+LFE",
        "Bad frame #16 at 00:00:00.480, address 15360, 1536 bytes, CRC error: replaced by 1 "
        "frames (00:00:00.032)",
        "Sum of the bad frames:2", "Fixing...", "Size of source file: 23040", "Added frames: 0",
        "Damaged time: 00:00:00.064 of 00:00:00.640 (10.00 %)", "Finished."}},
      // Without silence for the new shape the slot before the stretch stands in.
      {"NoSilenceForTheNewShape",
       {{&stereo, 10, 768, {}}, {&k51, 10, 1536, {5}}},
       false,
       {"Framelength: 768 bytes", "Bitrate: 192 kbps", "Sample rate: 48000 Hz", "Scanning...",
        "Format change at frame #11 (00:00:00.320): 384 kbps, 3/2+LFE",
        "Bad frame #16 at 00:00:00.480, address 15360, 1536 bytes, CRC error: replaced by 1 "
        "frames (00:00:00.032)",
        "Sum of the bad frames:1", "Fixing...",
        "Warning. Couldn't load silence file for layout 3.2-lfe at 48000 Hz and 6 blocks; "
        "previous good frames are repeated",
        "Size of source file: 23040", "Added frames: 0",
        "Damaged time: 00:00:00.032 of 00:00:00.640 (5.00 %)", "Finished."}},
      // Detection reports the shape most slots have; a stretch at the very start takes the
      // first good slot's section. Its slot was checked against the detected shape.
      {"StartsInAnotherShapeThanDetection",
       {{&stereo, 4, 768, {0}}, {&k51, 16, 1536, {}}},
       true,
       {"Framelength: 1536 bytes", "Bitrate: 384 kbps", "Sample rate: 48000 Hz", "Scanning...",
        "Bad frame #1 at 00:00:00.000, address 0, 768 bytes, wrong header: replaced by 1 frames "
        "(00:00:00.032)",
        "Format change at frame #5 (00:00:00.128): 384 kbps, 3/2+LFE", "Sum of the bad frames:1",
        "Fixing...", "Size of source file: 27648", "Added frames: 0",
        "Damaged time: 00:00:00.032 of 00:00:00.640 (5.00 %)", "Finished."}},
  };
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    RunInputs inputs;
    inputs.sourcePath = dir.file("show.eac3");
    inputs.targetPath = dir.file("show_fix.eac3");
    inputs.startDirectory = dir.file("lib");
    inputs.precise = true;
    const Bytes stereoSilent = test::makeEac3Frame(stereo, 200, 9998);
    const Bytes surroundSilent = test::makeEac3Frame(k51, 200, 9999);
    const std::filesystem::path eac3 = dir.path() / "lib" / "silence" / "eac3" / "48000";
    std::filesystem::create_directories(eac3 / "2.0");
    test::writeFile(eac3 / "2.0" / "blocks6.dat", stereoSilent);
    if (c.surroundSilence) {
      std::filesystem::create_directories(eac3 / "3.2-lfe");
      test::writeFile(eac3 / "3.2-lfe" / "blocks6.dat", surroundSilent);
    }
    Bytes source, expected;
    std::uint32_t seed = 300;
    for (const Part& part : c.parts) {
      const Bytes& silent = part.fields == &stereo ? stereoSilent : surroundSilent;
      Bytes previous;
      for (int n = 0; n < part.slots; ++n) {
        const Bytes slot = test::makeEac3Slot({*part.fields}, {part.size}, seed++);
        const bool bad =
            std::find(part.crcErrors.begin(), part.crcErrors.end(), n) != part.crcErrors.end();
        source += bad ? flipped(slot, 300) : slot;
        expected += !bad ? slot
                    : c.surroundSilence || part.fields == &stereo
                        ? sil(silent, static_cast<std::size_t>(part.size))
                        : previous;
        if (!bad) previous = slot;
      }
    }
    test::writeFile(inputs.sourcePath, source);
    test::RecordingSinks rec;
    RunSinks sinks = rec.sinks();
    EXPECT_EQ(repairRun(inputs, sinks).kind, Kind::Finished);
    EXPECT_EQ(rec.lines, c.lines);
    EXPECT_TRUE(test::readFile(inputs.targetPath) == expected) << "target bytes differ";
  }
}

// A file in the stream's folder that is not a good silent frame of its rate, blocks and
// layout is not taken: each differs from the right one in one field only.
TEST(Eac3ReplacementTest, OnlyAGoodFrameOfTheStreamsOwnFormatIsTaken) {
  Bytes badCrc = test::makeEac3Frame(k51, 200, 1);
  badCrc[100] ^= 1;
  Bytes longer = test::makeEac3Frame(k51, 200, 1);
  longer.push_back(0);
  const struct {
    const char* name;
    Bytes file;
    bool taken;
  } files[] = {
      {"Right", test::makeEac3Frame(k51, 200, 1), true},
      {"OtherAcmod", test::makeEac3Frame(test::eac3Fields(0, 3, 6, 1), 200, 1), false},
      {"OtherLfe", test::makeEac3Frame(test::eac3Fields(0, 3, 7, 0), 200, 1), false},
      {"OtherRate", test::makeEac3Frame(test::eac3Fields(2, 3, 7, 1), 200, 1), false},
      {"OtherBlocks", test::makeEac3Frame(test::eac3Fields(0, 2, 7, 1), 200, 1), false},
      {"Dependent", test::makeEac3Frame(test::dependentOf(k51, 7, 1, -1), 200, 1), false},
      {"CrcError", badCrc, false},
      {"BytesAfterTheFrame", longer, false},
  };
  const Slots s = build(k51Fixed, 10);
  const Bytes source = span(s, 0, 4) + flipped(s[5], 99) + span(s, 6, 9);
  for (const auto& f : files) {
    test::TempDir dir;
    RunInputs inputs;
    inputs.sourcePath = dir.file("show.eac3");
    inputs.targetPath = dir.file("show_fix.eac3");
    inputs.startDirectory = dir.file("lib");
    inputs.precise = true;
    const std::filesystem::path folder =
        dir.path() / "lib" / "silence" / "eac3" / "48000" / "3.2-lfe";
    std::filesystem::create_directories(folder);
    test::writeFile(folder / "blocks6.dat", f.file);
    test::writeFile(inputs.sourcePath, source);
    test::RecordingSinks rec;
    RunSinks sinks = rec.sinks();
    EXPECT_EQ(repairRun(inputs, sinks).kind, Kind::Finished) << f.name;
    ASSERT_GE(rec.lines.size(), 4u) << f.name;
    const bool warned = rec.lines[3] ==
                        "Warning. Couldn't load silence file for layout 3.2-lfe at 48000 Hz and 6 "
                        "blocks; previous good frames are repeated";
    EXPECT_EQ(warned, !f.taken) << f.name;
    const Bytes expected =
        span(s, 0, 4) + (f.taken ? paddedByHand(f.file, 1536) : s[4]) + span(s, 6, 9);
    EXPECT_TRUE(test::readFile(inputs.targetPath) == expected) << f.name;
  }
}

// The count rule alone: the sector rule where sizes are one, the nearest count where they vary,
// and a good slot of another size turning the one into the other.
TEST(Eac3CountRuleTest, SectorsWhereSizesAreOneBytesWhereTheyVary) {
  struct Row {
    std::int64_t typical;
    bool vary;
    std::int64_t length;
    std::int64_t frames;
    bool accidental, byBytes;
  };
  const Row rows[] = {
      {1536, false, 1536, 1, false, false}, {1536, false, 1632, 5, false, false},
      {1536, false, 3072, 2, false, false}, {2560, false, 2560 - 2016, 1, false, false},
      {1536, false, 1543, 1, true, false},  {1536, true, 1538, 1, false, true},
      {1536, true, 2303, 1, false, true},   {1536, true, 2305, 2, false, true},
      {1536, true, 10, 1, false, true},
  };
  for (const Row& r : rows) {
    Eac3CountRule rule(r.typical, r.vary, 48000, 1536);
    PreciseStretch s;
    s.length = r.length;
    const bool byBytes = rule.count(s);
    EXPECT_EQ(s.frames, r.frames) << r.typical << " " << r.length;
    EXPECT_EQ(s.accidental, r.accidental) << r.typical << " " << r.length;
    EXPECT_EQ(byBytes, r.byBytes) << r.typical << " " << r.length;
  }
  // Detection saw one size; a good slot of another one later makes sizes vary from there on.
  Eac3CountRule rule(1536, false, 48000, 1536);
  PreciseStretch s;
  s.length = 1632;
  EXPECT_FALSE(rule.count(s));
  rule.goodSlot(1536);
  EXPECT_FALSE(rule.count(s));
  rule.goodSlot(1538);
  EXPECT_TRUE(rule.count(s));
  EXPECT_EQ(s.frames, 1);
}

}  // namespace
}  // namespace tolvane::engine
