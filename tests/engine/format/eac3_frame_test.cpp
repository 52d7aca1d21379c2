// E-AC-3 frame unit: header parse, the CRC word, the slot check and detection, on frames built
// in the test, and on an encoder's streams where only real output shows the CRC covers what
// the rule says it covers.
#include "engine/format/eac3_frame.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/format/ac3_frame.h"
#include "engine/precise/eac3_detection.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/eac3_builder.h"
#include "tests/support/prerequisite.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::dependentOf;
using test::eac3Fields;
using test::Eac3Fields;
using test::makeEac3Frame;
using test::makeEac3Slot;

// Appends b to the end of a; the tests use it to join built frames and slots into one stream.
Bytes& operator+=(Bytes& a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- header parse --------------------------------------------------------------------

struct ParseCase {
  // Each case pairs the fields handed to the frame builder with what the parser must report back;
  // chanmap is 0 where the frame carries no channel map.
  const char* name;
  Eac3Fields fields;
  int frameBytes;
  Eac3StreamType type;
  std::uint32_t sampleRate;
  int blocks;
  std::uint16_t chanmap;
};

// Returns a copy of h with the stream type, substream id and bsid replaced, keeping its rate,
// blocks code and layout.
Eac3Fields with(Eac3Fields h, int strmtyp, int substreamid, int bsid) {
  h.strmtyp = strmtyp;
  h.substreamid = substreamid;
  h.bsid = bsid;
  return h;
}

// Every rate code, every blocks code, each stream type; a dependent frame's channel map read
// past fields that are there only for dual mono, so a miscounted bit shows in the map.
const ParseCase kParseCases[] = {
    {"Ind48k6Blocks51", eac3Fields(0, 3, 7, 1), 2560, Eac3StreamType::Independent, 48000, 6, 0},
    {"Ind44k1Block", eac3Fields(1, 0, 2, 0), 276, Eac3StreamType::Independent, 44100, 1, 0},
    {"Ind32k2Blocks", eac3Fields(2, 1, 1, 1), 512, Eac3StreamType::Independent, 32000, 2, 0},
    {"Ind48k3Blocks", eac3Fields(0, 2, 3, 0), 4096, Eac3StreamType::Independent, 48000, 3, 0},
    {"Half24k",
     [] {
       // With rate code 3 the parser must report 6 blocks whatever the blocks code, and fscod2
       // picks the rate: 0 gives 24000, 1 gives 22050, 2 gives 16000.
       auto h = eac3Fields(3, 0, 2, 0);
       h.fscod2 = 0;
       return h;
     }(),
     300, Eac3StreamType::Independent, 24000, 6, 0},
    {"Half22k",
     [] {
       auto h = eac3Fields(3, 0, 2, 0);
       h.fscod2 = 1;
       return h;
     }(),
     300, Eac3StreamType::Independent, 22050, 6, 0},
    {"Half16k",
     [] {
       auto h = eac3Fields(3, 0, 7, 1);
       h.fscod2 = 2;
       return h;
     }(),
     300, Eac3StreamType::Independent, 16000, 6, 0},
    {"Converted", with(eac3Fields(0, 3, 2, 0), 2, 0, 16), 768, Eac3StreamType::Converted, 48000, 6,
     0},
    {"IndSubstream3Bsid11", with(eac3Fields(0, 3, 2, 0), 0, 3, 11), 768,
     Eac3StreamType::Independent, 48000, 6, 0},
    {"DependentWithMap", dependentOf(eac3Fields(0, 3, 7, 1), 2, 0, 0xA5C3), 1024,
     Eac3StreamType::Dependent, 48000, 6, 0xA5C3},
    {"DependentDualMonoWithMap", dependentOf(eac3Fields(0, 3, 7, 1), 0, 0, 0x1234), 1024,
     Eac3StreamType::Dependent, 48000, 6, 0x1234},
    {"DependentWithoutMap", dependentOf(eac3Fields(0, 3, 7, 1), 2, 1, -1), 1024,
     Eac3StreamType::Dependent, 48000, 6, 0},
};

// Lets gtest name a failing case by its name rather than dumping the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class Eac3ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Eac3ParseTest, ReadsEveryFieldWhereTheEncoderPutsIt) {
  const ParseCase& c = GetParam();
  // The builder gives the frame exactly frameBytes bytes with a sealed CRC word, so the size field
  // and the CRC check below are tested on the same frame.
  const Bytes f = makeEac3Frame(c.fields, c.frameBytes, 7);
  const std::optional<Eac3Header> h = parseEac3Header(f.data(), f.size());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, c.type);
  EXPECT_EQ(h->substreamId, c.fields.substreamid);
  EXPECT_EQ(h->frameBytes, c.frameBytes);
  EXPECT_EQ(h->sampleRate, c.sampleRate);
  EXPECT_EQ(h->blocks, c.blocks);
  EXPECT_EQ(h->acmod, c.fields.acmod);
  EXPECT_EQ(h->lfeon, c.fields.lfeon != 0);
  EXPECT_EQ(h->bsid, c.fields.bsid);
  EXPECT_EQ(h->chanmap, c.chanmap);
  // Only a non-dependent frame with substream id 0 opens a slot, so Converted opens one while
  // IndSubstream3Bsid11 does not.
  EXPECT_EQ(h->opensSlot(), c.type != Eac3StreamType::Dependent && c.fields.substreamid == 0);
  EXPECT_TRUE(eac3CrcChecks(f.data(), f.size()));
}

