// Reading containers: which sources are taken for one (never a raw stream, damaged or not),
// and what the demultiplexers hand on of a track: every payload byte in order, each PES
// packet's timestamp and the frame it dates, and every place where bytes went missing.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/container/container_format.h"
#include "engine/container/container_repair.h"
#include "engine/container/demux.h"
#include "engine/io/byte_file.h"
#include "engine/io/source_reader.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/container_builder.h"
#include "tests/support/stream_builder.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::Piece;

std::vector<Bytes> frames(int count, int frmsizecod = 30, int fscod = 0, std::uint32_t seed = 1) {
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i)
    out.push_back(test::makeFrame(test::fields(fscod, frmsizecod, 7, 1), seed + 97 * i));
  return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What a demultiplexer handed on of the tracks it was asked for.
struct Recorder : DemuxObserver {
  struct Pes {
    std::size_t at;  // track bytes before it
    std::optional<std::int64_t> pts;
    std::int64_t firstUnit;
    bool discontinuity;
  };
  struct Track : TrackSink {
    void pesStart(std::optional<std::int64_t> pts, std::int64_t firstUnit, bool discontinuity,
                  std::int64_t) override {
      pes.push_back({bytes.size(), pts, firstUnit, discontinuity});
    }
    void payload(const std::uint8_t* b, std::size_t n, std::int64_t) override {
      bytes.insert(bytes.end(), b, b + n);
    }
    void lost(std::int64_t) override { losses.push_back(bytes.size()); }
    void counterRepeated(std::int64_t) override { ++repeats; }
    Bytes bytes;
    std::vector<Pes> pes;
    std::vector<std::size_t> losses;
    int repeats = 0;
  };
  TrackSink* trackFound(const std::vector<TrackInfo>&, std::size_t index) override {
    while (sinks.size() <= index) sinks.emplace_back();
    return &sinks[index];
  }
  std::deque<Track> sinks;
};

struct Demuxed {
  std::vector<TrackInfo> tracks;
  Recorder recorder;
};

void demuxBytes(const Bytes& source, Demuxed& out) {
  test::TempDir dir;
  test::writeFile(dir.file("source"), source);
  ByteFile file = ByteFile::openForReading(dir.file("source"));
  SourceReader reader(file, file.size());
  const SourceProbe probe = probeSource(source.data(), source.size());
  ASSERT_NE(probe.kind, SourceKind::Raw);
  if (probe.kind == SourceKind::TransportStream) {
    demuxTransportStream(reader, probe.packetSize, out.tracks, out.recorder);
  } else {
    demuxProgramStream(reader, out.tracks, out.recorder);
  }
}

// ---------------------------------------------------------------------------------------

