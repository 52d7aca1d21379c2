// The repair of an E-AC-3 track inside a transport stream, counted by time: streams built in
// the test and damaged packet by packet, so that the test knows which time slots survive.
// The target must hold exactly the original's number of slots, every surviving slot at its
// own index byte for byte and padded silence in the place of every other, whatever number of
// bytes went missing.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/container/container_format.h"
#include "engine/container/container_repair.h"
#include "engine/format/eac3_frame.h"
#include "engine/repair/repair_run.h"
#include "engine/run/audio_time.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/container_builder.h"
#include "tests/support/eac3_builder.h"
#include "tests/support/recording_sinks.h"
#include "tests/support/stream_builder.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::Eac3Fields;
using test::Piece;
using Slots = std::vector<Bytes>;
using Lines = std::vector<std::string>;

const Eac3Fields k51 = test::eac3Fields(0, 3, 7, 1);
const Eac3Fields kBackPair = test::dependentOf(k51, 2, 0, 0x0600);
const Eac3Fields kStereo2Blocks = test::eac3Fields(1, 1, 2, 0);

struct Shape {
  std::vector<Eac3Fields> frames;
  std::vector<std::vector<int>> sizes;  // cycled through, slot by slot
  int rate;
  int samples;         // per slot
  int typical;         // the most common slot size
  const char* folder;  // the silence file below silence/eac3/
};

const Shape k51Fixed = {{k51}, {{1536}}, 48000, 1536, 1536, "48000/3.2-lfe/blocks6.dat"};
const Shape k71 = {{k51, kBackPair},           {{1536, 1024}}, 48000, 1536, 2560,
                   "48000/3.2-lfe/blocks6.dat"};
const Shape k51Varying = {{k51}, {{1536}, {1536}, {1538}},   48000, 1536,
                          1536,  "48000/3.2-lfe/blocks6.dat"};
const Shape kStereo = {{test::eac3Fields(0, 3, 2, 0)}, {{768}}, 48000, 1536, 768,
                       "48000/2.0/blocks6.dat"};
const Shape kTwoBlocks = {{kStereo2Blocks}, {{400}}, 44100, 512, 400, "44100/2.0/blocks2.dat"};

Slots build(const Shape& shape, int count) {
  Slots slots;
  for (int n = 0; n < count; ++n) {
    slots.push_back(test::makeEac3Slot(
        shape.frames, shape.sizes[static_cast<std::size_t>(n) % shape.sizes.size()],
        static_cast<std::uint32_t>(500 + n)));
  }
  return slots;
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

struct Damage {
  std::set<std::size_t> lost;     // packets taken out
  std::set<std::size_t> garbled;  // packets whose last byte (a payload byte) is flipped
};

Bytes damaged(const std::vector<Piece>& pieces, const Damage& d) {
  Bytes out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (d.lost.count(i)) continue;
    Bytes p = pieces[i].bytes;
    if (d.garbled.count(i)) p.back() ^= 0x10;
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Which track bytes reached the source unharmed.
std::vector<bool> survivors(const std::vector<Piece>& pieces, const Damage& d, std::size_t total) {
  std::vector<bool> survived(total, false);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].track != 0 || d.lost.count(i) || pieces[i].to == pieces[i].from) continue;
    std::fill(survived.begin() + static_cast<std::ptrdiff_t>(pieces[i].from),
              survived.begin() + static_cast<std::ptrdiff_t>(pieces[i].to), true);
    if (d.garbled.count(i)) survived[pieces[i].to - 1] = false;
  }
  return survived;
}

std::vector<bool> wholeSlots(const Slots& slots, const std::vector<Piece>& pieces,
                             const Damage& d) {
  std::size_t total = 0;
  for (const Bytes& s : slots) total += s.size();
  const std::vector<bool> survived = survivors(pieces, d, total);
  std::vector<bool> whole;
  std::size_t at = 0;
  for (const Bytes& s : slots) {
    whole.push_back(std::all_of(survived.begin() + static_cast<std::ptrdiff_t>(at),
                                survived.begin() + static_cast<std::ptrdiff_t>(at + s.size()),
                                [](bool b) { return b; }));
    at += s.size();
  }
  return whole;
}

