// The repair of a track inside a container, counted by time: containers built in the test and
// damaged sector by sector or packet by packet, so that the test knows which frames survive.
// The target must hold exactly the original's number of frames, every surviving frame at its
// own index and silence in the place of every other, whatever number of bytes went missing.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/container/container_format.h"
#include "engine/container/container_reader.h"
#include "engine/format/ac3_frame.h"
#include "engine/io/io_error.h"
#include "engine/precise/precise_replacement.h"
#include "engine/repair/repair_run.h"
#include "engine/run/recording_output.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/container_builder.h"
#include "tests/support/recording_sinks.h"
#include "tests/support/stream_builder.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::Piece;
using Frames = std::vector<Bytes>;
using Lines = std::vector<std::string>;

// Frames of one format as an encoder makes them: at 44.1 kHz padded where the stream would
// otherwise fall behind its mean rate, so both sizes occur. Bodies hold no stray sync word.
Frames trackFrames(int fscod, int frmsizecod, int acmod, int lfeon, int count,
                   std::uint32_t seed = 1) {
  Frames out;
  const int rate = static_cast<int>(kSampleRateByFscod[static_cast<std::size_t>(fscod)]);
  const double mean =
      kBitrateByCodePair[static_cast<std::size_t>(frmsizecod / 2)] * 1000.0 / 8 * 1536 / rate;
  double total = 0;
  for (int i = 0; i < count; ++i) {
    test::HeaderFields h = test::fields(fscod, frmsizecod, acmod, lfeon);
    const double unpadded = kFrameSizeTable[static_cast<std::size_t>(frmsizecod)][1];
    if (fscod == 1 && total + unpadded + 1 <= mean * (i + 1)) h.frmsizecod |= 1;
    for (std::uint32_t s = seed + 7919u * static_cast<std::uint32_t>(i);; s += 131) {
      Bytes f = test::makeFrame(h, s);
      bool stray = false;
      for (std::size_t j = 1; j + 1 < f.size() && !stray; ++j)
        stray = f[j] == kSyncByte0 && f[j + 1] == kSyncByte1;
      if (stray) continue;
      total += static_cast<double>(f.size());
      out.push_back(f);
      break;
    }
  }
  return out;
}

// A silence file the library would hold for a format: a good frame of that format, with a
// body no track frame of these tests has.
Bytes silenceOf(int rate, int kbps, int acmod, int lfeon) {
  const auto rateCode = std::find(kSampleRateByFscod.begin(), kSampleRateByFscod.end(),
                                  static_cast<std::uint32_t>(rate)) -
                        kSampleRateByFscod.begin();
  const auto pair = std::find(kBitrateByCodePair.begin(), kBitrateByCodePair.end(),
                              static_cast<std::uint16_t>(kbps)) -
                    kBitrateByCodePair.begin();
  return test::makeFrame(
      test::fields(static_cast<int>(rateCode), static_cast<int>(2 * pair), acmod, lfeon),
      0x5113u + static_cast<std::uint32_t>(rate + kbps + acmod));
}

// The timestamp of a transport stream packet that opens a PES packet (no adaptation field,
// as the builder writes one without a discontinuity), and the same with another value.
std::uint8_t* ptsField(Piece& p) {
  return p.bytes.data() + (p.bytes.size() == 192 ? 4 : 0) + 4 + 9;
}
std::int64_t ptsOf(Piece& p) {
  const std::uint8_t* pts = ptsField(p);
  return ((std::int64_t{pts[0]} & 0x0E) << 29) | (std::int64_t{pts[1]} << 22) |
         ((std::int64_t{pts[2]} & 0xFE) << 14) | (std::int64_t{pts[3]} << 7) | (pts[4] >> 1);
}
void setPts(Piece& p, std::int64_t value) {
  const std::int64_t v = ((value % kPtsWrap) + kPtsWrap) % kPtsWrap;
  std::uint8_t* pts = ptsField(p);
  pts[0] = static_cast<std::uint8_t>(0x21 | ((v >> 29) & 0x0E));
  pts[1] = static_cast<std::uint8_t>(v >> 22);
  pts[2] = static_cast<std::uint8_t>(0x01 | ((v >> 14) & 0xFE));
  pts[3] = static_cast<std::uint8_t>(v >> 7);
  pts[4] = static_cast<std::uint8_t>(0x01 | ((v << 1) & 0xFE));
}

// A 188-byte packet's continuity counter.
void setCounter(Piece& p, int cc) {
  p.bytes[3] = static_cast<std::uint8_t>((p.bytes[3] & 0xF0) | (cc & 0x0F));
}

struct Damage {
  std::set<std::size_t> lost;    // pieces taken out
  std::set<std::size_t> zeroed;  // pieces kept in length, every byte 0
};

Bytes damaged(const std::vector<Piece>& pieces, const Damage& d) {
  Bytes out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (d.lost.count(i)) continue;
    if (d.zeroed.count(i)) {
      out.insert(out.end(), pieces[i].bytes.size(), 0);
      continue;
    }
    out.insert(out.end(), pieces[i].bytes.begin(), pieces[i].bytes.end());
  }
  return out;
}

// The target a repair must make: frame i where every byte of it survived, silence where
// not; frames before the first surviving timestamp's frame are gone, as no clock counts them.
Bytes expectedTarget(const Frames& frames, const std::vector<Piece>& pieces, const Damage& d,
                     const Bytes& silence, std::size_t leadingGone = 0) {
  std::size_t total = 0;
  for (const Bytes& f : frames) total += f.size();
  std::vector<bool> survived(total, false);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].track != 0 || d.lost.count(i) || d.zeroed.count(i)) continue;
    std::fill(survived.begin() + static_cast<std::ptrdiff_t>(pieces[i].from),
              survived.begin() + static_cast<std::ptrdiff_t>(pieces[i].to), true);
  }
  Bytes out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool whole =
        std::all_of(survived.begin() + static_cast<std::ptrdiff_t>(at),
                    survived.begin() + static_cast<std::ptrdiff_t>(at + frames[i].size()),
                    [](bool b) { return b; });
    at += frames[i].size();
    if (i < leadingGone) continue;
    const Bytes& put = whole ? frames[i] : silence;
    out.insert(out.end(), put.begin(), put.end());
  }
  return out;
}

// The frame index of each frame of a target, -1 for silence: what a failure prints.
std::vector<int> indices(const Bytes& target, const Frames& frames) {
  std::vector<int> out;
  for (std::size_t at = 0; at + 5 <= target.size();) {
    const std::optional<Ac3Header> h = parseAc3Header(target.data() + at, target.size() - at);
    std::size_t size = h ? h->frameBytes : 0;
    int index = -1;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (at + frames[i].size() <= target.size() &&
          std::equal(frames[i].begin(), frames[i].end(),
                     target.begin() + static_cast<std::ptrdiff_t>(at))) {
        index = static_cast<int>(i);
        size = frames[i].size();
        break;
      }
    }
    if (size == 0) {
      // Silence as this test plants it: find the next sync word.
      size = 2;
      while (at + size + 1 < target.size() &&
             !(target[at + size] == kSyncByte0 && target[at + size + 1] == kSyncByte1))
        ++size;
      if (at + size + 1 >= target.size()) size = target.size() - at;
    }
    out.push_back(index);
    at += size;
  }
  return out;
}

struct Repair : DamageObserver {
  void stretch(const DamagedStretch& s) override { damaged.push_back(s); }
  void streamScanned(const DamagedStream& s) override { stream = s; }