TEST(SourceProbeTest, TellsContainersFromRawStreamsByTheirBytes) {
  const std::vector<Bytes> track = frames(30);
  const Bytes ps = test::joinPieces(test::programStreamSectors({{0x80, track}}));
  test::TsTrack ts;
  ts.frames = track;
  const Bytes ts188 = test::joinPieces(test::transportStreamPackets({ts}));
  const Bytes ts192 = test::joinPieces(test::transportStreamPackets({ts}, {192, true}));
  const Bytes ts204 = test::joinPieces(test::transportStreamPackets({ts}, {204, true}));
  const Bytes tsNoTables = test::joinPieces(test::transportStreamPackets({ts}, {188, false}));

  Bytes rawWithTsInside = concat(track);
  rawWithTsInside.insert(rawWithTsInside.end(), ts188.begin(), ts188.end());
  Bytes tsAfterSync = {0x0B, 0x77};
  tsAfterSync.insert(tsAfterSync.end(), ts188.begin(), ts188.end());
  Bytes damagedRaw(300, 0x00);  // a raw stream whose start was zeroed
  const Bytes raw = concat(track);
  damagedRaw.insert(damagedRaw.end(), raw.begin(), raw.end());
  // Sync bytes at five packet boundaries, but nothing in the packets parses.
  Bytes fiveSyncs(188 * 6, 0x11);
  for (std::size_t i = 0; i < fiveSyncs.size(); i += 188) fiveSyncs[i] = 0x47;
  Bytes badMarker = ps;
  badMarker[4] = 0x40;  // the pack header's marker bit after the clock's top bits gone
  Bytes packThenJunk(ps.begin(), ps.begin() + 14);
  packThenJunk.resize(400, 0x33);
  const Bytes fourPackets(ts188.begin(), ts188.begin() + 4 * 188);
  // The first sector lost: the source begins with a sector's PES packet (an MPEG-1 muxer's
  // sector may have no pack header of its own), or with one whose length leads nowhere.
  const Bytes psFromPes(ps.begin() + 2048 + 14, ps.end());
  Bytes pesThenJunk = psFromPes;
  pesThenJunk[4] ^= 0x01;
  // 192-byte packets whose first timestamp happens to begin with the sync word.
  Bytes syncInPrefix = ts192;
  syncInPrefix[0] = 0x0B;
  syncInPrefix[1] = 0x77;

  struct Case {
    const char* name;
    const Bytes& bytes;
    SourceKind kind;
    int packetSize;
  };
  const Case cases[] = {
      {"program stream", ps, SourceKind::ProgramStream, 0},
      {"transport stream", ts188, SourceKind::TransportStream, 188},
      {"192-byte packets", ts192, SourceKind::TransportStream, 192},
      {"204-byte packets", ts204, SourceKind::TransportStream, 204},
      {"transport stream without tables", tsNoTables, SourceKind::TransportStream, 188},
      {"raw stream", raw, SourceKind::Raw, 0},
      {"raw stream with a container inside", rawWithTsInside, SourceKind::Raw, 0},
      {"sync word before a transport stream", tsAfterSync, SourceKind::Raw, 0},
      {"raw stream with a zeroed start", damagedRaw, SourceKind::Raw, 0},
      {"five sync bytes and nothing that parses", fiveSyncs, SourceKind::Raw, 0},
      {"pack header with a wrong marker bit", badMarker, SourceKind::Raw, 0},
      {"pack header followed by junk", packThenJunk, SourceKind::Raw, 0},
      {"four packets only", fourPackets, SourceKind::Raw, 0},
      {"program stream from a PES packet", psFromPes, SourceKind::ProgramStream, 0},
      {"a PES packet whose length leads nowhere", pesThenJunk, SourceKind::Raw, 0},
      {"a sync word in the first packet's timestamp", syncInPrefix, SourceKind::Raw, 0},
  };
  for (const Case& c : cases) {
    const SourceProbe probe = probeSource(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(probe.kind, c.kind) << c.name;
    EXPECT_EQ(probe.packetSize, c.packetSize) << c.name;
  }
}

TEST(TimestampTest, ReadsWrapsAndPrintsTheNinetyKilohertzClock) {
  for (std::int64_t pts : {std::int64_t{0}, std::int64_t{126000}, (std::int64_t{1} << 33) - 1,
                           std::int64_t{0x1'2345'6789}}) {
    test::TsTrack t;
    t.frames = frames(1);
    t.firstPts = pts;
    // The builder codes the timestamp; the demultiplexer must read back the same value.
    Demuxed d;
    demuxBytes(test::joinPieces(test::transportStreamPackets({t})), d);
    ASSERT_EQ(d.recorder.sinks.size(), 1u);
    ASSERT_EQ(d.recorder.sinks[0].pes.size(), 1u);
    EXPECT_EQ(d.recorder.sinks[0].pes[0].pts, pts);
  }
  EXPECT_EQ(ptsDistance(kPtsWrap - 100, 200), 300);
  EXPECT_EQ(ptsDistance(200, kPtsWrap - 100), -300);
  EXPECT_EQ(ptsClockText(90000 * 3725 + 45 * 1001), "01:02:05.501");
  EXPECT_EQ(ptsClockText(44), "00:00:00.000");
  EXPECT_EQ(ptsClockText(45), "00:00:00.001");
}

TEST(ProgramStreamDemuxTest, HandsOnEveryTrackByteAndTheFramesItsTimestampsDate) {
  for (const bool mpeg1 : {false, true}) {
    SCOPED_TRACE(mpeg1 ? "MPEG-1 packs" : "MPEG-2 packs");
    const std::vector<Bytes> first = frames(12, 30);           // 1,792-byte frames
    const std::vector<Bytes> second = frames(9, 16, 0, 5000);  // 512-byte frames
    const std::vector<Piece> sectors = test::programStreamSectors(
        {{0x80, first, 48000, 45000}, {0x82, second, 48000, 90000}}, {2013, 3, mpeg1});
    Demuxed d;
    demuxBytes(test::joinPieces(sectors), d);
    ASSERT_EQ(d.tracks.size(), 2u);
    EXPECT_EQ(d.tracks[0].number, 1);
    EXPECT_EQ(d.tracks[0].streamId, 0xBD);
    EXPECT_EQ(d.tracks[0].substream, 0x80);
    EXPECT_EQ(d.tracks[0].codec, AudioCodec::Ac3);
    EXPECT_EQ(d.tracks[0].firstPts, 45000);
    EXPECT_EQ(d.tracks[1].substream, 0x82);
    EXPECT_EQ(d.tracks[1].firstPts, 90000);

    for (std::size_t t = 0; t < 2; ++t) {
      const std::vector<Bytes>& f = t == 0 ? first : second;
      const Recorder::Track& got = d.recorder.sinks[t];
      EXPECT_EQ(got.bytes, concat(f)) << "track " << t;
      EXPECT_TRUE(got.losses.empty());
      // Each timestamp dates the frame the pointer shows, and that frame's own time.
      std::vector<std::size_t> starts;
      std::size_t at = 0;
      for (const Bytes& frame : f) {
        starts.push_back(at);
        at += frame.size();
      }
      for (const Recorder::Pes& pes : got.pes) {
        if (!pes.pts) {
          EXPECT_EQ(pes.firstUnit, -1);
          continue;
        }
        const std::size_t unit = pes.at + static_cast<std::size_t>(pes.firstUnit);
        const auto it = std::find(starts.begin(), starts.end(), unit);
        ASSERT_NE(it, starts.end()) << "a pointer between frames";
        EXPECT_EQ(*pes.pts, test::framePts(48000, t == 0 ? 45000 : 90000, it - starts.begin()));
      }
    }
  }
}

// A PES packet's length field that is damaged costs nothing: the packet ends where its
// sector does (the next pack header, away from a DVD's sector grid), at the start code of
// the packet after it when that comes first, so no later pack is read as its payload and a
// length too short leaves the sector's bytes to it.
TEST(ProgramStreamDemuxTest, APesLengthThatDoesNotFitItsPackIsBoundByThePack) {
  const std::vector<Bytes> track = frames(40);
  struct Case {
    const char* name;
    int length;  // the field's new value; 0: the true one plus change
    int change;
    test::PsOptions options;
    bool offGrid;  // the first sector 100 bytes short, so that no pack lies on a sector's grid
    bool zeroNext = false;  // the sector after the damaged one zeroed: no pack header ends it
  };
  const Case cases[] = {
      {"0xFFFF", 0xFFFF, 0, {}, false},
      {"0xC000 beside video", 0xC000, 0, {2015, 1}, false},
      {"one byte too long", 0, 1, {}, false},
      {"a hundred bytes too short", 0, -100, {}, false},
      {"20 bytes too long, into the padding packet after it", 0, 20, {1700}, false},
      {"MPEG-1 packs, 0xFFFF", 0xFFFF, 0, {2015, 2, true}, false},
      {"away from the sector grid, 0xFFFF", 0xFFFF, 0, {}, true},
      {"away from the sector grid, beside video", 0xFFFF, 0, {2015, 1}, true},
      {"0xFFFF before a zeroed sector", 0xFFFF, 0, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Piece> sectors = test::programStreamSectors({{0x80, track}}, c.options);
    if (c.offGrid) {
      // Sector 0's padding packet, 100 bytes shorter.
      Bytes& first = sectors[0].bytes;
      first.resize(first.size() - 100);
      for (std::size_t i = 0; i + 6 <= first.size(); ++i) {
        if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 1 && first[i + 3] == 0xBE) {
          const std::size_t length = first.size() - i - 6;
          first[i + 4] = static_cast<std::uint8_t>(length >> 8);
          first[i + 5] = static_cast<std::uint8_t>(length);
        }
      }
    }
    // The fifth audio sector's packet: its length field follows the pack header.
    std::size_t k = 0;
    for (std::size_t seen = 0; k < sectors.size(); ++k)
      if (sectors[k].track == 0 && seen++ == 4) break;
    Bytes& s = sectors[k].bytes;
    const std::size_t at = (c.options.mpeg1 ? 12 : 14) + 4;
    const int length = c.length != 0 ? c.length : ((s[at] << 8) | s[at + 1]) + c.change;
    s[at] = static_cast<std::uint8_t>(length >> 8);
    s[at + 1] = static_cast<std::uint8_t>(length);
    Bytes expected = concat(track);
    std::vector<std::size_t> losses;
    if (c.zeroNext) {
      const Piece& next = sectors[k + 1];
      std::fill(sectors[k + 1].bytes.begin(), sectors[k + 1].bytes.end(), 0);
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(next.from),
                     expected.begin() + static_cast<std::ptrdiff_t>(next.to));
      losses.push_back(next.from);
    }
    Demuxed d;
    demuxBytes(test::joinPieces(sectors), d);
    ASSERT_EQ(d.tracks.size(), 1u);
    const Recorder::Track& got = d.recorder.sinks.at(0);
    EXPECT_EQ(got.bytes, expected);
    EXPECT_EQ(got.losses, losses);
  }
}