// Slot i where every byte of it survived, the stand-in where not.
Bytes expectedTarget(const Slots& slots, const std::vector<bool>& whole, const Bytes& standIn) {
  Bytes out;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Bytes& put = whole[i] ? slots[i] : standIn;
    out.insert(out.end(), put.begin(), put.end());
  }
  return out;
}

// The slot index of each slot of a target, -1 for one that is none of the stream's: what a
// failure prints, so that a drift shows where it starts.
std::vector<int> indices(const Bytes& target, const Slots& slots) {
  std::vector<int> out;
  for (std::size_t at = 0; at < target.size();) {
    int index = -1;
    std::size_t size = 0;
    for (std::size_t i = 0; i < slots.size() && index < 0; ++i) {
      if (at + slots[i].size() <= target.size() &&
          std::equal(slots[i].begin(), slots[i].end(),
                     target.begin() + static_cast<std::ptrdiff_t>(at))) {
        index = static_cast<int>(i);
        size = slots[i].size();
      }
    }
    if (index < 0) {
      // A stand-in: its frames up to the next frame that opens a slot.
      do {
        const std::optional<Eac3Header> h =
            parseEac3Header(target.data() + at + size, target.size() - at - size);
        size += h ? std::max<std::size_t>(h->frameBytes, 2) : target.size() - at - size;
        if (at + size >= target.size()) break;
        const std::optional<Eac3Header> next =
            parseEac3Header(target.data() + at + size, target.size() - at - size);
        if (!next || next->opensSlot()) break;
      } while (true);
    }
    out.push_back(index);
    at += size;
  }
  return out;
}

// Where the track's byte b lies in the damaged source: packets carry their payload at their
// end, behind the header and any stuffing.
std::int64_t fileOffsetOf(const std::vector<Piece>& pieces, const Damage& d, std::size_t b) {
  std::int64_t pos = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (d.lost.count(i)) continue;
    const Piece& p = pieces[i];
    if (p.track == 0 && p.from <= b && b < p.to)
      return pos + static_cast<std::int64_t>(p.bytes.size() - (p.to - p.from) + (b - p.from));
    pos += static_cast<std::int64_t>(p.bytes.size());
  }
  return -1;
}

// The index among the track's packets of the first one at or after the nth that opens a PES
// packet.
std::size_t pesHeaderPacket(const std::vector<Piece>& pieces, std::size_t n) {
  std::size_t k = 0;
  for (const Piece& p : pieces) {
    if (p.track != 0) continue;
    if (k >= n && p.unitStart) return k;
    ++k;
  }
  return k;
}

// Track packet k whose payload lies inside dependent frame of slot: the first such.
std::size_t packetInsideDependent(const std::vector<Piece>& pieces, const Slots& slots,
                                  std::size_t slot, std::size_t independentBytes) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < slot; ++i) start += slots[i].size();
  const std::size_t from = start + independentBytes, to = start + slots[slot].size();
  std::size_t k = 0;
  for (const Piece& p : pieces) {
    if (p.track != 0) continue;
    if (p.from >= from && p.to <= to && p.to > p.from) return k;
    ++k;
  }
  ADD_FAILURE() << "no packet inside the dependent frame of slot " << slot;
  return 0;
}

struct Burst {
  std::size_t first;  // among the track's packets
  std::size_t count;
  bool garble = false;
};

Damage bursts(const std::vector<Piece>& pieces, const std::vector<Burst>& list) {
  std::vector<std::size_t> track;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i].track == 0) track.push_back(i);
  Damage d;
  for (const Burst& b : list)
    for (std::size_t k = b.first; k < b.first + b.count; ++k)
      (b.garble ? d.garbled : d.lost).insert(track.at(k));
  return d;
}

struct Repair {
  RunOutcome outcome;
  test::RecordingSinks rec;
  Bytes target;
  bool targetWritten = false;
};