  RunOutcome outcome;
  test::RecordingSinks rec;
  Bytes target;
  bool targetWritten = false;
  std::vector<DamagedStretch> damaged;
  std::optional<DamagedStream> stream;
};

class ContainerRepairTest : public ::testing::Test {
 protected:
  void plant(int rate, int kbps, int acmod, int lfeon) {
    const auto dir = tmp.path() / "silence" / std::to_string(rate) /
                     layoutFolder(static_cast<std::uint8_t>(acmod), lfeon != 0);
    std::filesystem::create_directories(dir);
    test::writeFile(dir / ("sil" + std::to_string(kbps) + ".dat"),
                    silenceOf(rate, kbps, acmod, lfeon));
  }

  void repair(const Bytes& source, Repair& run, int track = 0, bool previous = false,
              bool raw = false, bool precise = true) {
    test::writeFile(tmp.file("source.vob"), source);
    std::filesystem::remove(tmp.file("target.ac3"));
    RunInputs in;
    in.sourcePath = tmp.file("source.vob");
    in.targetPath = tmp.file("target.ac3");
    in.startDirectory = tmp.path().string();
    in.precise = precise;
    in.replaceMode = previous ? ReplaceMode::PreviousFrame : ReplaceMode::Silence;
    in.track = track;
    in.raw = raw;
    in.damage = &run;
    engine::RunSinks sinks = run.rec.sinks();
    run.outcome = repairRun(in, sinks);
    run.targetWritten = std::filesystem::exists(in.targetPath);
    if (run.targetWritten) run.target = test::readFile(in.targetPath);
    // The source is only read.
    EXPECT_EQ(test::readFile(in.sourcePath), source);
  }

  test::TempDir tmp;
};

// Which pieces a case damages: the nth piece of the track counted from 0, n pieces on.
struct Burst {
  std::size_t first;  // among the track's pieces
  std::size_t count;
  bool zero;
};

Damage bursts(const std::vector<Piece>& pieces, const std::vector<Burst>& list) {
  std::vector<std::size_t> track;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i].track == 0) track.push_back(i);
  Damage d;
  for (const Burst& b : list)
    for (std::size_t k = b.first; k < b.first + b.count; ++k)
      (b.zero ? d.zeroed : d.lost).insert(track.at(k));
  return d;
}

struct Format {
  int fscod, frmsizecod, acmod, lfeon, rate, kbps;
};
constexpr Format k448 = {0, 30, 7, 1, 48000, 448};
constexpr Format k192 = {0, 20, 2, 0, 48000, 192};
constexpr Format k44 = {1, 20, 2, 0, 44100, 192};
constexpr Format k32 = {2, 12, 2, 0, 32000, 96};

TEST_F(ContainerRepairTest, ProgramStreamSectorsLostOrZeroedCountByTimestamps) {
  struct Case {
    const char* name;
    Format format;
    std::size_t payload;  // audio bytes per sector
    std::vector<Burst> damage;
    bool mpeg1 = false;
  };
  const Case cases[] = {
      {"one sector lost", k448, 2015, {{10, 1, false}}},
      // 8 sectors of 2,016 bytes are exactly 9 frames at 448 kbit/s: bytes alone cannot see it.
      {"eight true sectors lost", k448, 2016, {{10, 8, false}}},
      {"forty sectors lost, then three zeroed", k448, 2015, {{5, 40, false}, {60, 3, true}}},
      {"a first audio pack of 2,012 bytes", k448, 2012, {{3, 2, false}, {20, 1, true}}},
      {"stereo, a burst near the start", k192, 2013, {{1, 4, false}, {30, 6, false}}},
      {"44.1 kHz with padded frames", k44, 2021, {{7, 13, false}, {40, 2, true}}},
      {"32 kHz", k32, 2015, {{4, 9, false}, {25, 1, false}}},
      {"MPEG-1 packs", k192, 2015, {{3, 5, false}, {30, 2, true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Format& f = c.format;
    plant(f.rate, f.kbps, f.acmod, f.lfeon);
    const Frames frames = trackFrames(f.fscod, f.frmsizecod, f.acmod, f.lfeon, 120);
    test::PsOptions options;
    options.payload = c.payload;
    options.mpeg1 = c.mpeg1;
    const std::vector<Piece> sectors =
        test::programStreamSectors({{0x80, frames, f.rate, 45000}}, options);
    const Damage d = bursts(sectors, c.damage);
    Repair run;
    repair(damaged(sectors, d), run);
    EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::Finished);
    const Bytes expected =
        expectedTarget(frames, sectors, d, silenceOf(f.rate, f.kbps, f.acmod, f.lfeon));
    EXPECT_EQ(indices(run.target, frames), indices(expected, frames));
    EXPECT_EQ(run.target, expected);
  }
}

// A PES packet whose length field overruns its pack (or falls short of it) costs no frame,
// and every frame after it keeps its index: the frames of a sector lost further on are still
// counted by the clock.
TEST_F(ContainerRepairTest, AProgramStreamPesLengthThatDoesNotFitItsPackCostsNoFrame) {
  struct Case {
    const char* name;
    int length;  // the field's new value; 0: the true one less 300
    bool video;
    bool mpeg1;
  };
  const Case cases[] = {
      {"0xFFFF", 0xFFFF, false, false},
      {"0xC000 beside video", 0xC000, true, false},
      {"300 bytes short, beside video", 0, true, false},
      {"MPEG-1 packs, 0xFFFF beside video", 0xFFFF, true, true},
  };
  plant(48000, 192, 2, 0);
  const Frames frames = trackFrames(0, 20, 2, 0, 200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PsOptions options;
    options.videoEvery = c.video ? 2 : 0;
    options.mpeg1 = c.mpeg1;
    std::vector<Piece> sectors =
        test::programStreamSectors({{0x80, frames, 48000, 45000}}, options);
    std::vector<std::size_t> audio;
    for (std::size_t i = 0; i < sectors.size(); ++i)
      if (sectors[i].track == 0) audio.push_back(i);
    Bytes& s = sectors[audio.at(20)].bytes;
    const std::size_t at = (c.mpeg1 ? 12 : 14) + 4;
    const int length = c.length != 0 ? c.length : ((s[at] << 8) | s[at + 1]) - 300;
    s[at] = static_cast<std::uint8_t>(length >> 8);
    s[at + 1] = static_cast<std::uint8_t>(length);
    const Damage d = bursts(sectors, {{50, 2, false}});
    Repair run;
    repair(damaged(sectors, d), run);
    EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::Finished);
    const Bytes expected = expectedTarget(frames, sectors, d, silenceOf(48000, 192, 2, 0));
    EXPECT_EQ(indices(run.target, frames), indices(expected, frames));
    EXPECT_EQ(run.target, expected);
    EXPECT_EQ(run.rec.lines[5].rfind("Bad frame #", 0), 0u);
    EXPECT_EQ(run.rec.lines[6], "Sum of the bad frames:1");
  }
}

// The first audio sector lost: the rest of the frame it began is dropped before the track's
// first frame, which starts the target and the clock; nothing is counted for it, so the
// summary, the report's records and the map agree with what was written.
TEST_F(ContainerRepairTest, TheRestOfAFrameBeforeTheFirstGoodFrameIsDropped) {
  plant(48000, 448, 7, 1);
  const Frames frames = trackFrames(0, 30, 7, 1, 60);
  const std::vector<Piece> sectors = test::programStreamSectors({{0x80, frames, 48000, 25200}});
  const Damage d = bursts(sectors, {{0, 1, false}, {20, 3, false}});
  Repair run;
  repair(damaged(sectors, d), run);
  EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::Finished);
  // Track sector 0 held bytes 0 to 2,014: frame 0 and 223 bytes of frame 1, whose other
  // 1,569 bytes begin track sector 1 (file sector 1 now, behind its 33 header bytes). Frame
  // 2 is the first good one, dated by sector 1's timestamp: the track starts there.
  const std::int64_t address = 2048 + 33;
  const Lines head = {"Track: 1 (stream 0xBD/0x80), AC-3 3/2+LFE 448 kbps, starts at 00:00:00.344",
                      "Framelength: 1792 bytes",
                      "Bitrate: 448 kbps",
                      "Sample rate: 48000 Hz",
                      "Scanning...",
                      "Bad frame #1 at 00:00:00.000, address " + std::to_string(address) +
                          ", 1569 bytes, no sync word, before the first frame: dropped"};
  ASSERT_GE(run.rec.lines.size(), head.size());
  EXPECT_EQ(Lines(run.rec.lines.begin(), run.rec.lines.begin() + 6), head);
  EXPECT_NE(std::find(run.rec.lines.begin(), run.rec.lines.end(), "Added frames: 3"),
            run.rec.lines.end());
  EXPECT_NE(std::find(run.rec.lines.begin(), run.rec.lines.end(),
                      "Damaged time: 00:00:00.128 of 00:00:01.856 (6.90 %)"),
            run.rec.lines.end());
  EXPECT_EQ(run.target, expectedTarget(frames, sectors, d, silenceOf(48000, 448, 7, 1), 2));
  ASSERT_EQ(run.rec.stretches.size(), 2u);
  EXPECT_TRUE(run.rec.stretches[0].dropped);
  EXPECT_EQ(run.rec.stretches[0].entries, 0);
  EXPECT_EQ(run.rec.stretches[0].frames, 0);
  ASSERT_TRUE(run.stream.has_value());
  EXPECT_EQ(run.stream->addedFrames, 3);
  EXPECT_EQ(run.stream->frames + run.stream->addedFrames,
            static_cast<std::int64_t>(run.target.size() / 1792));
}