// Names each instance after its case, as in Cases/Half24k.
INSTANTIATE_TEST_SUITE_P(Cases, Eac3ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RejectCase {
  const char* name;
  Eac3Fields fields;
  int frameBytes;
};

// The bsid cases bound what the parser takes: 8, 10 and 17 are refused, while 11 and 16 are
// accepted in the parse cases above.
const RejectCase kRejectCases[] = {
    {"ReservedStreamType", with(eac3Fields(0, 3, 2, 0), 3, 0, 16), 768},
    {"ReservedHalfRate",
     [] {
       auto h = eac3Fields(3, 0, 2, 0);
       h.fscod2 = 3;
       return h;
     }(),
     768},
    {"Ac3Bsid", with(eac3Fields(0, 3, 2, 0), 0, 0, 8), 768},
    {"ReducedRateBsid", with(eac3Fields(0, 3, 2, 0), 0, 0, 10), 768},
    {"BeyondEnhancedBsid", with(eac3Fields(0, 3, 2, 0), 0, 0, 17), 768},
    {"SmallerThanItsHeader", eac3Fields(0, 3, 2, 0), 6},
};

TEST(Eac3ParseRejectTest, ImpossibleHeadersAreNone) {
  for (const RejectCase& c : kRejectCases) {
    // A frame of 6 bytes cannot be built with its fields, so the size is written by hand.
    Bytes f = makeEac3Frame(c.fields, std::max(c.frameBytes, 16), 3);
    // The size field holds the frame's 16-bit words minus one in 11 bits: the top 3 bits go in the
    // low bits of byte 2, the rest in byte 3. For 768 bytes that is 383, so byte 2 gets 1 and byte
    // 3 gets 0x7F; for 6 bytes it is 2.
    f[2] = static_cast<std::uint8_t>((f[2] & 0xF8) | (((c.frameBytes / 2 - 1) >> 8) & 0x07));
    f[3] = static_cast<std::uint8_t>((c.frameBytes / 2 - 1) & 0xFF);
    EXPECT_FALSE(parseEac3Header(f.data(), f.size())) << c.name;
  }
}

TEST(Eac3ParseRejectTest, TooFewBytesForTheHeaderAreNone) {
  const Bytes independent = makeEac3Frame(eac3Fields(0, 3, 2, 0), 64, 1);
  // One byte short of kEac3HeaderBytes is refused, and exactly that many is enough for an
  // independent frame.
  EXPECT_FALSE(parseEac3Header(independent.data(), kEac3HeaderBytes - 1));
  EXPECT_TRUE(parseEac3Header(independent.data(), kEac3HeaderBytes));
  // A dependent frame is not read without its channel map.
  const Bytes dependent = makeEac3Frame(dependentOf(eac3Fields(0, 3, 7, 1), 2, 0, 0xFFFF), 64, 1);
  EXPECT_FALSE(parseEac3Header(dependent.data(), 8));
  // Eleven bytes already reach the end of the channel map, so the dependent header parses and the
  // map reads back whole.
  EXPECT_EQ(parseEac3Header(dependent.data(), 11)->chanmap, 0xFFFF);
}

// ---- the CRC word --------------------------------------------------------------------

TEST(Eac3CrcTest, CoversEveryByteAfterTheSyncWordAndNothingBefore) {
  // Sizes run from 16 bytes to 4096, and each size seeds its own payload, so a passing check
  // cannot come from one lucky byte pattern.
  for (int size : {16, 130, 768, 2560, 4096}) {
    const Bytes good =
        makeEac3Frame(eac3Fields(0, 3, 7, 1), size, static_cast<std::uint32_t>(size));
    ASSERT_TRUE(eac3CrcChecks(good.data(), good.size())) << size;
    for (std::size_t at : {std::size_t{0}, std::size_t{1}}) {
      Bytes f = good;
      // A flipped sync byte still passes, because the check starts after the two sync bytes.
      f[at] ^= 0x10;
      EXPECT_TRUE(eac3CrcChecks(f.data(), f.size())) << size << " sync byte " << at;
    }
    // The bytes cover the first one after the sync word, the middle, and the last three, which
    // include the CRC word itself.
    for (std::size_t at : {std::size_t{2}, good.size() / 2, good.size() - 3, good.size() - 1}) {
      Bytes f = good;
      f[at] ^= 0x01;
      EXPECT_FALSE(eac3CrcChecks(f.data(), f.size())) << size << " byte " << at;
      // Resealing rewrites the CRC over the changed bytes. Passing again shows that seal and check
      // cover the same range.
      sealEac3Frame(f.data(), f.size());
      EXPECT_TRUE(eac3CrcChecks(f.data(), f.size())) << size << " resealed at " << at;
    }
  }
}

// ---- the slot check ------------------------------------------------------------------

const Eac3Fields k51 = eac3Fields(0, 3, 7, 1);
const Eac3Fields kBackPair = dependentOf(k51, 2, 0, 0x0600);  // 7.1: the back pair added

// Builds a probe slot of 64-byte frames and reads its rate and blocks from the first header. It
// then steps 64 bytes per frame to read each frame's type, substream, layout and map. Frame sizes
// are not part of a shape, so this matches slots of any size.
SlotShape shapeOf(const std::vector<Eac3Fields>& frames) {
  SlotShape s;
  const Bytes probe = makeEac3Slot(frames, std::vector<int>(frames.size(), 64), 1);
  s.sampleRate = parseEac3Header(probe.data(), probe.size())->sampleRate;
  s.blocks = parseEac3Header(probe.data(), probe.size())->blocks;
  std::size_t at = 0;
  for (std::size_t i = 0; i < frames.size(); ++i, at += 64) {
    const Eac3Header h = *parseEac3Header(probe.data() + at, probe.size() - at);
    s.frame[i] = {h.type, h.substreamId, h.acmod, h.lfeon, h.chanmap};
  }
  s.frames = static_cast<std::uint8_t>(frames.size());
  return s;
}

struct SlotCase {
  const char* name;
  Bytes bytes;
  std::size_t available;  // 0: all of bytes
  std::size_t slotBytes;
  Eac3Fault fault;
};

// Returns a copy of b with the byte at `at` overwritten, leaving the original slot intact for the
// other cases.
Bytes damaged(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

// The good slot is 1536 + 1024 = 2560 bytes. In each faulty case the expected slotBytes is 0.
std::vector<SlotCase> slotCases() {
  const Bytes slot = makeEac3Slot({k51, kBackPair}, {1536, 1024}, 5);
  const Bytes next = makeEac3Slot({k51, kBackPair}, {1536, 1024}, 6);
  Bytes twoSlots = slot;
  twoSlots += next;
  // A 5.1 slot without its dependent frame, followed by a full slot. The next independent frame
  // arrives where the dependent one was due, which is a header fault.
  Bytes lostDependent = makeEac3Slot({k51}, {1536}, 5);
  lostDependent += next;
  const Bytes otherRate = makeEac3Slot({eac3Fields(2, 3, 7, 1), kBackPair}, {1536, 1024}, 5);
  const Bytes otherBlocks = makeEac3Slot({eac3Fields(0, 2, 7, 1), kBackPair}, {1536, 1024}, 5);
  const Bytes otherMap = makeEac3Slot({k51, dependentOf(k51, 2, 0, 0x0180)}, {1536, 1024}, 5);
  const Bytes otherLayout = makeEac3Slot({eac3Fields(0, 3, 2, 0), kBackPair}, {1536, 1024}, 5);
  // Byte 1536 is the dependent frame's first byte. Byte 2000 lies inside the dependent frame and
  // byte 700 inside the independent one. 2559 bytes fall one short of the slot. 1538 bytes show
  // only the dependent frame's sync word, which counts as truncation, not bad sync.
  return {
      {"Good", slot, 0, 2560, Eac3Fault::None},
      {"GoodBeforeTheNext", twoSlots, 0, 2560, Eac3Fault::None},
      {"SizesTheirOwn", makeEac3Slot({k51, kBackPair}, {1000, 2048}, 5), 0, 3048, Eac3Fault::None},
      {"NoSyncWord", damaged(slot, 1, 0x76), 0, 0, Eac3Fault::Sync},
      {"DependentLosesSync", damaged(slot, 1536, 0x00), 0, 0, Eac3Fault::Sync},
      {"DependentCrc", damaged(slot, 2000, slot[2000] ^ 0x40), 0, 0, Eac3Fault::Crc},
      {"IndependentCrc", damaged(slot, 700, slot[700] ^ 0x40), 0, 0, Eac3Fault::Crc},
      {"DependentLost", lostDependent, 0, 0, Eac3Fault::Header},
      {"OtherRate", otherRate, 0, 0, Eac3Fault::Header},
      {"OtherBlocks", otherBlocks, 0, 0, Eac3Fault::Header},
      {"OtherChannelMap", otherMap, 0, 0, Eac3Fault::Header},
      {"OtherLayout", otherLayout, 0, 0, Eac3Fault::Header},
      {"EndsInsideTheDependent", slot, 2559, 0, Eac3Fault::Truncated},
      {"EndsInsideTheHeader", slot, 4, 0, Eac3Fault::Truncated},
      {"EndsAfterTheSyncWord", slot, 1538, 0, Eac3Fault::Truncated},
  };
}

TEST(Eac3SlotTest, EveryFrameOfTheShapeMustBeThereAndGood) {
  const SlotShape shape = shapeOf({k51, kBackPair});
  for (const SlotCase& c : slotCases()) {
    // An available of 0 stands for the whole buffer; the other values cut the slot short on
    // purpose.
    const std::size_t available = c.available == 0 ? c.bytes.size() : c.available;
    const SlotCheck got = checkEac3Slot(c.bytes.data(), available, shape);
    EXPECT_EQ(got.fault, c.fault) << c.name;
    EXPECT_EQ(got.slotBytes, c.slotBytes) << c.name;
  }
}

TEST(Eac3SlotTest, BitrateIsTheSlotOverItsDuration) {
  // The result is kbit/s, found as bytes × 8 × rate over samples, rounded to nearest. For example,
  // 836 × 8 × 44100 / 1536 = 191981 bit/s, which rounds to 192. Likewise 130 × 8 × 48000 / 256 =
  // 195000, which gives 195.
  EXPECT_EQ(eac3Bitrate(2560, 48000, 1536), 640U);
  EXPECT_EQ(eac3Bitrate(768, 48000, 1536), 192U);
  EXPECT_EQ(eac3Bitrate(512, 32000, 512), 256U);
  EXPECT_EQ(eac3Bitrate(836, 44100, 1536), 192U);  // 191.98
  EXPECT_EQ(eac3Bitrate(300, 16000, 1536), 25U);   // 25.0
  EXPECT_EQ(eac3Bitrate(130, 48000, 256), 195U);
}

// ---- detection -----------------------------------------------------------------------

Bytes stream(const std::vector<Eac3Fields>& frames, const std::vector<int>& sizes, int slots,
             std::uint32_t seed = 1) {
  // Each slot is built with seed + n, so neighbouring slots differ in payload and CRC.
  Bytes out;
  for (int n = 0; n < slots; ++n)
    out += makeEac3Slot(frames, sizes, seed + static_cast<std::uint32_t>(n));
  return out;
}

TEST(Eac3DetectionTest, DecidesShapeAndTypicalSizeFromWholeSlots) {
  // Ten slots of 2560 bytes are followed by three of 2562. That makes 13 slots of two frames each,
  // 26 frames, with 2560 the most common size. All 13 count without the third argument, so here
  // the last slot is taken as ending at the end of the bytes.
  Bytes s = stream({k51, kBackPair}, {1536, 1024}, 10);
  s += stream({k51, kBackPair}, {1538, 1024}, 3, 50);
  const Eac3Detection d = detectEac3Format(s.data(), s.size());
  EXPECT_EQ(d.validFrames, 26);
  EXPECT_EQ(d.validSlots, 13);
  EXPECT_EQ(d.shapeSlots, 13);
  EXPECT_TRUE(d.firstSlotValid);
  EXPECT_EQ(d.shape, shapeOf({k51, kBackPair}));
  EXPECT_EQ(d.typicalSlotBytes, 2560);
  EXPECT_TRUE(d.sizesVary);
}

// Where a stream switches shape, the slots of the new shape from the switch on make the
// section: its shape is the first slot's, its typical size the most common among them.
TEST(Eac3DetectionTest, ASlotRunIsTheFirstSlotsShapeUntilAnotherStarts) {
  const Eac3Fields stereo = eac3Fields(0, 3, 2, 0);
  Bytes s = stream({k51, kBackPair}, {1538, 1024}, 1, 60);
  s += stream({k51, kBackPair}, {1536, 1024}, 3, 61);
  s += stream({stereo}, {700}, 4, 70);
  // The first slot is 2562 bytes and the next three are 2560, so the run is 4 slots with 2560
  // typical. The fourth 7.1 slot counts because a stereo slot follows it.
  const Eac3Detection run = slotRunAt(s.data(), s.size());
  EXPECT_EQ(run.shape, shapeOf({k51, kBackPair}));
  EXPECT_EQ(run.shapeSlots, 4);
  EXPECT_EQ(run.typicalSlotBytes, 2560);
  EXPECT_TRUE(run.sizesVary);
  // From the stereo part on, the run is stereo, its last slot left out as no slot follows it;
  // inside a slot, or in too few bytes for the first slot, there is none.
  const Eac3Detection tail = slotRunAt(s.data() + 4 * 2560 + 2, s.size() - 4 * 2560 - 2);
  EXPECT_EQ(tail.shape, shapeOf({stereo}));
  EXPECT_EQ(tail.shapeSlots, 3);
  EXPECT_EQ(tail.typicalSlotBytes, 700);
  EXPECT_FALSE(tail.sizesVary);
  // Offset 1538 is the first slot's dependent frame, and 2000 bytes are fewer than that 2562-byte
  // slot.
  EXPECT_EQ(slotRunAt(s.data() + 1538, s.size() - 1538).shapeSlots, 0);
  EXPECT_EQ(slotRunAt(s.data(), 2000).shapeSlots, 0);
  // A 7.1 slot that lost its dependent frame is one slot of its own shape: the next ones
  // begin like it but go on with a frame of the same moment, so they are not of it.
  Bytes lost = stream({k51}, {1536}, 1, 80);
  lost += stream({k51, kBackPair}, {1536, 1024}, 4, 81);
  EXPECT_EQ(slotRunAt(lost.data(), lost.size()).shapeSlots, 1);
}

TEST(Eac3DetectionTest, OneSizeDoesNotVary) {
  for (int numblkscod : {0, 1, 2, 3}) {
    const Bytes s = stream({eac3Fields(1, numblkscod, 2, 0)}, {400}, 12);
    const Eac3Detection d = detectEac3Format(s.data(), s.size());
    // Rate code 1 is 44100, and blocks codes 0 to 3 map to 1, 2, 3 and 6 blocks.
    EXPECT_EQ(d.shape.blocks, std::vector<int>({1, 2, 3, 6})[static_cast<std::size_t>(numblkscod)]);
    EXPECT_EQ(d.shape.sampleRate, 44100U);
    EXPECT_EQ(d.typicalSlotBytes, 400);
    EXPECT_FALSE(d.sizesVary);
  }
}

TEST(Eac3DetectionTest, DamagedSlotsDecideNothing) {
  // The first slot lost its dependent frame's CRC, and a run of a stereo program (another
  // shape) is shorter than the 7.1 one, so the 7.1 shape wins; the stray stereo slot with the
  // damaged one has a size of its own that must not count.
  Bytes s = stream({k51, kBackPair}, {1536, 1024}, 1, 90);
  // Flipping a bit at byte 2000 breaks the first slot's dependent frame CRC, so that slot counts
  // neither as valid nor toward any shape.
  s[2000] ^= 0x01;
  s += stream({eac3Fields(0, 3, 2, 0)}, {700}, 3, 91);
  s += stream({k51, kBackPair}, {1536, 1024}, 5, 95);
  const Eac3Detection d = detectEac3Format(s.data(), s.size());
  EXPECT_FALSE(d.firstSlotValid);
  EXPECT_EQ(d.shape, shapeOf({k51, kBackPair}));
  EXPECT_EQ(d.shapeSlots, 5);
  // Eight valid slots are the 3 stereo ones plus the 5 of 7.1. The 700-byte stereo size does not
  // make sizesVary true, so sizes are compared only within the winning shape.
  EXPECT_EQ(d.validSlots, 8);
  EXPECT_EQ(d.typicalSlotBytes, 2560);
  EXPECT_FALSE(d.sizesVary);
}

TEST(Eac3DetectionTest, TiesGoToTheShapeAndSizeSeenFirst) {
  // The stereo slots (2 of 600 bytes, 2 of 800) tie the 4 acmod 1 slots at four each; stereo was
  // seen first, so it wins. Inside it, 600 and 800 tie, so 600 wins and the sizes vary.
  Bytes s = stream({eac3Fields(0, 3, 2, 0)}, {600}, 2, 1);
  s += stream({eac3Fields(0, 3, 2, 0)}, {800}, 2, 3);
  s += stream({eac3Fields(0, 3, 1, 0)}, {600}, 4, 5);
  const Eac3Detection d = detectEac3Format(s.data(), s.size());
  EXPECT_EQ(d.shape.frame[0].acmod, 2);
  EXPECT_EQ(d.typicalSlotBytes, 600);
  EXPECT_TRUE(d.sizesVary);
}

TEST(Eac3DetectionTest, ASlotCutByTheEndOfTheBytesDoesNotCount) {
  const Bytes s = stream({k51, kBackPair}, {1536, 1024}, 4);
  // Cut after the last slot's first frame: its dependent frame may be beyond the bytes.
  EXPECT_EQ(detectEac3Format(s.data(), s.size() - 1024, false).validSlots, 3);
  EXPECT_EQ(detectEac3Format(s.data(), s.size(), false).validSlots, 3);
  // The end of the source is the end of its last slot.
  EXPECT_EQ(detectEac3Format(s.data(), s.size(), true).validSlots, 4);
}

TEST(Eac3DetectionTest, TellsEnhancedStreamsFromAc3) {
  const Bytes enhanced = stream({k51}, {1792}, 8);
  EXPECT_TRUE(looksLikeEac3(enhanced.data(), enhanced.size()));
  Bytes ac3;
  // AC-3 frames from the AC-3 builder must give no E-AC-3 frames at all.
  for (std::uint32_t n = 0; n < 8; ++n) ac3 += test::makeFrame(test::fields(0, 30, 7, 1), n);
  EXPECT_FALSE(looksLikeEac3(ac3.data(), ac3.size()));
  EXPECT_EQ(detectEac3Format(ac3.data(), ac3.size()).validFrames, 0);
  // One E-AC-3 frame among many AC-3 frames is not an E-AC-3 stream.
  Bytes mixed = ac3;
  mixed += stream({k51}, {1792}, 1);
  EXPECT_FALSE(looksLikeEac3(mixed.data(), mixed.size()));
  // 4096 identical bytes never form a frame.
  const Bytes noise(4096, 0x0B);
  EXPECT_FALSE(looksLikeEac3(noise.data(), noise.size()));
}

// ---- real streams from the encoder ---------------------------------------------------

bool haveEncoder() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// Has ffmpeg encode a 2-second 997 Hz sine at the given rate, layout and bitrate into a temporary
// file named after rate and layout. The bytes are read back and the file removed. If the command
// fails, the result is empty.
Bytes encode(int rate, const char* layout, int kbps) {
  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) /
                                     ("eac3_frame_" + std::to_string(rate) + layout + ".eac3");
  const std::string command =
      "ffmpeg -y -hide_banner -loglevel error -f lavfi -i 'sine=frequency=997:sample_rate=" +
      std::to_string(rate) + ":duration=2' -af 'aformat=channel_layouts=" + layout +
      "' -c:a eac3 -b:a " + std::to_string(kbps) + "k -f eac3 '" + file.string() + "'";
  Bytes out;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(file, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(file);
  return out;
}

TEST(Eac3EncodedTest, EveryFrameOfTheEncoderPassesAndDetectionReadsItsFormat) {
  REQUIRE_PREREQUISITE(haveEncoder(), "ffmpeg (to make real E-AC-3 streams)");
  struct Case {
    int rate;
    const char* layout;
    int kbps;
    int acmod, lfeon;
    std::int64_t typical;
    bool vary;
  };
  // Typical sizes follow from the bitrate. 640000 × 1536 / 48000 / 8 = 2560 and 96000 × 1536 /
  // 32000 / 8 = 576 are whole numbers, so those sizes hold. 192000 × 1536 / 44100 / 8 = 835.9, so
  // the 44.1 kHz stream's sizes vary around 836.
  for (const Case& c :
       {Case{48000, "5.1", 640, 7, 1, 2560, false}, Case{44100, "stereo", 192, 2, 0, 836, true},
        Case{32000, "mono", 96, 1, 0, 576, false}}) {
    const Bytes s = encode(c.rate, c.layout, c.kbps);
    ASSERT_FALSE(s.empty()) << c.layout;
    const Eac3Detection d = detectEac3Format(s.data(), s.size());
    std::int64_t frames = 0;
    // Walks the whole stream slot by slot with the detected shape; every slot must pass. Each
    // shape here has one frame, so slots and frames are counted alike.
    for (std::size_t at = 0; at < s.size(); ++frames) {
      const SlotCheck slot = checkEac3Slot(s.data() + at, s.size() - at, d.shape);
      ASSERT_EQ(slot.fault, Eac3Fault::None) << c.layout << " at " << at;
      at += slot.slotBytes;
    }
    // Detection must count the same frames as the walk, including the last one at the end of the
    // bytes.
    EXPECT_EQ(d.validFrames, frames) << c.layout;
    EXPECT_EQ(d.shape.sampleRate, static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(d.shape.blocks, 6);
    EXPECT_EQ(d.shape.frames, 1);
    EXPECT_EQ(d.shape.frame[0].acmod, c.acmod);
    EXPECT_EQ(d.shape.frame[0].lfeon, c.lfeon != 0);
    EXPECT_EQ(d.typicalSlotBytes, c.typical) << c.layout;
    EXPECT_EQ(d.sizesVary, c.vary) << c.layout;
    EXPECT_TRUE(looksLikeEac3(s.data(), s.size()));
  }
}

}  // namespace
}  // namespace tolvane::engine