class ContainerEac3RepairTest : public ::testing::Test {
 protected:
  // A silent frame unlike any slot of the stream, so a target that took anything else shows.
  Bytes plant(const Shape& shape) {
    const Bytes silent = test::makeEac3Frame(shape.frames[0], 200, 9999);
    const std::filesystem::path path = tmp.path() / "silence" / "eac3" / shape.folder;
    std::filesystem::create_directories(path.parent_path());
    test::writeFile(path, silent);
    return silent;
  }

  void repair(const Bytes& source, Repair& run, bool previous = false) {
    test::writeFile(tmp.file("source.ts"), source);
    std::filesystem::remove(tmp.file("target.eac3"));
    RunInputs in;
    in.sourcePath = tmp.file("source.ts");
    in.targetPath = tmp.file("target.eac3");
    in.startDirectory = tmp.path().string();
    in.precise = true;
    in.replaceMode = previous ? ReplaceMode::PreviousFrame : ReplaceMode::Silence;
    engine::RunSinks sinks = run.rec.sinks();
    run.outcome = repairRun(in, sinks);
    run.targetWritten = std::filesystem::exists(in.targetPath);
    if (run.targetWritten) run.target = test::readFile(in.targetPath);
    EXPECT_EQ(test::readFile(in.sourcePath), source);
  }

  test::TempDir tmp;
};

test::TsTrack trackOf(const Shape& shape, const Slots& slots, int streamType, int descriptor,
                      int slotsPerPes) {
  test::TsTrack track;
  track.streamType = streamType;
  track.descriptor = descriptor;
  track.frames = slots;
  track.rate = shape.rate;
  track.samplesPerFrame = shape.samples;
  track.framesPerPes = slotsPerPes;
  return track;
}