TEST_F(ContainerRepairTest, TransportStreamPacketsLostCountByTimestamps) {
  struct Case {
    const char* name;
    Format format;
    int framesPerPes;
    int packetSize;
    std::vector<Burst> damage;
    bool atPesStart = false;  // the first burst begins at the next PES packet's first packet
  };
  const Case cases[] = {
      {"one packet inside a PES packet", k448, 1, 188, {{25, 1, false}}},
      {"the packet that holds a PES header", k448, 1, 188, {{30, 1, false}}, true},
      {"thirty packets", k448, 1, 188, {{12, 30, false}, {80, 2, false}}},
      // The frames left of a PES packet whose start was lost belong just before the next one.
      {"a PES header with three frames behind it", k192, 3, 188, {{15, 1, false}}, true},
      {"several frames per PES, bursts", k192, 4, 192, {{6, 9, false}, {40, 1, false}}},
      {"44.1 kHz", k44, 2, 188, {{20, 17, false}, {60, 3, false}}},
      {"32 kHz", k32, 1, 188, {{11, 5, false}}},
      // Five frames at 32 kHz and 96 kbit/s fill 16 packets: losing one or two whole PES
      // packets brings the counter round to where it was, and only the clock sees the loss.
      {"16 packets, one whole PES packet", k32, 5, 188, {{30, 16, false}}, true},
      {"32 packets, two whole PES packets", k32, 5, 188, {{60, 32, false}}, true},
      {"16 packets, one whole PES packet, 192-byte packets", k32, 5, 192, {{50, 16, false}}, true},
      // The counter after 15 lost packets is the one before them: a new packet all the same.
      {"15 packets", k448, 1, 188, {{25, 15, false}}},
      {"15 packets from a PES header", k32, 5, 188, {{40, 15, false}}, true},
      {"204-byte packets", k448, 1, 204, {{25, 3, false}, {70, 12, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Format& f = c.format;
    plant(f.rate, f.kbps, f.acmod, f.lfeon);
    test::TsTrack track;
    track.frames = trackFrames(f.fscod, f.frmsizecod, f.acmod, f.lfeon, 90);
    track.rate = f.rate;
    track.framesPerPes = c.framesPerPes;
    const std::vector<Piece> packets = test::transportStreamPackets({track}, {c.packetSize, true});
    std::vector<Burst> damage = c.damage;
    if (c.atPesStart) {
      // Aim at the first packet of a PES packet.
      std::size_t k = 0;
      for (const Piece& p : packets) {
        if (p.track != 0) continue;
        if (k >= damage[0].first && p.unitStart) break;
        ++k;
      }
      damage[0].first = k;
    }
    const Damage d = bursts(packets, damage);
    Repair run;
    repair(damaged(packets, d), run);
    EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::Finished);
    const Bytes expected =
        expectedTarget(track.frames, packets, d, silenceOf(f.rate, f.kbps, f.acmod, f.lfeon));
    EXPECT_EQ(indices(run.target, track.frames), indices(expected, track.frames));
    EXPECT_EQ(run.target, expected);
  }
}

// A broadcaster moves a programme's audio to another PID at a programme boundary, and a
// recording cut together from two captures may even change its packet size there: the track
// goes on at the new PID, its frames counted on by the clock.
TEST_F(ContainerRepairTest, AnAudioPidThatChangesMidStreamCarriesOnTheTrack) {
  plant(48000, 448, 7, 1);
  const Frames frames = trackFrames(0, 30, 7, 1, 90);
  struct Lose {
    int from;  // track packets counted from the first one after the switch
    std::size_t count;
  };
  struct Case {
    const char* name;
    int pid;                  // after the switch
    test::TsOptions options;  // after the switch
    std::vector<Lose> damage;
  };
  const Case cases[] = {
      {"a new map names another PID", 0x300, {188, true}, {{-200, 1}, {150, 2}}},
      {"the map moves onto the old audio PID, in 192-byte packets",
       0x1100,
       {192, true, 0xFF},
       {{-200, 1}, {150, 2}}},
      {"packets lost on both sides of the switch", 0x300, {188, true}, {{-3, 7}}},
      // Ten packets hold one PES packet of one frame: whole frames go, no broken byte is left.
      {"the last PES before the switch and the first after it lost",
       0x300,
       {188, true},
       {{-10, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TsTrack before;
    before.frames.assign(frames.begin(), frames.begin() + 45);
    test::TsTrack after;
    after.pid = c.pid;
    after.frames.assign(frames.begin() + 45, frames.end());
    after.firstPts = test::framePts(48000, before.firstPts, 45);
    std::vector<Piece> packets = test::transportStreamPackets({before});
    const std::size_t bytesBefore = 45 * frames[0].size();
    const auto trackPackets = static_cast<int>(
        std::count_if(packets.begin(), packets.end(), [](const Piece& p) { return p.track == 0; }));
    for (Piece p : test::transportStreamPackets({after}, c.options)) {
      if (p.track == 0) {
        p.from += bytesBefore;
        p.to += bytesBefore;
      }
      packets.push_back(p);
    }
    std::vector<Burst> damage;
    for (const Lose& l : c.damage)
      damage.push_back({static_cast<std::size_t>(trackPackets + l.from), l.count, false});
    const Damage d = bursts(packets, damage);
    Repair run;
    repair(damaged(packets, d), run);
    EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::Finished);
    const Bytes expected = expectedTarget(frames, packets, d, silenceOf(48000, 448, 7, 1));
    EXPECT_EQ(indices(run.target, frames), indices(expected, frames));
    EXPECT_EQ(run.target, expected);
    EXPECT_EQ(run.rec.lines.front(),
              "Track: 1 (PID 0x0100), AC-3 3/2+LFE 448 kbps, starts at 00:00:01.400");
  }
}

TEST_F(ContainerRepairTest, LogsTheTrackAndEachStretchWithItsTimeAndHowItWasCounted) {
  plant(48000, 448, 7, 1);
  const Frames frames = trackFrames(0, 30, 7, 1, 60);
  const std::vector<Piece> sectors = test::programStreamSectors({{0x80, frames, 48000, 25200}});
  const Damage d = bursts(sectors, {{20, 3, false}});
  Repair run;
  repair(damaged(sectors, d), run);
  // Track sectors 20 to 22 (sectors 21 to 23 of the file) held track bytes 40,300 to 46,345,
  // so frames 22 to 25 (bytes 39,424 to 46,592) are touched. The stretch starts where frame 21
  // ends, in file sector 20 behind its 33 header bytes, and holds the 876 bytes of frame 22
  // before the loss and the 247 of frame 25 after it.
  const std::int64_t address = 20 * 2048 + 33 + (39424 - 19 * 2015);
  EXPECT_EQ(
      run.rec.lines,
      (Lines{"Track: 1 (stream 0xBD/0x80), AC-3 3/2+LFE 448 kbps, starts at 00:00:00.280",
             "Framelength: 1792 bytes", "Bitrate: 448 kbps", "Sample rate: 48000 Hz", "Scanning...",
             "Bad frame #23 at 00:00:00.704, address " + std::to_string(address) +
                 ", 1123 bytes, CRC error: replaced by 4 frames (00:00:00.128), counted by "
                 "timestamps",
             "Sum of the bad frames:1", "Fixing...",
             "Size of source file: " + std::to_string(damaged(sectors, d).size()),
             "Added frames: 3", "Damaged time: 00:00:00.128 of 00:00:01.920 (6.67 %)",
             "Finished."}));
  // A damage map hears the same stretch at the same place, and a stream of 57 frames less
  // the 3 added: the 60 frames written.
  ASSERT_EQ(run.damaged.size(), 1u);
  EXPECT_EQ(run.damaged[0].line, run.rec.lines[5]);
  EXPECT_EQ(run.damaged[0].position, 22);
  // The report's record says the same place, and that the clock counted it.
  ASSERT_EQ(run.rec.stretches.size(), 1u);
  EXPECT_EQ(run.rec.stretches[0].position, 22);
  EXPECT_EQ(run.rec.stretches[0].frames, 4);
  EXPECT_EQ(run.rec.stretches[0].countedBy, StretchCounting::Clock);
  EXPECT_EQ(run.damaged[0].frames, 4);
  ASSERT_TRUE(run.stream.has_value());
  EXPECT_EQ(run.stream->frames, 57);
  EXPECT_EQ(run.stream->addedFrames, 3);
  EXPECT_EQ(run.stream->sampleRate, 48000);
}

TEST_F(ContainerRepairTest, ALossThatLeavesWholeFramesIsSeenByTheClock) {
  // One frame per sector: losing sectors loses whole frames and leaves no bad byte.
  plant(48000, 448, 7, 1);
  const Frames frames = trackFrames(0, 30, 7, 1, 40);
  test::PsOptions options;
  options.payload = 1792;
  const std::vector<Piece> sectors = test::programStreamSectors({{0x80, frames}}, options);
  const Damage d = bursts(sectors, {{12, 2, false}});
  Repair run;
  repair(damaged(sectors, d), run);
  EXPECT_EQ(run.target, expectedTarget(frames, sectors, d, silenceOf(48000, 448, 7, 1)));
  EXPECT_EQ(std::count_if(run.rec.lines.begin(), run.rec.lines.end(),
                          [](const std::string& l) {
                            return l.rfind("Bad frame #13 at 00:00:00.384, address ", 0) == 0 &&
                                   l.find(
                                       ", 0 bytes, lost: replaced by 2 frames (00:00:00.064), "
                                       "counted by timestamps") != std::string::npos;
                          }),
            1);
}

// Packets are lost across a splice, so the frames after it follow a stretch: the stretch is
// counted by its bytes, and the frames after it follow it, whether the new clock starts before
// the old one or, flagged, a few seconds after it (the old clock is no measure of the new one).
TEST_F(ContainerRepairTest, ADiscontinuityFallsBackToTheByteRuleAndSaysSo) {
  plant(48000, 448, 7, 1);
  struct Case {
    const char* name;
    std::int64_t newClock;  // the timestamp of the first frame after the splice
    // Which of the new clock's first packets is lost: the first carries the flag.
    std::size_t lostAfter;
  };
  const Case cases[] = {{"ten minutes earlier, unflagged", 5000, 0},
                        {"ten minutes earlier", 5000, 1},
                        {"three seconds later", 126000 + 100 * 2880, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TsTrack track;
    track.frames = trackFrames(0, 30, 7, 1, 40);
    track.discontinuities = {20};
    std::vector<Piece> packets;
    // (The builder dates every PES by its frame index; move the second half's dates.)
    {
      test::TsTrack before = track;
      before.frames.assign(track.frames.begin(), track.frames.begin() + 20);
      test::TsTrack after = track;
      after.frames.assign(track.frames.begin() + 20, track.frames.end());
      after.firstPts = c.newClock;
      after.discontinuities = {0};
      std::vector<Piece> a = test::transportStreamPackets({before});
      std::vector<Piece> b = test::transportStreamPackets({after}, {188, false});
      // The second half's counters go on from the first's.
      int cc = 0;
      for (const Piece& p : a)
        if (p.track == 0) cc = (p.bytes[3] & 0x0F);
      for (Piece& p : b) {
        cc = (cc + 1) & 0x0F;
        p.bytes[3] = static_cast<std::uint8_t>((p.bytes[3] & 0xF0) | cc);
      }
      // Lose the packets across the splice: the last frame before it and the first after.
      std::vector<Piece> all = a;
      all.pop_back();
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(c.lostAfter));
      all.insert(all.end(), b.begin(), b.end());
      packets = all;
    }
    Repair run;
    repair(test::joinPieces(packets), run);
    EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::Finished);
    Lines bad;
    for (const std::string& l : run.rec.lines)
      if (l.rfind("Bad frame", 0) == 0) bad.push_back(l);
    ASSERT_EQ(bad.size(), 1u) << testing::PrintToString(run.rec.lines);
    EXPECT_NE(bad[0].find("counted by bytes at a timestamp discontinuity"), std::string::npos)
        << bad[0];
    // Every good frame is kept in order, right after the frames that replace the stretch.
    const std::vector<int> got = indices(run.target, track.frames);
    std::vector<int> good;
    for (int i : got)
      if (i >= 0) good.push_back(i);
    EXPECT_TRUE(std::is_sorted(good.begin(), good.end()));
    EXPECT_EQ(good.front(), 0);
    EXPECT_EQ(good.back(), 39);
    EXPECT_LE(got.size(), 41u);
  }
}

TEST_F(ContainerRepairTest, AFormatChangeStartsASectionWithItsOwnSilence) {
  plant(48000, 192, 2, 0);
  plant(48000, 448, 7, 1);
  Frames frames = trackFrames(0, 20, 2, 0, 30);
  const Frames surround = trackFrames(0, 30, 7, 1, 30, 999);
  frames.insert(frames.end(), surround.begin(), surround.end());
  test::TsTrack track;
  track.frames = frames;
  const std::vector<Piece> packets = test::transportStreamPackets({track});
  // A PES packet of each section loses its middle.
  std::vector<std::size_t> lose;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (packets[i].track == 0 && (packets[i].pes == 10 || packets[i].pes == 45) &&
        !packets[i].unitStart && lose.size() < (packets[i].pes == 10 ? 1u : 2u))
      lose.push_back(i);
  Damage d;
  d.lost.insert(lose.begin(), lose.end());
  Repair run;
  repair(damaged(packets, d), run);
  Bytes expected;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Bytes& put = i == 10   ? silenceOf(48000, 192, 2, 0)
                       : i == 45 ? silenceOf(48000, 448, 7, 1)
                                 : frames[i];
    expected.insert(expected.end(), put.begin(), put.end());
  }
  EXPECT_EQ(indices(run.target, frames), indices(expected, frames));
  EXPECT_EQ(run.target, expected);
  EXPECT_NE(std::find(run.rec.lines.begin(), run.rec.lines.end(),
                      "Format change at frame #31 (00:00:00.960): 448 kbps, 3/2+LFE"),
            run.rec.lines.end());
}

TEST_F(ContainerRepairTest, FramesBeforeTheFirstSurvivingTimestampAreNotCounted) {
  plant(48000, 448, 7, 1);
  test::TsTrack track;
  track.frames = trackFrames(0, 30, 7, 1, 30);
  const std::vector<Piece> packets = test::transportStreamPackets({track});
  // The first PES packet is gone entirely: no clock dates its frame.
  Damage d;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (packets[i].track == 0 && packets[i].pes == 0) d.lost.insert(i);
  Repair run;
  repair(damaged(packets, d), run);
  EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::NothingToRepair);
  EXPECT_FALSE(run.targetWritten);

  // The first PES packet keeps its header and loses the rest: its frame is counted from the
  // track's first timestamp.
  Damage tail;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (packets[i].track == 0 && packets[i].pes == 0 && !packets[i].unitStart) tail.lost.insert(i);
  Repair counted;
  repair(damaged(packets, tail), counted);
  EXPECT_EQ(counted.target,
            expectedTarget(track.frames, packets, tail, silenceOf(48000, 448, 7, 1)));
}

TEST_F(ContainerRepairTest, PtsRoundingAndWrapNeverAddOrDropAFrame) {
  plant(44100, 192, 2, 0);
  test::TsTrack track;
  track.frames = trackFrames(1, 20, 2, 0, 400);
  track.rate = 44100;
  track.firstPts = (std::int64_t{1} << 33) - 90000 * 3;  // the clock wraps 3 s in
  std::vector<Piece> packets = test::transportStreamPackets({track});
  // Jitter: every other timestamp one tick late.
  for (Piece& p : packets)
    if (p.track == 0 && p.unitStart && p.pes % 2 == 1) setPts(p, ptsOf(p) + 1);
  const Damage d = bursts(packets, {{30, 20, false}, {200, 25, false}, {500, 30, false}});
  Repair run;
  repair(damaged(packets, d), run);
  const Bytes expected = expectedTarget(track.frames, packets, d, silenceOf(44100, 192, 2, 0));
  EXPECT_EQ(indices(run.target, track.frames), indices(expected, track.frames));
  EXPECT_EQ(run.target, expected);
}

TEST_F(ContainerRepairTest, PreviousModeRepeatsTheFrameBeforeEachStretch) {
  test::TsTrack track;
  track.frames = trackFrames(0, 30, 7, 1, 30);
  const std::vector<Piece> packets = test::transportStreamPackets({track});
  const Damage d = bursts(packets, {{40, 25, false}});
  Repair run;
  repair(damaged(packets, d), run, 0, true);
  // No silence planted: a warning, then the previous good frame stands in.
  EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::Finished);
  const std::vector<int> got = indices(run.target, track.frames);
  const std::vector<int> want =
      indices(expectedTarget(track.frames, packets, d, silenceOf(48000, 448, 7, 1)), track.frames);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] >= 0) {
      EXPECT_EQ(got[i], want[i]) << i;
    } else {
      EXPECT_EQ(got[i], got[i - 1] >= 0 && want[i - 1] < 0 ? got[i - 1] : got[i]) << i;
    }
  }
}