TEST(ProgramStreamDemuxTest, AScrambledTrackIsListedAsScrambledAndItsAudioNotHandedOn) {
  test::PsTrack track{0x80, frames(10)};
  track.scrambled = true;
  Demuxed d;
  demuxBytes(test::joinPieces(test::programStreamSectors({track})), d);
  ASSERT_EQ(d.tracks.size(), 1u);
  EXPECT_TRUE(d.tracks[0].scrambled);
  EXPECT_TRUE(d.recorder.sinks.at(0).bytes.empty());
  EXPECT_EQ(trackListLine(d.tracks[0]),
            "1: stream 0xBD/0x80, AC-3, scrambled, starts at 00:00:00.500");
}

TEST(ProgramStreamDemuxTest, SkipsZeroedSectorsToTheNextPackAndReportsTheLoss) {
  const std::vector<Bytes> track = frames(20);
  std::vector<Piece> sectors = test::programStreamSectors({{0x80, track}});
  for (std::size_t k : {4u, 5u, 9u}) std::fill(sectors[k].bytes.begin(), sectors[k].bytes.end(), 0);
  Demuxed d;
  demuxBytes(test::joinPieces(sectors), d);
  const Recorder::Track& got = d.recorder.sinks.at(0);
  Bytes expected;
  std::vector<std::size_t> losses;
  const Bytes all = concat(track);
  for (std::size_t k = 1; k < sectors.size(); ++k) {
    if (k == 4 || k == 5 || k == 9) {
      if (losses.empty() || losses.back() != expected.size()) losses.push_back(expected.size());
      continue;
    }
    expected.insert(expected.end(), all.begin() + static_cast<std::ptrdiff_t>(sectors[k].from),
                    all.begin() + static_cast<std::ptrdiff_t>(sectors[k].to));
  }
  EXPECT_EQ(got.bytes, expected);
  std::vector<std::size_t> seen = got.losses;
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen, losses);
}