TEST_F(ContainerEac3RepairTest, LostAndDamagedPacketsAreCountedByTimestampsSlotBySlot) {
  // LastPacket: the track's last packet, so that its last slot is cut short.
  enum class Aim { AsGiven, PesHeader, DependentFrame, LastPacket };
  struct Case {
    const char* name;
    const Shape* shape;
    int streamType, descriptor, slotsPerPes, packetSize;
    Aim aim;
    std::vector<Burst> damage;
  };
  const Case cases[] = {
      {"ATSC, one packet inside a PES packet", &k51Fixed, 0x87, 0, 1, 188, Aim::AsGiven, {{25, 1}}},
      {"the packet that holds a PES header", &k51Fixed, 0x87, 0, 1, 188, Aim::PesHeader, {{30, 1}}},
      {"Blu-ray, 7.1, thirty packets and two",
       &k71,
       0x84,
       0,
       1,
       192,
       Aim::AsGiven,
       {{12, 30}, {80, 2}}},
      {"7.1, a damaged dependent frame",
       &k71,
       0x87,
       0,
       1,
       188,
       Aim::DependentFrame,
       {{0, 1, true}}},
      // The slots left of a PES packet whose start was lost belong just before the next one.
      {"DVB, sizes that vary, a PES header with three slots behind it",
       &k51Varying,
       0x06,
       0x7A,
       3,
       188,
       Aim::PesHeader,
       {{20, 1}}},
      {"two blocks at 44.1 kHz, four slots a PES packet",
       &kTwoBlocks,
       0x87,
       0,
       4,
       188,
       Aim::AsGiven,
       {{6, 9}, {40, 1}, {60, 2, true}}},
      // No later timestamp dates the end: a slot cut short is one slot by its bytes.
      {"7.1, the last slot cut short", &k71, 0x87, 0, 1, 188, Aim::LastPacket, {{0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes silent = plant(*c.shape);
    const Slots slots = build(*c.shape, 90);
    const std::vector<Piece> packets = test::transportStreamPackets(
        {trackOf(*c.shape, slots, c.streamType, c.descriptor, c.slotsPerPes)},
        {c.packetSize, true});
    std::vector<Burst> damage = c.damage;
    if (c.aim == Aim::PesHeader) damage[0].first = pesHeaderPacket(packets, damage[0].first);
    if (c.aim == Aim::DependentFrame)
      damage[0].first = packetInsideDependent(packets, slots, 30, 1536);
    if (c.aim == Aim::LastPacket)
      damage[0].first =
          static_cast<std::size_t>(std::count_if(packets.begin(), packets.end(),
                                                 [](const Piece& p) { return p.track == 0; }) -
                                   1);
    const Damage d = bursts(packets, damage);
    const std::vector<bool> whole = wholeSlots(slots, packets, d);
    ASSERT_NE(std::count(whole.begin(), whole.end(), false), 0);
    Repair run;
    repair(damaged(packets, d), run);
    EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::Finished);
    const Bytes expected = expectedTarget(
        slots, whole, paddedByHand(silent, static_cast<std::size_t>(c.shape->typical)));
    EXPECT_EQ(indices(run.target, slots), indices(expected, slots));
    EXPECT_EQ(run.target, expected);
    Lines stretches;
    for (const std::string& line : run.rec.lines)
      if (line.rfind("Bad frame", 0) == 0) stretches.push_back(line);
    ASSERT_FALSE(stretches.empty());
    for (const std::string& line : stretches) {
      const bool last = c.aim == Aim::LastPacket && &line == &stretches.back();
      EXPECT_NE(line.find(last ? "replaced by 1 frames (00:00:00.032), counted by bytes"
                               : "counted by timestamps"),
                std::string::npos)
          << line;
    }
  }
}

TEST_F(ContainerEac3RepairTest, LogsTheTrackTheSlotShapeAndEachStretchAtItsTime) {
  const Bytes silent = plant(kTwoBlocks);
  const Slots slots = build(kTwoBlocks, 60);
  const std::vector<Piece> packets =
      test::transportStreamPackets({trackOf(kTwoBlocks, slots, 0x87, 0, 1)});
  const Damage d = bursts(packets, {{40, 5}});
  const std::vector<bool> whole = wholeSlots(slots, packets, d);
  const auto firstBad =
      static_cast<std::size_t>(std::find(whole.begin(), whole.end(), false) - whole.begin());
  const auto nextGood = static_cast<std::size_t>(
      std::find(whole.begin() + static_cast<std::ptrdiff_t>(firstBad), whole.end(), true) -
      whole.begin());
  // The stretch runs from the first bad slot to the next good one, less what was lost.
  const std::vector<bool> survived = survivors(packets, d, 400 * slots.size());
  const auto kept =
      std::count(survived.begin() + static_cast<std::ptrdiff_t>(firstBad * 400),
                 survived.begin() + static_cast<std::ptrdiff_t>(nextGood * 400), true);
  // 512 samples at 44.1 kHz: slot n starts n x 11.61 ms in.
  const FrameClock clock{44100, 512};
  const std::int64_t replaced = static_cast<std::int64_t>(nextGood - firstBad);
  Repair run;
  repair(damaged(packets, d), run);
  EXPECT_EQ(
      run.rec.lines,
      (Lines{"Track: 1 (PID 0x0100), E-AC-3 2/0 276 kbps, starts at 00:00:01.400",
             "Framelength: 400 bytes", "Bitrate: 276 kbps", "Sample rate: 44100 Hz", "Scanning...",
             "Bad frame #" + std::to_string(firstBad + 1) + " at " +
                 clock.text(static_cast<std::int64_t>(firstBad)) + ", address " +
                 std::to_string(fileOffsetOf(packets, d, firstBad * 400)) + ", " +
                 std::to_string(kept) + " bytes, CRC error: replaced by " +
                 std::to_string(replaced) + " frames (" + clock.text(replaced) +
                 "), counted by timestamps",
             "Sum of the bad frames:1", "Fixing...",
             "Size of source file: " + std::to_string(damaged(packets, d).size()),
             "Added frames: " + std::to_string(replaced - 1), damagedTimeLine(clock, replaced, 60),
             "Finished."}));
  EXPECT_EQ(run.target, expectedTarget(slots, whole, paddedByHand(silent, 400)));
}

TEST_F(ContainerEac3RepairTest, WithoutSilenceThePreviousSlotStandsInAndTheLogSaysSo) {
  const Slots slots = build(k71, 40);
  const std::vector<Piece> packets =
      test::transportStreamPackets({trackOf(k71, slots, 0x87, 0, 1)});
  const Damage d = bursts(packets, {{50, 20}});
  const std::vector<bool> whole = wholeSlots(slots, packets, d);
  Repair run;
  repair(damaged(packets, d), run);
  EXPECT_NE(std::find(run.rec.lines.begin(), run.rec.lines.end(),
                      "Warning. Couldn't load silence file for layout 3.2-lfe at 48000 Hz and 6 "
                      "blocks; previous good frames are repeated"),
            run.rec.lines.end());
  Bytes expected;
  std::size_t previous = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (whole[i]) previous = i;
    const Bytes& put = slots[whole[i] ? i : previous];
    expected.insert(expected.end(), put.begin(), put.end());
  }
  EXPECT_EQ(run.target, expected);
}

TEST_F(ContainerEac3RepairTest, TracksAreFoundByEachSignallingAndByTheirFrames) {
  const Slots slots = build(k71, 20);
  struct Case {
    int streamType, descriptor;
    bool tables;
  };
  // ATSC, Blu-ray, DVB's descriptor, and no tables at all: then the frames say what it is.
  for (const Case& c :
       {Case{0x87, 0, true}, Case{0x84, 0, true}, Case{0x06, 0x7A, true}, Case{0x87, 0, false}}) {
    SCOPED_TRACE(c.streamType * 1000 + c.descriptor + (c.tables ? 0 : 1));
    test::writeFile(tmp.file("s.ts"),
                    test::joinPieces(test::transportStreamPackets(
                        {trackOf(k71, slots, c.streamType, c.descriptor, 2)}, {188, c.tables})));
    const TrackSurvey survey = surveyTracks(tmp.file("s.ts"), probeSourceFile(tmp.file("s.ts")));
    ASSERT_EQ(survey.tracks.size(), 1u);
    EXPECT_EQ(trackListLine(survey.tracks[0]),
              "1: PID 0x0100, program " + std::to_string(c.tables ? 1 : 0) +
                  ", E-AC-3, 48000 Hz, 3/2+LFE, 640 kbps, starts at 00:00:01.400");
    EXPECT_EQ(survey.tracks[0].eac3Shape.frames, 2);
    EXPECT_EQ(survey.tracks[0].eac3SlotBytes, 2560);
  }
}

// A broadcast switches between 2.0 and 5.1 at programme boundaries. A run of good slots of
// another shape starts a section, as it does in a raw stream, and every stretch is filled with
// silence in the shape and at the typical size of the section it falls in: that of the slot
// before it, or of the first slot after it where there is none before.
TEST_F(ContainerEac3RepairTest, AShapeChangeStartsASectionWithItsOwnSilence) {
  struct Lose {
    std::size_t slot;     // the burst starts in the packet that holds the middle of this slot
    std::size_t packets;  // lost
  };
  struct Case {
    const char* name;
    std::vector<std::pair<const Shape*, int>> sections;  // shape, slots
    std::vector<Lose> damage;
  };
  const Case cases[] = {
      {"2.0, then 5.1", {{&kStereo, 40}, {&k51Fixed, 40}}, {{10, 2}, {60, 3}}},
      {"5.1, 2.0 and back to 5.1",
       {{&k51Fixed, 30}, {&kStereo, 30}, {&k51Fixed, 30}},
       {{10, 2}, {45, 1}, {75, 4}}},
      // The survey sees more 5.1 and reports it; the track still starts in its own section.
      {"a start in the shape the survey saw less of",
       {{&kStereo, 15}, {&k51Fixed, 60}},
       {{5, 2}, {40, 2}}},
      {"packets lost across the change", {{&kStereo, 40}, {&k51Fixed, 40}}, {{39, 8}}},
      // The first slot keeps its PES header and loses its middle: the stretch before the first
      // good slot takes that slot's section, not the one the survey reported.
      {"the first slot broken, in the shape the survey saw less of",
       {{&kStereo, 15}, {&k51Fixed, 60}},
       {{0, 1}, {30, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slots slots;
    std::vector<const Shape*> shapeOf;
    std::vector<std::size_t> starts;  // the first slot of each section
    for (const auto& [shape, count] : c.sections) {
      starts.push_back(slots.size());
      for (int n = 0; n < count; ++n) {
        slots.push_back(test::makeEac3Slot(shape->frames, shape->sizes[0],
                                           static_cast<std::uint32_t>(700 + slots.size())));
        shapeOf.push_back(shape);
      }
    }
    std::map<const Shape*, Bytes> silence;
    for (const auto& section : c.sections) silence[section.first] = plant(*section.first);
    const std::vector<Piece> packets =
        test::transportStreamPackets({trackOf(k51Fixed, slots, 0x87, 0, 1)});
    std::vector<Burst> damage;
    for (const Lose& l : c.damage) {
      std::size_t middle = slots[l.slot].size() / 2;
      for (std::size_t i = 0; i < l.slot; ++i) middle += slots[i].size();
      std::size_t k = 0;
      for (const Piece& p : packets) {
        if (p.track != 0) continue;
        if (p.from <= middle && middle < p.to) break;
        ++k;
      }
      damage.push_back({k, l.packets});
    }
    const Damage d = bursts(packets, damage);
    const std::vector<bool> whole = wholeSlots(slots, packets, d);

    Bytes expected;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (whole[i]) {
        expected.insert(expected.end(), slots[i].begin(), slots[i].end());
        continue;
      }
      std::ptrdiff_t from = static_cast<std::ptrdiff_t>(i);
      while (from >= 0 && !whole[static_cast<std::size_t>(from)]) --from;
      if (from < 0) from = std::find(whole.begin(), whole.end(), true) - whole.begin();
      const Shape& shape = *shapeOf[static_cast<std::size_t>(from)];
      const Bytes standIn = paddedByHand(silence[&shape], static_cast<std::size_t>(shape.typical));
      expected.insert(expected.end(), standIn.begin(), standIn.end());
    }
    // A section starts at the first whole slot of its shape.
    const FrameClock clock{48000, 1536};
    Lines changes;
    for (std::size_t b = 1; b < starts.size(); ++b) {
      std::size_t n = starts[b];
      while (!whole[n]) ++n;
      changes.push_back("Format change at frame #" + std::to_string(n + 1) + " (" +
                        clock.text(static_cast<std::int64_t>(n)) +
                        "): " + (shapeOf[n] == &kStereo ? "192 kbps, 2/0" : "384 kbps, 3/2+LFE"));
    }

    Repair run;
    repair(damaged(packets, d), run);
    EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::Finished);
    EXPECT_EQ(indices(run.target, slots), indices(expected, slots));
    EXPECT_EQ(run.target, expected);
    Lines got;
    for (const std::string& line : run.rec.lines) {
      if (line.rfind("Format change", 0) == 0) got.push_back(line);
      if (line.rfind("Bad frame", 0) == 0) {
        EXPECT_NE(line.find("counted by timestamps"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(got, changes);
  }
}

// What a front end names the target after, before the run: the codec of the track the run
// will take.
TEST_F(ContainerEac3RepairTest, TheChosenTracksCodecNamesTheTarget) {
  test::TsTrack ac3;
  ac3.pid = 0x101;
  for (std::uint32_t i = 0; i < 10; ++i)
    ac3.frames.push_back(test::makeFrame(test::fields(0, 30, 7, 1), i));
  const test::TsTrack eac3 = trackOf(k51Fixed, build(k51Fixed, 10), 0x87, 0, 1);
  const std::string path = tmp.file("two.ts");
  test::writeFile(path, test::joinPieces(test::transportStreamPackets({eac3, ac3})));
  const SourceProbe probe = probeSourceFile(path);
  EXPECT_EQ(chosenTrackCodec(path, probe, 0), AudioCodec::Ac3);
  EXPECT_EQ(chosenTrackCodec(path, probe, 1), AudioCodec::EAc3);
  EXPECT_EQ(chosenTrackCodec(path, probe, 3), AudioCodec::Ac3);  // the run says why
  EXPECT_EQ(chosenTrackCodec(tmp.file("missing.ts"), probe, 1), AudioCodec::Ac3);
}

}  // namespace
}  // namespace tolvane::engine