// A bad muxer's counter that stands still, or a packet sent twice: nothing is lost, and what is
// lost beside them is counted as anywhere else.
TEST_F(ContainerRepairTest, AStillCounterOrADuplicatePacketLosesNoFrame) {
  plant(48000, 448, 7, 1);
  test::TsTrack track;
  track.frames = trackFrames(0, 30, 7, 1, 40);
  const std::vector<Piece> clean = test::transportStreamPackets({track});
  std::vector<std::size_t> audio;
  for (std::size_t i = 0; i < clean.size(); ++i)
    if (clean[i].track == 0) audio.push_back(i);
  struct Case {
    const char* name;
    void (*change)(std::vector<Piece>&, const std::vector<std::size_t>& audio);
    std::vector<Burst> damage;
  };
  const Case cases[] = {
      {"a counter stuck throughout",
       [](std::vector<Piece>& p, const std::vector<std::size_t>& a) {
         for (std::size_t i : a) setCounter(p[i], 9);
       },
       {}},
      {"a counter stuck throughout, a packet lost",
       [](std::vector<Piece>& p, const std::vector<std::size_t>& a) {
         for (std::size_t i : a) setCounter(p[i], 9);
       },
       {{123, 1, false}}},
      {"a counter that fails to advance once",
       [](std::vector<Piece>& p, const std::vector<std::size_t>& a) {
         setCounter(p[a[77]], p[a[76]].bytes[3] & 0x0F);
       },
       {}},
      {"a duplicate packet, a packet lost",
       [](std::vector<Piece>& p, const std::vector<std::size_t>& a) {
         Piece copy = p[a[55]];
         copy.track = -1;  // the same bytes: the test's count of the track takes them once
         p.insert(p.begin() + static_cast<std::ptrdiff_t>(a[55]) + 1, copy);
       },
       {{200, 2, false}}},
      {"a duplicate of a PES packet's first packet",
       [](std::vector<Piece>& p, const std::vector<std::size_t>& a) {
         Piece copy = p[a[60]];
         copy.track = -1;
         p.insert(p.begin() + static_cast<std::ptrdiff_t>(a[60]) + 1, copy);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Piece> packets = clean;
    c.change(packets, audio);
    const Damage d = bursts(packets, c.damage);
    Repair run;
    repair(damaged(packets, d), run);
    if (c.damage.empty()) {
      EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::NothingToRepair);
      EXPECT_FALSE(run.targetWritten);
    } else {
      EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::Finished);
      const Bytes expected = expectedTarget(track.frames, packets, d, silenceOf(48000, 448, 7, 1));
      EXPECT_EQ(indices(run.target, track.frames), indices(expected, track.frames));
      EXPECT_EQ(run.target, expected);
    }
    // A counter fault is told once, however often it repeats.
    const bool still = std::string(c.name).find("counter") != std::string::npos;
    EXPECT_EQ(std::count_if(run.rec.lines.begin(), run.rec.lines.end(),
                            [](const std::string& l) {
                              return l.rfind("Packet counter repeated with new data at address ",
                                             0) == 0;
                            }),
              still ? 1 : 0);
  }
}