TEST(TransportStreamDemuxTest, FindsTracksByTableAndHandsOnPayloadWithLossesSeenByCounter) {
  test::TsTrack ac3;
  ac3.frames = frames(10, 30);
  ac3.framesPerPes = 2;
  test::TsTrack dvb;  // DVB: private data with the AC-3 descriptor
  dvb.pid = 0x1100;
  dvb.program = 2;
  dvb.streamType = 0x06;
  dvb.descriptor = 0x6A;
  dvb.frames = frames(6, 16, 0, 77);
  test::TsTrack privateData;  // private data without a descriptor: not audio we know
  privateData.pid = 0x200;
  privateData.streamType = 0x06;
  privateData.frames = frames(2, 16, 0, 99);
  test::TsTrack mpeg;
  mpeg.pid = 0x300;
  mpeg.streamType = 0x03;
  mpeg.frames = frames(2, 16, 0, 55);

  for (int packetSize : {188, 192, 204}) {
    std::vector<Piece> packets =
        test::transportStreamPackets({ac3, dvb, privateData, mpeg}, {packetSize, true});
    // Lose the packet that opens the AC-3 track's second PES packet and one in the middle
    // of its fourth.
    std::vector<std::size_t> lose;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const Piece& p = packets[i];
      if (p.track == 0 &&
          ((p.pes == 1 && p.unitStart) || (p.pes == 3 && !p.unitStart && lose.size() == 1)))
        lose.push_back(i);
    }
    ASSERT_EQ(lose.size(), 2u);
    Bytes expected;
    std::vector<std::size_t> losses;
    const Bytes all = concat(ac3.frames);
    std::vector<Piece> kept;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const Piece& p = packets[i];
      if (std::find(lose.begin(), lose.end(), i) != lose.end()) {
        losses.push_back(expected.size());
        continue;
      }
      kept.push_back(p);
      if (p.track == 0)
        expected.insert(expected.end(), all.begin() + static_cast<std::ptrdiff_t>(p.from),
                        all.begin() + static_cast<std::ptrdiff_t>(p.to));
    }
    Demuxed d;
    demuxBytes(test::joinPieces(kept), d);
    ASSERT_EQ(d.tracks.size(), 3u) << packetSize;
    EXPECT_EQ(d.tracks[0].pid, 0x100);
    EXPECT_EQ(d.tracks[0].program, 1);
    EXPECT_EQ(d.tracks[0].codec, AudioCodec::Ac3);
    EXPECT_EQ(d.tracks[1].pid, 0x300);
    EXPECT_EQ(d.tracks[1].codec, AudioCodec::MpegAudio);
    EXPECT_EQ(d.tracks[2].pid, 0x1100);
    EXPECT_EQ(d.tracks[2].program, 2);
    EXPECT_EQ(d.tracks[2].codec, AudioCodec::Ac3);
    const Recorder::Track& got = d.recorder.sinks[0];
    EXPECT_EQ(got.bytes, expected) << packetSize;
    EXPECT_EQ(got.losses, losses) << packetSize;
    // Five PES packets, the second one's start lost with its header.
    ASSERT_EQ(got.pes.size(), 4u);
    EXPECT_EQ(got.pes[1].pts, test::framePts(48000, ac3.firstPts, 4));
    EXPECT_EQ(d.recorder.sinks[2].bytes, concat(dvb.frames));
  }
}