// PES packets lost whole just before the clock breaks: no byte is left to count them by and
// the clock on the far side cannot, but the loss is still told, and so is the break.
TEST_F(ContainerRepairTest, AWholePesLossBeforeAClockBreakIsToldAndNotCounted) {
  plant(48000, 448, 7, 1);
  test::TsTrack track;
  track.frames = trackFrames(0, 30, 7, 1, 40);
  struct Case {
    const char* name;
    std::int64_t jump;  // added to the timestamps from PES packet 20 on
  };
  const Case cases[] = {
      {"the clock jumps back ten seconds", -10 * kPtsClock},
      {"the clock jumps three hours on", 3 * 3600 * kPtsClock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Piece> packets = test::transportStreamPackets({track});
    Damage d;
    std::int64_t address = 0;  // where frame 20 lies in the damaged source
    bool found = false;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      Piece& p = packets[i];
      if (p.track == 0 && p.pes >= 20 && p.unitStart) setPts(p, ptsOf(p) + c.jump);
      if (p.track == 0 && p.pes >= 15 && p.pes < 20) d.lost.insert(i);
      if (p.track == 0 && p.pes == 20 && !found) {
        address += 4 + 14;
        found = true;
      }
      if (!found && !d.lost.count(i)) address += static_cast<std::int64_t>(p.bytes.size());
    }
    Repair run;
    repair(damaged(packets, d), run);
    EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::Finished);
    Bytes expected;
    for (std::size_t i = 0; i < track.frames.size(); ++i)
      if (i < 15 || i >= 20)
        expected.insert(expected.end(), track.frames[i].begin(), track.frames[i].end());
    EXPECT_EQ(run.target, expected);
    const Lines want = {"Bad frame #16 at 00:00:00.480, address " + std::to_string(address) +
                            ", 0 bytes, lost: not counted, no timestamp or byte to count it by",
                        "Timestamp discontinuity at frame #16 at 00:00:00.480: counted by bytes",
                        "Sum of the bad frames:1"};
    const auto at = std::find(run.rec.lines.begin(), run.rec.lines.end(), want[0]);
    ASSERT_NE(at, run.rec.lines.end()) << testing::PrintToString(run.rec.lines);
    EXPECT_EQ(Lines(at, at + 3), want);
    // Its record and its mark on the map sit where the line puts it, counted by nothing.
    ASSERT_EQ(run.rec.stretches.size(), 1u);
    EXPECT_EQ(run.rec.stretches[0].position, 15);
    EXPECT_EQ(run.rec.stretches[0].countedBy, StretchCounting::NotCounted);
    ASSERT_EQ(run.damaged.size(), 1u);
    EXPECT_EQ(run.damaged[0].position, 15);
    EXPECT_EQ(run.damaged[0].line, want[0]);
    EXPECT_NE(std::find(run.rec.lines.begin(), run.rec.lines.end(), "Added frames: 0"),
              run.rec.lines.end());
  }
}

// Whether a loss shows is the container's to say. A transport stream's counter shows every
// lost packet but a round of 16: a clock that jumps by whole frames where no counter skipped
// is such a round, and the frames it says are missing are put in; one that jumps by part of
// a frame is a clock broken, and no frame is added for it (a program stream, which shows no
// loss, would take it as lost frames).
TEST_F(ContainerRepairTest, ATransportStreamClockJumpWithNoCounterSkipCountsOnlyWholeFrames) {
  plant(48000, 448, 7, 1);
  test::TsTrack track;
  track.frames = trackFrames(0, 30, 7, 1, 40);
  const std::int64_t frame = 1536 * kPtsClock / 48000;
  struct Case {
    const char* name;
    std::int64_t jump;  // added to the timestamps from PES packet 20 on
    int added;
  };
  const Case cases[] = {
      {"two whole frames: a round of the counter lost", 2 * frame, 2},
      {"two and a half frames: the clock is broken", 2 * frame + frame / 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Piece> packets = test::transportStreamPackets({track});
    for (Piece& p : packets)
      if (p.track == 0 && p.pes >= 20 && p.unitStart) setPts(p, ptsOf(p) + c.jump);
    Repair run;
    repair(test::joinPieces(packets), run);
    if (c.added == 0) {
      // Every byte is there: nothing to repair, nothing written.
      EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::NothingToRepair);
      EXPECT_TRUE(run.target.empty());
      continue;
    }
    EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::Finished);
    Bytes expected;
    const Bytes silence = silenceOf(48000, 448, 7, 1);
    for (std::size_t i = 0; i < track.frames.size(); ++i) {
      if (i == 20)
        for (int k = 0; k < c.added; ++k)
          expected.insert(expected.end(), silence.begin(), silence.end());
      expected.insert(expected.end(), track.frames[i].begin(), track.frames[i].end());
    }
    EXPECT_EQ(run.target.size(), expected.size());
    EXPECT_TRUE(run.target == expected);
  }
}

// One damaged stretch at frame 20 (the 21st), each case damaging the stream its own way: the
// target must hold the frames it names in their order, and the stretch's line must say how
// it was counted.
struct OneStretchCase {
  const char* name;
  int frames;
  // Damages the packets; the bytes lost go in lost.
  void (*damage)(std::vector<Piece>& packets, std::set<std::size_t>& lost);
  int replacedFrom, replacedTo;  // frames [from, to) are silence in the target
  int droppedFrom, droppedTo;    // frames [from, to) are not in the target at all
  const char* lineStart;
  const char* linePart;
  StretchReason reason;
  const char* closing;  // the line before "Finished.", or "" for none asked
};

void PrintTo(const OneStretchCase& c, std::ostream* os) { *os << c.name; }

const OneStretchCase kOneStretchCases[] = {
    // After a damaged frame the clock steps back one frame: the next dated frame would land on
    // the last frame placed, so the clock is broken there and the bytes count the stretch. The
    // broken frame's 1,608 bytes are counted as a raw stream's are: no whole number of lost
    // sectors makes them frames, so none stands in for them and the remainder is carried on.
    // Every frame the clock placed before the break, and every one after it, is kept in order.
    {"AClockThatStepsBackOntoThePlacedFramesIsABreak", 40,
     [](std::vector<Piece>& packets, std::set<std::size_t>& lost) {
       // Frame 21 is dated as frame 19: one before the first frame the stretch could start at.
       for (Piece& p : packets)
         if (p.track == 0 && p.pes >= 21 && p.unitStart)
           setPts(p, ptsOf(p) - 2 * 1536 * kPtsClock / 48000);
       for (std::size_t i = 0; i < packets.size(); ++i)
         if (packets[i].track == 0 && packets[i].pes == 20 && !packets[i].unitStart && lost.empty())
           lost.insert(i);
     },
     0, 0, 20, 21, "Bad frame #21 at 00:00:00.640, ",
     ": replaced by 0 frames (00:00:00.000), counted by bytes at a timestamp discontinuity",
     StretchReason::CrcError, ""},
    // A track scrambled for a while: its scrambled stretch is replaced, and said to be scrambled.
    {"AScrambledStretchIsReplacedAndSaidToBeScrambled", 60,
     [](std::vector<Piece>& packets, std::set<std::size_t>&) {
       for (Piece& p : packets)
         if (p.track == 0 && p.pes >= 20 && p.pes < 40) p.bytes[3] |= 0x80;
     },
     20, 40, 0, 0, "Bad frame #21 at 00:00:00.640, address ",
     ", 0 bytes, scrambled: replaced by 20 frames (00:00:00.640), counted by timestamps",
     StretchReason::Scrambled,
     "Scrambled: 00:00:00.640 of the track could not be read and is replaced"},
};