// A duplicate packet is the same packet twice, byte for byte: read once. A counter that stands
// still under other data is a muxer's fault, or 15 packets lost: every packet is read, and the
// place is marked as a possible loss, once for a counter that stays stuck.
TEST(TransportStreamDemuxTest, ReadsADuplicateOnceAndEveryPacketUnderAStillCounter) {
  test::TsTrack ac3;
  ac3.frames = frames(12, 30);
  const std::vector<Piece> packets = test::transportStreamPackets({ac3});
  std::vector<std::size_t> track;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (packets[i].track == 0) track.push_back(i);
  const Bytes all = concat(ac3.frames);
  const auto setCc = [](Piece& p, int cc) {
    p.bytes[3] = static_cast<std::uint8_t>((p.bytes[3] & 0xF0) | (cc & 0x0F));
  };
  struct Case {
    const char* name;
    std::vector<Piece> packets;
    Bytes bytes;                      // what the track hands on
    std::vector<std::size_t> losses;  // where
    int repeats;
  };
  std::vector<Case> cases;
  {
    std::vector<Piece> dup = packets;
    dup.insert(dup.begin() + static_cast<std::ptrdiff_t>(track[20]) + 1, packets[track[20]]);
    cases.push_back({"a duplicate packet", dup, all, {}, 0});
  }
  {
    std::vector<Piece> dup = packets;
    dup.insert(dup.begin() + static_cast<std::ptrdiff_t>(track[30]) + 1, packets[track[30]]);
    cases.push_back({"a duplicate of a PES packet's first packet", dup, all, {}, 0});
  }
  {
    std::vector<Piece> stuck = packets;
    for (std::size_t i : track) setCc(stuck[i], 5);
    cases.push_back({"a counter stuck throughout",
                     stuck,
                     all,
                     {packets[track[1]].from},
                     static_cast<int>(track.size()) - 1});
  }
  {
    // Packet 40 repeats packet 39's counter, and 41 goes on from 40's own: two marks.
    std::vector<Piece> once = packets;
    setCc(once[track[40]], (once[track[39]].bytes[3] & 0x0F));
    cases.push_back({"a counter that fails to advance once",
                     once,
                     all,
                     {packets[track[40]].from, packets[track[41]].from},
                     1});
  }
  {
    std::vector<Piece> fifteen = packets;
    fifteen.erase(fifteen.begin() + static_cast<std::ptrdiff_t>(track[50]),
                  fifteen.begin() + static_cast<std::ptrdiff_t>(track[65]));
    Bytes left(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(packets[track[50]].from));
    left.insert(left.end(), all.begin() + static_cast<std::ptrdiff_t>(packets[track[65]].from),
                all.end());
    cases.push_back({"15 packets lost: the counter comes round to one short",
                     fifteen,
                     left,
                     {packets[track[50]].from},
                     1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Demuxed d;
    demuxBytes(test::joinPieces(c.packets), d);
    const Recorder::Track& got = d.recorder.sinks.at(0);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.losses, c.losses);
    EXPECT_EQ(got.repeats, c.repeats);
  }
}

TEST(TransportStreamDemuxTest, WithoutTablesTakesPidsThatCarryAudioPesPackets) {
  test::TsTrack ac3;
  ac3.frames = frames(8, 30);
  const std::vector<Piece> packets = test::transportStreamPackets({ac3}, {188, false});
  Demuxed d;
  demuxBytes(test::joinPieces(packets), d);
  ASSERT_EQ(d.tracks.size(), 1u);
  EXPECT_EQ(d.tracks[0].pid, 0x100);
  EXPECT_EQ(d.tracks[0].program, 0);
  EXPECT_EQ(d.recorder.sinks[0].bytes, concat(ac3.frames));
}

TEST(TransportStreamDemuxTest, FlagsScramblingDiscontinuitiesAndACutLastPacket) {
  test::TsTrack ac3;
  ac3.frames = frames(6, 30);
  ac3.discontinuities = {3};
  std::vector<Piece> packets = test::transportStreamPackets({ac3});
  Bytes source = test::joinPieces(packets);
  source.resize(source.size() - 100);  // the last packet cut short
  Demuxed d;
  demuxBytes(source, d);
  const Recorder::Track& got = d.recorder.sinks.at(0);
  ASSERT_EQ(got.pes.size(), 6u);
  for (std::size_t i = 0; i < got.pes.size(); ++i) EXPECT_EQ(got.pes[i].discontinuity, i == 3);
  const Bytes all = concat(ac3.frames);
  EXPECT_EQ(got.bytes, Bytes(all.begin(), all.end() - 100));
  EXPECT_FALSE(d.tracks[0].scrambled);

  ac3.scrambled = true;
  Demuxed s;
  demuxBytes(test::joinPieces(test::transportStreamPackets({ac3})), s);
  ASSERT_EQ(s.tracks.size(), 1u);
  EXPECT_TRUE(s.tracks[0].scrambled);
  EXPECT_TRUE(s.recorder.sinks[0].bytes.empty());
}

// A DVB channel's map gives each stream a language, a component tag and more: with a dozen
// streams it runs over two packets or three. The tracks and their codecs come from the whole
// map; a map whose CRC fails, or that is sent ahead of its time, is not believed, and the
// tracks are found by their PES packets as without any table.
TEST(TransportStreamDemuxTest, ReadsAProgramMapAcrossPacketsOnlyWhenItsCrcHoldsAndItIsInForce) {
  // ISO 639 language, stream identifier, and a text descriptor long enough to fill packets.
  auto longDescriptors = [](int text) {
    Bytes d = {0x0A, 0x04, 'e', 'n', 'g', 0x00, 0x52, 0x01, 0x10, 0x50, 0x00};
    d.back() = static_cast<std::uint8_t>(text);
    d.resize(d.size() + static_cast<std::size_t>(text), 'x');
    return d;
  };
  auto track = [&](int pid, int type, int descriptor, int text, int frameCount) {
    test::TsTrack t;
    t.pid = pid;
    t.streamType = type;
    t.descriptor = descriptor;
    t.descriptors = longDescriptors(text);
    t.frames = frames(frameCount, 16, 0, static_cast<std::uint32_t>(pid));
    return t;
  };
  Bytes registration = {0x05, 0x04, 'E', 'A', 'C', '3'};
  // Audio of every kind the table tells, beside video and a teletext stream.
  std::vector<test::TsTrack> tracks = {
      track(0x100, 0x81, 0, 20, 3),    track(0x101, 0x06, 0x6A, 20, 3),
      track(0x102, 0x06, 0x7A, 20, 0), track(0x103, 0x87, 0, 20, 0),
      track(0x104, 0x03, 0, 20, 0),    track(0x105, 0x06, 0, 20, 0),
      track(0x1E0, 0x02, 0, 20, 0),
  };
  tracks[5].descriptors.insert(tracks[5].descriptors.end(), registration.begin(),
                               registration.end());
  std::vector<test::TsTrack> many = tracks;
  for (int pid = 0x110; pid < 0x114; ++pid) many.push_back(track(pid, 0x06, 0x56, 40, 0));

  using Found = std::tuple<int, int, AudioCodec>;  // PID, program, codec
  const std::vector<Found> fromMap = {
      {0x100, 1, AudioCodec::Ac3},  {0x101, 1, AudioCodec::Ac3},       {0x102, 1, AudioCodec::EAc3},
      {0x103, 1, AudioCodec::EAc3}, {0x104, 1, AudioCodec::MpegAudio}, {0x105, 1, AudioCodec::EAc3},
  };
  // Without a map to believe, the two PIDs that carry PES packets of private stream 1.
  const std::vector<Found> guessed = {{0x100, 0, AudioCodec::Unknown},
                                      {0x101, 0, AudioCodec::Unknown}};

  test::TsOptions broken;
  broken.mapCrcBroken = true;
  test::TsOptions ahead;
  ahead.mapCurrent = false;
  // A single stream's map fits one packet: sent ahead of its time, even that is not believed.
  const std::vector<test::TsTrack> one = {tracks[0], tracks[1]};

  struct Case {
    const char* name;
    std::vector<test::TsTrack> tracks;
    test::TsOptions options;
    int mapPackets;
    std::vector<Found> found;
  };
  const Case cases[] = {
      {"a map across two packets", tracks, {}, 2, fromMap},
      {"a map across three packets", many, {}, 3, fromMap},
      {"a map across two packets whose CRC fails", tracks, broken, 2, guessed},
      {"a map in one packet sent ahead of its time", one, ahead, 1, guessed},
  };
  for (const Case& c : cases) {
    const std::vector<Piece> packets = test::transportStreamPackets(c.tracks, c.options);
    const Bytes source = test::joinPieces(packets);
    int mapPackets = 0;
    for (const Piece& p : packets)
      if (((p.bytes[1] & 0x1F) << 8 | p.bytes[2]) == c.options.mapPidBase + 1) ++mapPackets;
    ASSERT_EQ(mapPackets, c.mapPackets) << c.name;
    Demuxed d;
    demuxBytes(source, d);
    std::vector<Found> found;
    for (const TrackInfo& t : d.tracks) found.emplace_back(t.pid, t.program, t.codec);
    EXPECT_EQ(found, c.found) << c.name;
    // The first track's bytes reach its sink whichever way it was found.
    ASSERT_FALSE(d.recorder.sinks.empty()) << c.name;
    EXPECT_EQ(d.recorder.sinks[0].bytes, concat(c.tracks[0].frames)) << c.name;
  }
}

// A new version of a long map mid-stream (a programme with another audio line-up) adds the
// tracks it names; the tracks of the first stay.
TEST(TransportStreamDemuxTest, ANewVersionOfAMapAcrossPacketsAddsTheTracksItNames) {
  Bytes text(60, 'x');
  Bytes longText = {0x50, 60};
  longText.insert(longText.end(), text.begin(), text.end());
  test::TsTrack ac3;
  ac3.frames = frames(4, 16, 0, 5);
  ac3.descriptors = longText;
  test::TsTrack teletext;
  teletext.pid = 0x130;
  teletext.streamType = 0x06;
  teletext.descriptor = 0x56;
  teletext.descriptors = longText;
  test::TsTrack subtitles = teletext;
  subtitles.pid = 0x132;
  test::TsTrack eac3 = teletext;
  eac3.pid = 0x131;
  eac3.descriptor = 0x7A;
  eac3.frames = frames(2, 16, 0, 9);
  test::TsOptions second;
  second.mapVersion = 1;
  Bytes source = test::joinPieces(test::transportStreamPackets({ac3, teletext, subtitles}));
  const Bytes after = test::joinPieces(test::transportStreamPackets({ac3, teletext, eac3}, second));
  source.insert(source.end(), after.begin(), after.end());
  Demuxed d;
  demuxBytes(source, d);
  ASSERT_EQ(d.tracks.size(), 2u);
  EXPECT_EQ(d.tracks[0].pid, 0x100);
  EXPECT_EQ(d.tracks[0].program, 1);
  EXPECT_EQ(d.tracks[0].codec, AudioCodec::Ac3);
  EXPECT_EQ(d.tracks[1].pid, 0x131);
  EXPECT_EQ(d.tracks[1].program, 1);
  EXPECT_EQ(d.tracks[1].codec, AudioCodec::EAc3);
  EXPECT_EQ(d.recorder.sinks[1].bytes, concat(eac3.frames));
}

TEST(TrackSurveyTest, ListsEachTrackWithTheFormatOfItsFirstGoodFrame) {
  test::TempDir dir;
  test::TsTrack stereo;
  stereo.frames.clear();
  for (int i = 0; i < 5; ++i)
    stereo.frames.push_back(
        test::makeFrame(test::fields(0, 20, 2, 0), 10u + static_cast<std::uint32_t>(i)));
  stereo.firstPts = 90000 * 3 + 25200;
  test::TsTrack surround;
  surround.pid = 0x101;
  surround.streamType = 0x06;
  surround.descriptor = 0x6A;
  surround.frames = frames(5, 30);
  test::writeFile(dir.file("s.ts"),
                  test::joinPieces(test::transportStreamPackets({stereo, surround})));
  const TrackSurvey survey = surveyTracks(dir.file("s.ts"), probeSourceFile(dir.file("s.ts")));
  ASSERT_EQ(survey.tracks.size(), 2u);
  EXPECT_EQ(trackListLine(survey.tracks[0]),
            "1: PID 0x0100, program 1, AC-3, 48000 Hz, 2/0, 192 kbps, starts at 00:00:03.280");
  EXPECT_EQ(trackListLine(survey.tracks[1]),
            "2: PID 0x0101, program 1, AC-3, 48000 Hz, 3/2+LFE, 448 kbps, starts at 00:00:01.400");
}

TEST(TrackChoiceTest, TakesTheFirstAc3TrackOrTheOneAskedForAndSaysWhyNot) {
  TrackSurvey survey;
  TrackInfo mpeg;
  mpeg.number = 1;
  mpeg.codec = AudioCodec::MpegAudio;
  TrackInfo ac3;
  ac3.number = 2;
  ac3.codec = AudioCodec::Ac3;
  TrackInfo scrambled = ac3;
  scrambled.number = 3;
  scrambled.scrambled = true;
  scrambled.container = SourceKind::TransportStream;
  scrambled.pid = 0x44;
  survey.tracks = {mpeg, ac3, scrambled};
  std::string problem;
  EXPECT_EQ(chooseTrack(survey, 0, &problem), &survey.tracks[1]);
  EXPECT_EQ(chooseTrack(survey, 2, &problem), &survey.tracks[1]);
  struct Case {
    int number;
    const char* problem;
  };
  for (const Case& c : {Case{1, "Track 1 is MPEG audio, not AC-3 or E-AC-3"},
                        Case{3, "Track 3 (PID 0x0044) is scrambled"},
                        Case{4, "No track 4 (the source has 3 audio tracks)"}}) {
    problem.clear();
    EXPECT_EQ(chooseTrack(survey, c.number, &problem), nullptr) << c.number;
    EXPECT_EQ(problem, c.problem);
  }
  // E-AC-3 is repaired too, but an AC-3 track anywhere comes first; asked for, it is taken.
  TrackInfo eac3 = ac3;
  eac3.codec = AudioCodec::EAc3;
  survey.tracks = {mpeg, eac3, ac3};
  EXPECT_EQ(chooseTrack(survey, 0, &problem), &survey.tracks[2]);
  EXPECT_EQ(chooseTrack(survey, 2, &problem), &survey.tracks[1]);
  survey.tracks = {mpeg, eac3};
  EXPECT_EQ(chooseTrack(survey, 0, &problem), &survey.tracks[1]);
  survey.tracks = {mpeg};
  EXPECT_EQ(chooseTrack(survey, 0, &problem), nullptr);
  EXPECT_EQ(problem, "No AC-3 or E-AC-3 track found");
  survey.tracks.clear();
  EXPECT_EQ(chooseTrack(survey, 0, &problem), nullptr);
  EXPECT_EQ(problem, "No audio track found");
}

}  // namespace
}  // namespace tolvane::engine