class OneStretch : public ContainerRepairTest,
                   public ::testing::WithParamInterface<OneStretchCase> {};

TEST_P(OneStretch, IsRepairedAndLoggedAsItsCauseSays) {
  const OneStretchCase& c = GetParam();
  plant(48000, 448, 7, 1);
  test::TsTrack track;
  track.frames = trackFrames(0, 30, 7, 1, c.frames);
  std::vector<Piece> packets = test::transportStreamPackets({track});
  Damage d;
  c.damage(packets, d.lost);
  Repair run;
  repair(damaged(packets, d), run);
  EXPECT_EQ(run.outcome.kind, RunOutcome::Kind::Finished);
  Bytes expected;
  for (int i = 0; i < c.frames; ++i) {
    if (i >= c.droppedFrom && i < c.droppedTo) continue;
    const Bytes& put = i >= c.replacedFrom && i < c.replacedTo
                           ? silenceOf(48000, 448, 7, 1)
                           : track.frames[static_cast<std::size_t>(i)];
    expected.insert(expected.end(), put.begin(), put.end());
  }
  EXPECT_EQ(indices(run.target, track.frames), indices(expected, track.frames));
  EXPECT_EQ(run.target, expected);
  const auto line = std::find_if(run.rec.lines.begin(), run.rec.lines.end(),
                                 [](const std::string& l) { return l.rfind("Bad frame", 0) == 0; });
  ASSERT_NE(line, run.rec.lines.end());
  EXPECT_EQ(line->rfind(c.lineStart, 0), 0u) << *line;
  EXPECT_NE(line->find(c.linePart), std::string::npos) << *line;
  ASSERT_EQ(run.rec.stretches.size(), 1u);
  EXPECT_EQ(run.rec.stretches[0].reason, c.reason);
  if (*c.closing != '\0') {
    EXPECT_EQ(run.rec.lines[run.rec.lines.size() - 2], c.closing);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, OneStretch, ::testing::ValuesIn(kOneStretchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ContainerRepairTest, RefusesWhatItCannotRepairNamingTheFile) {
  test::TsTrack mpeg;
  mpeg.streamType = 0x03;
  mpeg.frames = trackFrames(0, 30, 7, 1, 5);
  test::TsTrack ac3;
  ac3.pid = 0x101;
  ac3.frames = trackFrames(0, 30, 7, 1, 5);
  test::TsTrack scrambled = ac3;
  scrambled.scrambled = true;
  // A table that calls the video PID AC-3: its PES packets hold pictures.
  test::TsTrack video = ac3;
  video.frames.assign(5, Bytes(2500, 0x5A));
  struct Case {
    const char* name;
    std::vector<test::TsTrack> tracks;
    int track;
    const char* error;
    RunOutcome::Kind kind = RunOutcome::Kind::StoppedByCheck;
  };
  const Case cases[] = {
      {"no AC-3 or E-AC-3 track", {mpeg}, 0, "No AC-3 or E-AC-3 track found"},
      {"a track that does not exist", {mpeg, ac3}, 3, "No track 3 (the source has 2 audio tracks)"},
      {"a track that is not AC-3", {mpeg, ac3}, 1, "Track 1 is MPEG audio, not AC-3 or E-AC-3"},
      {"a scrambled track", {scrambled}, 0, "Track 1 (PID 0x0101) is scrambled"},
      {"a track called AC-3 that holds none",
       {video},
       0,
       "Track 1 (PID 0x0101) holds no AC-3 frames",
       RunOutcome::Kind::StoppedOnData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repair run;
    repair(test::joinPieces(test::transportStreamPackets(c.tracks)), run, c.track);
    EXPECT_EQ(run.outcome.kind, c.kind);
    EXPECT_EQ(run.rec.errors, Lines{tmp.file("source.vob") + ": " + c.error});
    EXPECT_FALSE(run.targetWritten);
  }
  // A DVD's scrambled audio: the track is named as scrambled, not read as frames of nothing.
  test::PsTrack scrambledPs{0x80, trackFrames(0, 30, 7, 1, 10)};
  scrambledPs.scrambled = true;
  Repair dvd;
  repair(test::joinPieces(test::programStreamSectors({scrambledPs})), dvd);
  EXPECT_EQ(dvd.outcome.kind, RunOutcome::Kind::StoppedByCheck);
  EXPECT_EQ(dvd.rec.errors,
            Lines{tmp.file("source.vob") + ": Track 1 (stream 0xBD/0x80) is scrambled"});
  EXPECT_TRUE(dvd.rec.lines.empty());
  EXPECT_FALSE(dvd.targetWritten);
  // The second track, asked for by number, is repaired.
  Repair second;
  repair(test::joinPieces(test::transportStreamPackets({mpeg, ac3})), second, 2);
  EXPECT_EQ(second.outcome.kind, RunOutcome::Kind::NothingToRepair);
  EXPECT_EQ(second.rec.lines.front(),
            "Track: 2 (PID 0x0101), AC-3 3/2+LFE 448 kbps, starts at 00:00:01.400");
}

TEST_F(ContainerRepairTest, RawReadsAContainerAsARawStreamAndRawStreamsStayRaw) {
  test::TsTrack track;
  track.frames = trackFrames(0, 30, 7, 1, 10);
  Repair raw;
  repair(test::joinPieces(test::transportStreamPackets({track})), raw, 0, false, true);
  EXPECT_TRUE(std::none_of(raw.rec.lines.begin(), raw.rec.lines.end(),
                           [](const std::string& l) { return l.rfind("Track:", 0) == 0; }));
  // Without the precise rules a container is still read as one.
  Repair classic;
  repair(test::joinPieces(test::transportStreamPackets({track})), classic, 0, false, false, false);
  EXPECT_EQ(classic.rec.lines.front().rfind("Track: 1 (PID 0x0100)", 0), 0u);
}

// Where the track starts against the picture, the figure a muxer's sync option takes: from
// the first video PES packet with a timestamp, before or after the track, across the clock's
// wrap, in a transport and a program stream.
TEST_F(ContainerRepairTest, TrackLineSaysWhereTheTrackStartsAgainstTheVideo) {
  plant(48000, 448, 7, 1);
  const Frames frames = trackFrames(0, 30, 7, 1, 30);
  const auto ts = [&](std::int64_t video) {
    test::TsTrack track;
    track.frames = frames;
    test::TsOptions options;
    options.videoPts = video;
    return test::joinPieces(test::transportStreamPackets({track}, options));
  };
  test::PsOptions ps;
  ps.videoEvery = 4;
  ps.videoPts = 25200 - 2700;
  struct Case {
    const char* name;
    Bytes source;
    std::string line;
  };
  const std::string tsTrack = "Track: 1 (PID 0x0100), AC-3 3/2+LFE 448 kbps, starts at ";
  const Case cases[] = {
      {"VideoFirst", ts(126000 - 10800), tsTrack + "00:00:01.400, 00:00:00.120 after the video"},
      {"AudioFirst", ts(126000 + 4500), tsTrack + "00:00:01.400, 00:00:00.050 before the video"},
      {"AcrossTheWrap", ts(kPtsWrap - 900), tsTrack + "00:00:01.400, 00:00:01.410 after the video"},
      {"ProgramStream", joinPieces(test::programStreamSectors({{0x80, frames, 48000, 25200}}, ps)),
       "Track: 1 (stream 0xBD/0x80), AC-3 3/2+LFE 448 kbps, starts at 00:00:00.280, "
       "00:00:00.030 after the video"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repair run;
    repair(c.source, run);
    ASSERT_FALSE(run.rec.lines.empty());
    EXPECT_EQ(run.rec.lines.front(), c.line);
  }
}

// A recording writer stands in for what a front end links (Matroska): it must get each
// repaired track exactly as its raw target would have been, dated by its first frame.
class FakeRecording : public RecordingWriter {
 public:
  std::vector<std::string> write(ByteFile& source, const SourceContainer& read,
                                 const std::vector<RepairedTrack>& tracks, ByteFile& target,
                                 const std::function<void(std::int64_t)>& progress) override {
    container = read;
    for (const RepairedTrack& t : tracks) {
      Bytes& b = all[t.track.number];
      b.resize(static_cast<std::size_t>(t.bytes));
      if (::pread(t.descriptor, b.data(), b.size(), 0) != t.bytes) b.clear();
      given.push_back(t);
    }
    if (!tracks.empty()) {
      track = tracks.front();
      bytes = all[track.track.number];
    }
    progress(source.size());
    if (failure != 0) throw makeIoError(failure, target.path());
    target.writeBlock("recording", 9);
    return {"Not copied: PID 0x1FFF"};
  }

  int failure = 0;
  SourceContainer container;
  RepairedTrack track;  // the first track given, and its bytes
  Bytes bytes;
  std::vector<RepairedTrack> given;
  std::map<int, Bytes> all;  // by track number
};

TEST_F(ContainerRepairTest, RecordingWriterGetsTheRepairedTrackDatedByItsFirstFrame) {
  plant(48000, 448, 7, 1);
  const Frames frames = trackFrames(0, 30, 7, 1, 40);
  test::TsTrack track;
  track.frames = frames;
  const std::vector<Piece> packets = test::transportStreamPackets({track});
  struct Case {
    const char* name;
    std::vector<Burst> damage;
    std::int64_t startPts;  // the first frame written: frame 1 once frame 0 is gone
  };
  const Case cases[] = {
      {"LossInside", {{30, 4, false}, {120, 2, false}}, 126000},
      {"FirstFrameGone", {{0, 1, false}, {90, 3, false}}, 126000 + 2880},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes source = damaged(packets, bursts(packets, c.damage));
    Repair plain;
    repair(source, plain);
    ASSERT_TRUE(plain.targetWritten);

    FakeRecording fake;
    test::writeFile(tmp.file("source.ts"), source);
    RunInputs in;
    in.sourcePath = tmp.file("source.ts");
    in.targetPath = tmp.file("out.mkv");
    in.startDirectory = tmp.path().string();
    in.precise = true;
    in.recording = &fake;
    test::RecordingSinks rec;
    RunSinks sinks = rec.sinks();
    EXPECT_EQ(repairRun(in, sinks).kind, RunOutcome::Kind::Finished);
    EXPECT_EQ(fake.bytes, plain.target);
    EXPECT_EQ(fake.track.startPts, c.startPts);
    EXPECT_EQ(fake.track.unitSamples, 1536);
    EXPECT_EQ(fake.track.sampleRate, 48000u);
    EXPECT_EQ(fake.track.track.pid, 0x100);
    EXPECT_EQ(test::readFile(in.targetPath), Bytes({'r', 'e', 'c', 'o', 'r', 'd', 'i', 'n', 'g'}));
    ASSERT_GE(rec.lines.size(), 3u);
    EXPECT_EQ(Lines(rec.lines.end() - 3, rec.lines.end()),
              (Lines{"Writing the recording...", "Not copied: PID 0x1FFF", "Finished."}));
    std::filesystem::remove(in.targetPath);
  }
}

// The writer reads the source as its reader says, never by asking which container it is: a
// reader with other facts in place of the transport stream's hands the writer those.
TEST_F(ContainerRepairTest, RecordingWriterIsToldTheContainerByItsReader) {
  plant(48000, 448, 7, 1);
  const Frames frames = trackFrames(0, 30, 7, 1, 40);
  test::TsTrack tsTrack;
  tsTrack.frames = frames;
  const std::vector<Piece> packets = test::transportStreamPackets({tsTrack});
  const std::vector<Piece> sectors = test::programStreamSectors({{0x80, frames, 48000, 25200}});
  ContainerReader standIn = *containerReader(SourceKind::TransportStream);
  standIn.demuxerName = "stand-in";
  standIn.tracksByPid = false;
  const ContainerReader* standIns[] = {&standIn, containerReader(SourceKind::ProgramStream)};
  struct Case {
    const char* name;
    Bytes source;
    bool swapReaders;
    std::string demuxer;
    bool byPid;
  };
  const Case cases[] = {
      {"TransportStream", damaged(packets, bursts(packets, {{30, 4, false}})), false, "mpegts",
       true},
      {"ProgramStream", damaged(sectors, bursts(sectors, {{20, 3, false}})), false, "mpeg", false},
      {"StandInReader", damaged(packets, bursts(packets, {{30, 4, false}})), true, "stand-in",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedContainerReaders> swapped;
    if (c.swapReaders) swapped.emplace(standIns);
    test::writeFile(tmp.file("source"), c.source);
    FakeRecording fake;
    RunInputs in;
    in.sourcePath = tmp.file("source");
    in.targetPath = tmp.file("out.mkv");
    in.startDirectory = tmp.path().string();
    in.precise = true;
    in.recording = &fake;
    test::RecordingSinks rec;
    RunSinks sinks = rec.sinks();
    EXPECT_EQ(repairRun(in, sinks).kind, RunOutcome::Kind::Finished);
    EXPECT_EQ(fake.container.demuxerName, c.demuxer);
    EXPECT_EQ(fake.container.tracksByPid, c.byPid);
    std::filesystem::remove(in.targetPath);
  }
}

// A writer that fails (the disk full under the recording) fails the run, naming the target,
// and leaves nothing under its name.
TEST_F(ContainerRepairTest, FailingRecordingWriterLeavesNoTarget) {
  plant(48000, 448, 7, 1);
  test::TsTrack track;
  track.frames = trackFrames(0, 30, 7, 1, 40);
  const std::vector<Piece> packets = test::transportStreamPackets({track});
  test::writeFile(tmp.file("source.ts"), damaged(packets, bursts(packets, {{30, 4, false}})));
  FakeRecording fake;
  fake.failure = kDiskFull;
  RunInputs in;
  in.sourcePath = tmp.file("source.ts");
  in.targetPath = tmp.file("out.mkv");
  in.startDirectory = tmp.path().string();
  in.precise = true;
  in.recording = &fake;
  test::RecordingSinks rec;
  RunSinks sinks = rec.sinks();
  const RunOutcome outcome = repairRun(in, sinks);
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::IoFailure);
  EXPECT_EQ(outcome.code, kDiskFull);
  EXPECT_EQ(outcome.path, in.targetPath);
  EXPECT_FALSE(std::filesystem::exists(in.targetPath));
  EXPECT_EQ(std::find(rec.lines.begin(), rec.lines.end(), "Finished."), rec.lines.end());
}

}  // namespace
}  // namespace tolvane::engine
