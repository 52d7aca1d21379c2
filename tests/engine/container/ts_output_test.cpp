// The repaired recording as a transport stream: streams built in the test with packets lost,
// damaged or changed at known places, repaired to a .ts target. Every packet that is not the
// track's must come out as it went in and in the same order; the track's packets must carry
// every frame at its index (silence where one was lost), each PES packet dated exactly as the
// muxer dated that index, with counters that run on, lengths that are right, the program
// clock where it was and arrival times that never go back.
#include "engine/container/ts_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/container/container_format.h"
#include "engine/format/ac3_frame.h"
#include "engine/format/ac3_header.h"
#include "engine/io/io_error.h"
#include "engine/precise/precise_replacement.h"
#include "engine/repair/repair_run.h"
#include "engine/run/output_names.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/container_builder.h"
#include "tests/support/failing_file_system.h"
#include "tests/support/recording_sinks.h"
#include "tests/support/stream_builder.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::Piece;
using Frames = std::vector<Bytes>;

struct Format {
  int fscod, frmsizecod, acmod, lfeon, rate, kbps;
};
constexpr Format k448 = {0, 30, 7, 1, 48000, 448};
constexpr Format k192 = {0, 20, 2, 0, 48000, 192};
constexpr Format k44 = {1, 20, 2, 0, 44100, 192};

constexpr int kVideoPid = 0x1011;
constexpr int kMovedPid = 0x300;

// Frames of one format, 44.1 kHz ones padded as an encoder pads them; no stray sync word.
Frames trackFrames(const Format& f, int count) {
  Frames out;
  const double mean = f.kbps * 1000.0 / 8 * 1536 / f.rate;
  double total = 0;
  for (int i = 0; i < count; ++i) {
    test::HeaderFields h = test::fields(f.fscod, f.frmsizecod, f.acmod, f.lfeon);
    const double unpadded = kFrameSizeTable[static_cast<std::size_t>(f.frmsizecod)][1];
    if (f.fscod == 1 && total + unpadded + 1 <= mean * (i + 1)) h.frmsizecod |= 1;
    for (std::uint32_t s = 3 + 7919u * static_cast<std::uint32_t>(i);; s += 131) {
      Bytes frame = test::makeFrame(h, s);
      bool stray = false;
      for (std::size_t j = 1; j + 1 < frame.size() && !stray; ++j)
        stray = frame[j] == kSyncByte0 && frame[j + 1] == kSyncByte1;
      if (stray) continue;
      total += static_cast<double>(frame.size());
      out.push_back(frame);
      break;
    }
  }
  return out;
}

const Bytes& track448() {
  static const Bytes frame = trackFrames(k448, 1).front();
  return frame;
}

Bytes silenceOf(const Format& f) {
  return test::makeFrame(test::fields(f.fscod, f.frmsizecod, f.acmod, f.lfeon),
                         0x5113u + static_cast<std::uint32_t>(f.rate + f.kbps));
}

// A packet of video after every track packet, as a recording interleaves them; each one's
// payload says which it is, so that any loss, copy or reordering of them shows.
std::vector<Piece> withVideo(const std::vector<Piece>& packets, int packetSize, bool scrambled) {
  std::vector<Piece> out;
  int n = 0;
  for (const Piece& p : packets) {
    out.push_back(p);
    if (p.track != 0) continue;
    Piece video;
    if (packetSize == 192) {
      // Just after the packet before it.
      const Bytes& prev = p.bytes;
      const std::uint32_t stamp =
          ((std::uint32_t{prev[0]} << 24) | (prev[1] << 16) | (prev[2] << 8) | prev[3]) + 500;
      video.bytes = {static_cast<std::uint8_t>(stamp >> 24), static_cast<std::uint8_t>(stamp >> 16),
                     static_cast<std::uint8_t>(stamp >> 8), static_cast<std::uint8_t>(stamp)};
    }
    const Bytes head = {0x47, static_cast<std::uint8_t>(kVideoPid >> 8),
                        static_cast<std::uint8_t>(kVideoPid & 0xFF),
                        static_cast<std::uint8_t>((scrambled ? 0x80 : 0x00) | 0x10 | (n & 0x0F))};
    video.bytes.insert(video.bytes.end(), head.begin(), head.end());
    for (int i = 0; i < 184; ++i) video.bytes.push_back(static_cast<std::uint8_t>(n * 7 + i));
    // Parity bytes of their own, so that a copy that loses or rewrites them shows.
    if (packetSize == 204)
      for (int i = 0; i < 16; ++i) video.bytes.push_back(static_cast<std::uint8_t>(n * 11 + i * 3));
    out.push_back(video);
    ++n;
  }
  return out;
}

// Whether a 204-byte packet's last 16 bytes are the Reed-Solomon parity of its first 188, by
// the syndromes: the packet read as a polynomial over GF(256) (x^8+x^4+x^3+x^2+1), first byte
// highest, must vanish at 2^0 to 2^15.
bool parityChecks(const std::uint8_t* packet) {
  auto times = [](int a, int b) {
    int product = 0;
    for (; b != 0; b >>= 1) {
      if (b & 1) product ^= a;
      a <<= 1;
      if (a & 0x100) a ^= 0x11D;
    }
    return product;
  };
  int root = 1;
  for (int j = 0; j < 16; ++j, root = times(root, 2)) {
    int value = 0;
    for (int i = 0; i < 204; ++i) value = times(value, root) ^ packet[i];
    if (value != 0) return false;
  }
  return true;
}

// What a reader of the target sees.
struct Parsed {
  std::vector<Bytes> others;  // every packet of another PID, whole
  struct Pes {
    std::optional<std::int64_t> pts;
    Bytes payload;
    bool lengthRight = false;
  };
  std::vector<Pes> pes;
  int counterBreaks = 0;
  // The track's program clock values, each with the number of other packets before it.
  std::vector<std::pair<std::size_t, Bytes>> clock;
  std::vector<std::uint32_t> arrivals;
  bool whole = true;  // the target is whole packets
  int badParity = 0;  // 204-byte packets of the track whose parity does not check
};

Parsed parse(const Bytes& ts, int packetSize, const std::set<int>& trackPids) {
  Parsed out;
  const std::size_t prefix = packetSize == 192 ? 4 : 0;
  std::map<int, int> lastCc;
  out.whole = ts.size() % static_cast<std::size_t>(packetSize) == 0;
  auto close = [&] {
    if (out.pes.empty()) return;
    Parsed::Pes& p = out.pes.back();
    const Bytes& b = p.payload;
    if (b.size() < 9) return;
    p.lengthRight = ((b[4] << 8) | b[5]) == static_cast<int>(b.size()) - 6;
    if ((b[7] & 0x80) && b[8] >= 5) p.pts = readPts(b.data() + 9);
    p.payload.erase(p.payload.begin(), p.payload.begin() + 9 + b[8]);
  };
  for (std::size_t at = 0; at + static_cast<std::size_t>(packetSize) <= ts.size();
       at += static_cast<std::size_t>(packetSize)) {
    const std::uint8_t* q = ts.data() + at;
    const std::uint8_t* p = q + prefix;
    if (prefix == 4)
      out.arrivals.push_back(((std::uint32_t{q[0]} << 24) | (q[1] << 16) | (q[2] << 8) | q[3]) &
                             0x3FFFFFFF);
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (!trackPids.count(pid)) {
      out.others.emplace_back(q, q + packetSize);
      continue;
    }
    if (packetSize == 204 && !parityChecks(p)) ++out.badParity;
    int payload = 4;
    if (p[3] & 0x20) {
      if (p[4] >= 7 && (p[5] & 0x10))
        out.clock.push_back({out.others.size(), Bytes(p + 6, p + 12)});
      payload += 1 + p[4];
    }
    if (!(p[3] & 0x10)) continue;
    const int cc = p[3] & 0x0F;
    if (lastCc.count(pid) && cc != ((lastCc[pid] + 1) & 0x0F)) ++out.counterBreaks;
    lastCc[pid] = cc;
    if (p[1] & 0x40) {
      close();
      out.pes.emplace_back();
    }
    if (!out.pes.empty())
      out.pes.back().payload.insert(out.pes.back().payload.end(), p + payload, p + 188);
  }
  close();
  return out;
}

// Frame i of the track (its index among the pieces' tracks) where every byte of it survived,
// silence where not.
Frames expectedFrames(const Frames& frames, const std::vector<Piece>& pieces,
                      const std::set<std::size_t>& lost, const std::set<std::size_t>& changed,
                      const Bytes& silence, int track = 0) {
  std::size_t total = 0;
  for (const Bytes& f : frames) total += f.size();
  std::vector<bool> survived(total, false);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].track != track || lost.count(i) || changed.count(i)) continue;
    std::fill(survived.begin() + static_cast<std::ptrdiff_t>(pieces[i].from),
              survived.begin() + static_cast<std::ptrdiff_t>(pieces[i].to), true);
  }
  Frames out;
  std::size_t at = 0;
  for (const Bytes& f : frames) {
    const bool whole = std::all_of(survived.begin() + static_cast<std::ptrdiff_t>(at),
                                   survived.begin() + static_cast<std::ptrdiff_t>(at + f.size()),
                                   [](bool b) { return b; });
    at += f.size();
    out.push_back(whole ? f : silence);
  }
  return out;
}

// The PES payloads cut into frames by their headers.
// Every PES packet has its length right and a timestamp: the dated frame at or before the
// frame it opens, plus the frames between, rounded to the tick, as the muxer's clock runs.
void expectPesTimes(const std::vector<Parsed::Pes>& pes, const std::vector<std::size_t>& firstIndex,
                    const std::set<std::int64_t>& dated, int rate, std::int64_t firstPts) {
  for (std::size_t k = 0; k < pes.size(); ++k) {
    EXPECT_TRUE(pes[k].lengthRight) << "PES " << k;
    ASSERT_TRUE(pes[k].pts) << "PES " << k;
    const auto index = static_cast<std::int64_t>(firstIndex[k]);
    auto before = dated.upper_bound(index);
    ASSERT_NE(before, dated.begin()) << "PES " << k;
    const std::int64_t d = *--before;
    const std::int64_t ticks = (2 * (index - d) * 1536 * kPtsClock + rate) / (2 * rate);
    EXPECT_EQ(*pes[k].pts, (test::framePts(rate, firstPts, d) + ticks) % kPtsWrap)
        << "PES " << k << ", frame " << index << (d == index ? ", dated" : "");
  }
}

Frames framesOf(const std::vector<Parsed::Pes>& pes, std::vector<std::size_t>* firstIndex) {
  Frames out;
  for (const Parsed::Pes& p : pes) {
    firstIndex->push_back(out.size());
    for (std::size_t at = 0; at < p.payload.size();) {
      const std::optional<Ac3Header> h =
          parseAc3Header(p.payload.data() + at, p.payload.size() - at);
      const std::size_t size =
          h ? std::min<std::size_t>(h->frameBytes, p.payload.size() - at) : p.payload.size() - at;
      out.emplace_back(p.payload.begin() + static_cast<std::ptrdiff_t>(at),
                       p.payload.begin() + static_cast<std::ptrdiff_t>(at + size));
      at += size;
    }
  }
  return out;
}

class TsOutputTest : public ::testing::Test {
 protected:
  void plant(const Format& f) {
    const auto dir = tmp.path() / "silence" / std::to_string(f.rate) /
                     layoutFolder(static_cast<std::uint8_t>(f.acmod), f.lfeon != 0);
    std::filesystem::create_directories(dir);
    test::writeFile(dir / ("sil" + std::to_string(f.kbps) + ".dat"), silenceOf(f));
  }

  // Runs the repair of track (0: the default one) to target; the target's bytes, empty when
  // none was written.
  Bytes repair(const Bytes& source, const std::string& target, test::RecordingSinks& rec,
               RunOutcome* outcome = nullptr, int track = 0) {
    test::writeFile(tmp.file("source.ts"), source);
    std::filesystem::remove(tmp.file(target));
    RunInputs in;
    in.sourcePath = tmp.file("source.ts");
    in.targetPath = tmp.file(target);
    in.startDirectory = tmp.path().string();
    in.precise = true;
    in.track = track;
    if (namesTransportStream(target)) in.output = OutputKind::TransportStream;
    engine::RunSinks sinks = rec.sinks();
    const RunOutcome got = repairRun(in, sinks);
    if (outcome != nullptr) *outcome = got;
    EXPECT_EQ(test::readFile(in.sourcePath), source) << "the source is only read";
    return std::filesystem::exists(in.targetPath) ? test::readFile(in.targetPath) : Bytes{};
  }

  test::TempDir tmp;
};

struct Case {
  const char* name;
  Format format;
  int framesPerPes;
  int packetSize;
  bool pcr;                    // the track's PID carries the program clock
  bool scrambledVideo;         // the other PID is scrambled
  std::vector<int> lostTrack;  // track packets lost, counted among the track's from 0
  std::vector<int> lostAny;    // packets of any PID lost, counted among all
  std::vector<int> changed;    // track packets with a payload byte changed
  bool aimAtPesStart = false;  // lostTrack's first entry moves on to a packet opening a PES
};

const Case kCases[] = {
    {"OnePacketInsideAPes", k448, 1, 188, false, false, {25}, {}, {}},
    {"ThePacketThatHoldsAPesHeader", k448, 1, 188, false, false, {30}, {}, {}, true},
    {"WholePesPacketsLost",
     k448,
     1,
     188,
     false,
     false,
     {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62},
     {},
     {}},
    {"SeveralFramesPerPesIn192BytePackets",
     k192,
     4,
     192,
     false,
     false,
     {6, 7, 8, 9, 10, 11, 12, 13, 14, 40},
     {},
     {}},
    {"At44kHzTheClockRoundsToTheTick",
     k44,
     2,
     188,
     false,
     false,
     {20, 21, 22, 23, 24, 60, 61},
     {},
     {},
     true},
    // One frame a PES packet: a new one one frame after its dated one, 3,134.69 ticks on.
    {"At44kHzOneFramePerPes",
     k44,
     1,
     188,
     false,
     false,
     {20, 21, 22, 23, 24, 25, 26, 27},
     {},
     {},
     true},
    {"TheTrackCarriesTheClock",
     k448,
     1,
     188,
     true,
     false,
     {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41},
     {},
     {},
     true},
    {"TheClockAndTimestampedPacketsTogether", k192, 3, 192, true, false, {10, 11, 12, 13}, {}, {}},
    {"PacketsOfAnyPidLost",
     k448,
     2,
     188,
     false,
     false,
     {},
     {100, 101, 102, 103, 104, 105, 300, 301},
     {}},
    {"ScrambledVideoIsCopiedAsItIs", k192, 4, 188, false, true, {50, 51}, {}, {}},
    {"ACrcErrorInsideAPes", k448, 1, 188, false, false, {}, {}, {33}},
    {"TwoHundredFourBytePacketsWithParity",
     k448,
     2,
     204,
     true,
     false,
     {20, 21, 22, 23, 24, 25, 26, 27, 28},
     {150},
     {},
     true},
};

// The case's name, so that a test's name ends in words rather than in the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TsOutputCases : public TsOutputTest, public ::testing::WithParamInterface<Case> {};

TEST_P(TsOutputCases, RebuildsTheTrackInPlaceAndCopiesEverythingElse) {
  const Case& c = GetParam();
  const Format& f = c.format;
  plant(f);
  test::TsTrack track;
  track.frames = trackFrames(f, 90);
  track.rate = f.rate;
  track.framesPerPes = c.framesPerPes;
  track.pcr = c.pcr;
  const std::vector<Piece> packets = withVideo(
      test::transportStreamPackets({track}, {c.packetSize, true}), c.packetSize, c.scrambledVideo);
  std::vector<std::size_t> trackAt;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (packets[i].track == 0) trackAt.push_back(i);
  std::set<std::size_t> lost;
  std::set<std::size_t> changed;
  std::size_t shift = 0;
  if (c.aimAtPesStart && !c.lostTrack.empty()) {
    std::size_t k = static_cast<std::size_t>(c.lostTrack.front());
    while (!packets[trackAt.at(k)].unitStart) ++k;
    shift = k - static_cast<std::size_t>(c.lostTrack.front());
  }
  for (int k : c.lostTrack) lost.insert(trackAt.at(static_cast<std::size_t>(k) + shift));
  for (int k : c.lostAny) lost.insert(static_cast<std::size_t>(k));
  for (int k : c.changed) changed.insert(trackAt.at(static_cast<std::size_t>(k)));
  Bytes source;
  std::vector<Bytes> sourceOthers;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (lost.count(i)) continue;
    Bytes p = packets[i].bytes;
    if (changed.count(i)) p.back() ^= 0x5A;
    source.insert(source.end(), p.begin(), p.end());
  }
  test::RecordingSinks ts;
  RunOutcome outcome;
  const Bytes target = repair(source, "target.ts", ts, &outcome);
  ASSERT_EQ(outcome.kind, RunOutcome::Kind::Finished) << ts.lines.back();

  // The same decisions, line for line, as the repair of the track alone.
  test::RecordingSinks raw;
  const Bytes alone = repair(source, "target.ac3", raw);
  EXPECT_EQ(ts.lines, raw.lines);

  const Parsed in = parse(source, c.packetSize, {track.pid});
  const Parsed out = parse(target, c.packetSize, {track.pid});
  EXPECT_TRUE(out.whole);
  EXPECT_EQ(out.others, in.others);
  EXPECT_EQ(out.counterBreaks, 0);
  EXPECT_EQ(out.clock, in.clock);
  EXPECT_EQ(out.badParity, 0);
  const Frames expected = expectedFrames(track.frames, packets, lost, changed, silenceOf(f));
  std::vector<std::size_t> firstIndex;
  const Frames got = framesOf(out.pes, &firstIndex);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "frame " << i;
  Bytes joined;
  for (const Bytes& b : got) joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(joined, alone);
  // A frame keeps its timestamp where the first packet of its PES packet came through and the
  // frame survived; every other PES packet is dated from the dated frame before it plus the
  // frames between, rounded to the tick, as the muxer's clock runs.
  std::set<std::int64_t> dated;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].track != 0 || !packets[i].unitStart || lost.count(i) || changed.count(i))
      continue;
    const auto first = static_cast<std::size_t>(packets[i].pes * c.framesPerPes);
    if (expected[first] == track.frames[first]) dated.insert(static_cast<std::int64_t>(first));
  }
  expectPesTimes(out.pes, firstIndex, dated, f.rate, track.firstPts);
  for (std::size_t k = 1; k < out.arrivals.size(); ++k)
    EXPECT_LE(out.arrivals[k - 1], out.arrivals[k]) << "packet " << k;
}

INSTANTIATE_TEST_SUITE_P(Streams, TsOutputCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every audio track of a recording into the one transport stream: two or three PIDs taking
// turns PES by PES beside a video PID, each track of its own format and grouping, packets lost
// on each. Every packet of another PID comes out as it went in; each track's PID carries every
// frame at its index, each PES packet dated as the muxer's clock dates that index, its counters
// running on, and exactly the packets the repair of that track alone writes.
struct TrackOfMany {
  Format format;
  int framesPerPes;
  bool pcr;
  std::vector<int> lost;  // its packets lost, counted among its own from 0
};

struct ManyCase {
  const char* name;
  int packetSize;
  std::vector<TrackOfMany> tracks;
  std::vector<int> lostAny;  // packets of any PID lost, counted among all
};

void PrintTo(const ManyCase& c, std::ostream* os) { *os << c.name; }

const ManyCase kManyCases[] = {
    {"TwoTracks", 188, {{k448, 1, false, {12, 13, 14}}, {k192, 2, false, {30}}}, {}},
    {"ThreeTracksIn192BytePackets",
     192,
     {{k448, 1, false, {20, 21}}, {k192, 3, false, {5, 6, 7, 8}}, {k44, 2, false, {40}}},
     {}},
    {"ThreeTracksOneCarryingTheClockWithParity",
     204,
     {{k448, 2, true, {10, 11, 12, 13}}, {k192, 1, false, {25}}, {k44, 1, false, {33, 34}}},
     {150}},
    {"PacketsOfAnyPidLost", 188, {{k448, 1, false, {}}, {k192, 1, false, {9}}}, {60, 61, 62, 200}},
};

class TsOutputManyTracks : public TsOutputTest, public ::testing::WithParamInterface<ManyCase> {};

TEST_P(TsOutputManyTracks, EachTrackIsRebuiltInPlaceAsItsOwnRunRebuildsIt) {
  const ManyCase& c = GetParam();
  std::vector<test::TsTrack> tracks;
  std::set<int> pids;
  for (std::size_t k = 0; k < c.tracks.size(); ++k) {
    const TrackOfMany& t = c.tracks[k];
    plant(t.format);
    test::TsTrack track;
    track.pid = 0x100 + static_cast<int>(k);
    track.frames = trackFrames(t.format, 70);
    track.rate = t.format.rate;
    track.framesPerPes = t.framesPerPes;
    track.pcr = t.pcr;
    track.firstPts = 126000 + 1000 * static_cast<std::int64_t>(k);
    tracks.push_back(track);
    pids.insert(track.pid);
  }
  const std::vector<Piece> packets =
      withVideo(test::transportStreamPackets(tracks, {c.packetSize, true}), c.packetSize, false);
  std::set<std::size_t> lost;
  for (std::size_t k = 0; k < c.tracks.size(); ++k) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < packets.size(); ++i)
      if (packets[i].track == static_cast<int>(k)) at.push_back(i);
    for (int n : c.tracks[k].lost) lost.insert(at.at(static_cast<std::size_t>(n)));
  }
  for (int n : c.lostAny) lost.insert(static_cast<std::size_t>(n));
  Bytes source;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (!lost.count(i))
      source.insert(source.end(), packets[i].bytes.begin(), packets[i].bytes.end());

  test::RecordingSinks rec;
  RunOutcome outcome;
  const Bytes target = repair(source, "target.ts", rec, &outcome, kAllTracks);
  ASSERT_EQ(outcome.kind, RunOutcome::Kind::Finished) << outcome.message;
  const Parsed in = parse(source, c.packetSize, pids);
  const Parsed out = parse(target, c.packetSize, pids);
  EXPECT_TRUE(out.whole);
  EXPECT_TRUE(out.others == in.others) << "a packet of another PID changed, moved or went";
  // The program clock where it was among the packets of the other PIDs.
  EXPECT_EQ(out.clock, in.clock);
  for (std::size_t k = 1; k < out.arrivals.size(); ++k)
    EXPECT_LE(out.arrivals[k - 1], out.arrivals[k]) << "packet " << k;

  for (std::size_t k = 0; k < tracks.size(); ++k) {
    SCOPED_TRACE("track " + std::to_string(k + 1));
    const test::TsTrack& track = tracks[k];
    const Format& f = c.tracks[k].format;
    const Parsed mine = parse(target, c.packetSize, {track.pid});
    EXPECT_EQ(mine.counterBreaks, 0);
    EXPECT_EQ(mine.badParity, 0);
    const Frames expected =
        expectedFrames(track.frames, packets, lost, {}, silenceOf(f), static_cast<int>(k));
    std::vector<std::size_t> firstIndex;
    const Frames got = framesOf(mine.pes, &firstIndex);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "frame " << i;
    // Dated where the frame opening a PES packet came through with its timestamp, else from
    // the dated frame before it plus the frames between, rounded to the tick.
    std::set<std::int64_t> dated;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (packets[i].track != static_cast<int>(k) || !packets[i].unitStart || lost.count(i))
        continue;
      const auto first = static_cast<std::size_t>(packets[i].pes * track.framesPerPes);
      if (expected[first] == track.frames[first]) dated.insert(static_cast<std::int64_t>(first));
    }
    expectPesTimes(mine.pes, firstIndex, dated, f.rate, track.firstPts);
    // The same packets, in the same order, as the run of this track alone writes.
    test::RecordingSinks one;
    const Bytes alone = repair(source, "alone.ts", one, nullptr, static_cast<int>(k) + 1);
    std::vector<Bytes> ours;
    std::vector<Bytes> theirs;
    const auto size = static_cast<std::size_t>(c.packetSize);
    const std::size_t prefix = c.packetSize == 192 ? 4 : 0;
    for (const auto& [from, into] : {std::pair{&target, &ours}, std::pair{&alone, &theirs}}) {
      for (std::size_t at = 0; at + size <= from->size(); at += size) {
        const std::uint8_t* p = from->data() + at + prefix;
        if ((((p[1] & 0x1F) << 8) | p[2]) == track.pid)
          into->emplace_back(from->begin() + static_cast<std::ptrdiff_t>(at),
                             from->begin() + static_cast<std::ptrdiff_t>(at + size));
      }
    }
    EXPECT_TRUE(ours == theirs) << "the track's packets differ from its single run's";
    // Its block of the log is the single run's.
    const auto block =
        std::search(rec.lines.begin(), rec.lines.end(), one.lines.begin(), one.lines.end());
    EXPECT_NE(block, rec.lines.end()) << "no block reads as the run of this track alone";
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, TsOutputManyTracks, ::testing::ValuesIn(kManyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes that are no packet: junk in front of a packet that opens a PES packet, in front of the
// packet after a lost one, behind the last packet, and a last packet torn short. Each of them
// must come out as it came in and where it was; only the track's packets may change, and only
// in their own places. (Junk in the first packets makes no transport stream of the file for
// the probe: it is read as a raw stream.)
struct JunkCase {
  const char* name;
  int packetSize;
  std::size_t before;  // junk bytes in front of the packet that opens the track's PES 3
  std::size_t midway;  // in front of the packet that follows the lost one
  std::size_t after;   // behind the last packet
  std::size_t torn;    // bytes the last packet (the video's) is cut short by
};

void PrintTo(const JunkCase& c, std::ostream* os) { *os << c.name; }

const JunkCase kJunkCases[] = {
    {"InFrontOfAPesStart", 188, 77, 0, 0, 0},
    {"BetweenTwoPackets", 188, 0, 130, 0, 0},
    {"BetweenTwoPacketsOf192Bytes", 192, 0, 61, 0, 0},
    {"BetweenTwoPacketsOf204Bytes", 204, 0, 250, 0, 0},
    {"BehindTheLastPacket", 188, 0, 0, 100, 0},
    {"FewerThanAHeaderBehindTheLast", 204, 0, 0, 3, 0},
    {"ATornLastPacket", 188, 0, 0, 0, 88},
    {"ATornLastPacketOf204Bytes", 204, 0, 0, 0, 10},
    {"EverywhereAtOnce", 192, 5, 40, 7, 150},
};

class TsOutputJunk : public TsOutputTest, public ::testing::WithParamInterface<JunkCase> {};

TEST_P(TsOutputJunk, BytesThatAreNoPacketComeOutInTheirPlaces) {
  const JunkCase& c = GetParam();
  plant(k448);
  test::TsTrack track;
  track.frames = trackFrames(k448, 40);
  std::vector<Piece> packets =
      withVideo(test::transportStreamPackets({track}, {c.packetSize, true}), c.packetSize, false);
  // A packet of the track lost, so that the track's packets change around the junk.
  std::size_t lost = 0;
  for (std::size_t seen = 0; packets[lost].track != 0 || seen++ < 25;) ++lost;
  packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(lost));
  auto junk = [](std::size_t n, int seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
      b[i] = static_cast<std::uint8_t>(seed + 37 * i);
      if (b[i] == 0x47) b[i] = 0x46;  // no sync byte: the junk is no packet whatever follows
    }
    return b;
  };
  // The source as pieces: junk and other PIDs' packets stay as they are, the track's may not.
  enum class Kind { Other, Track, Junk };
  std::vector<std::pair<Bytes, Kind>> pieces;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].track == 0 && packets[i].unitStart && packets[i].pes == 3 && c.before > 0)
      pieces.push_back({junk(c.before, 1), Kind::Junk});
    if (i == lost && c.midway > 0) pieces.push_back({junk(c.midway, 2), Kind::Junk});
    pieces.push_back({packets[i].bytes, packets[i].track == 0 ? Kind::Track : Kind::Other});
  }
  ASSERT_EQ(pieces.back().second, Kind::Other);
  pieces.back().first.resize(pieces.back().first.size() - c.torn);
  if (c.after > 0) pieces.push_back({junk(c.after, 3), Kind::Junk});
  Bytes source;
  for (const auto& piece : pieces)
    source.insert(source.end(), piece.first.begin(), piece.first.end());

  test::RecordingSinks rec;
  RunOutcome outcome;
  const Bytes target = repair(source, "target.ts", rec, &outcome);
  ASSERT_EQ(outcome.kind, RunOutcome::Kind::Finished) << outcome.message;
  test::RecordingSinks raw;
  repair(source, "target.ac3", raw);
  EXPECT_EQ(rec.lines, raw.lines);

  // Laid against the source: each piece that is not the track's comes next, byte for byte;
  // where the source had the track's packets stand only whole packets of the track.
  const auto size = static_cast<std::size_t>(c.packetSize);
  const std::size_t prefix = c.packetSize == 192 ? 4 : 0;
  Bytes packetsOnly;  // the target without its junk, for reading the track back
  std::size_t at = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Bytes& bytes = pieces[k].first;
    if (pieces[k].second != Kind::Track) {
      ASSERT_LE(at + bytes.size(), target.size()) << "piece " << k;
      ASSERT_TRUE(
          std::equal(bytes.begin(), bytes.end(), target.begin() + static_cast<std::ptrdiff_t>(at)))
          << "piece " << k << " at " << at;
      if (pieces[k].second == Kind::Other)
        packetsOnly.insert(packetsOnly.end(), bytes.begin(), bytes.end());
      at += bytes.size();
      continue;
    }
    while (k + 1 < pieces.size() && pieces[k + 1].second == Kind::Track) ++k;
    const Bytes& next = pieces[k + 1].first;
    while (
        at + next.size() > target.size() ||
        !std::equal(next.begin(), next.end(), target.begin() + static_cast<std::ptrdiff_t>(at))) {
      ASSERT_LE(at + size, target.size());
      const std::uint8_t* p = target.data() + at + prefix;
      ASSERT_EQ(p[0], 0x47) << "at " << at;
      ASSERT_EQ(((p[1] & 0x1F) << 8) | p[2], track.pid) << "at " << at;
      packetsOnly.insert(packetsOnly.end(), target.begin() + static_cast<std::ptrdiff_t>(at),
                         target.begin() + static_cast<std::ptrdiff_t>(at + size));
      at += size;
    }
  }
  EXPECT_EQ(at, target.size());

  const Parsed out = parse(packetsOnly, c.packetSize, {track.pid});
  EXPECT_EQ(out.counterBreaks, 0);
  EXPECT_EQ(out.badParity, 0);
  std::vector<std::size_t> firstIndex;
  const Frames got = framesOf(out.pes, &firstIndex);
  ASSERT_EQ(got.size(), track.frames.size());
  std::size_t filled = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == silenceOf(k448)) {
      ++filled;
      continue;
    }
    EXPECT_EQ(got[i], track.frames[i]) << "frame " << i;
  }
  EXPECT_GE(filled, 1u);
}

INSTANTIATE_TEST_SUITE_P(Streams, TsOutputJunk, ::testing::ValuesIn(kJunkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame damaged in place leaves the packets as they were: the target is the stream a muxer
// would have made of the repaired frames, byte for byte.
TEST_F(TsOutputTest, AFrameDamagedInPlaceChangesOnlyItsBytes) {
  plant(k448);
  test::TsTrack track;
  track.frames = trackFrames(k448, 40);
  std::vector<Piece> packets = test::transportStreamPackets({track});
  // A byte inside frame 17.
  const std::size_t inside = 17 * track.frames[0].size() + 500;
  for (Piece& p : packets) {
    if (p.track == 0 && p.from <= inside && inside < p.to) {
      p.bytes[p.bytes.size() - (p.to - inside)] ^= 0xFF;
      break;
    }
  }
  test::RecordingSinks rec;
  const Bytes target = repair(test::joinPieces(packets), "target.ts", rec);
  test::TsTrack repaired = track;
  repaired.frames[17] = silenceOf(k448);
  EXPECT_EQ(target, test::joinPieces(test::transportStreamPackets({repaired})));
}

// A new program map moves the audio to another PID: each packet keeps the PID it had, the
// tables are left as they were, and the frames lost around the move are filled on the PID
// that carried the track there.
TEST_F(TsOutputTest, AnAudioPidMovedByANewMapKeepsEachPacketsPid) {
  plant(k448);
  const Frames frames = trackFrames(k448, 90);
  test::TsTrack before;
  before.frames.assign(frames.begin(), frames.begin() + 45);
  test::TsTrack after;
  after.pid = kMovedPid;
  after.frames.assign(frames.begin() + 45, frames.end());
  after.firstPts = test::framePts(48000, before.firstPts, 45);
  std::vector<Piece> packets = test::transportStreamPackets({before});
  const std::size_t split = packets.size();
  for (Piece p : test::transportStreamPackets({after})) {
    if (p.track == 0) {
      p.from += 45 * frames[0].size();
      p.to += 45 * frames[0].size();
    }
    packets.push_back(p);
  }
  std::set<std::size_t> lost = {split - 3, split - 2, split + 8, split + 9};
  Bytes source;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (!lost.count(i))
      source.insert(source.end(), packets[i].bytes.begin(), packets[i].bytes.end());
  test::RecordingSinks rec;
  const Bytes target = repair(source, "target.ts", rec);
  const Parsed in = parse(source, 188, {before.pid, kMovedPid});
  const Parsed out = parse(target, 188, {before.pid, kMovedPid});
  EXPECT_EQ(out.others, in.others);  // both tables twice, as they came
  EXPECT_EQ(out.counterBreaks, 0);
  std::vector<std::size_t> firstIndex;
  EXPECT_EQ(framesOf(out.pes, &firstIndex),
            expectedFrames(frames, packets, lost, {}, silenceOf(k448)));
  // The old PID's packets all come before the new one's.
  bool moved = false;
  for (std::size_t at = 0; at + 188 <= target.size(); at += 188) {
    const int pid = ((target[at + 1] & 0x1F) << 8) | target[at + 2];
    if (pid == kMovedPid) moved = true;
    EXPECT_FALSE(moved && pid == before.pid) << "packet " << at / 188;
  }
  for (std::size_t k = 0; k < out.pes.size(); ++k)
    EXPECT_EQ(out.pes[k].pts,
              test::framePts(48000, before.firstPts, static_cast<std::int64_t>(firstIndex[k])));
}

// The last packet cut short: another PID's stays as short as it came; the track's is rebuilt
// whole, its frame cut short filled.
TEST_F(TsOutputTest, ATruncatedLastPacket) {
  plant(k448);
  test::TsTrack track;
  track.frames = trackFrames(k448, 30);
  std::vector<Piece> packets = withVideo(test::transportStreamPackets({track}), 188, false);
  // One packet of the track lost early, so that there is a repair to write.
  std::size_t early = 0;
  for (std::size_t seen = 0; packets[early].track != 0 || seen++ < 12;) ++early;
  packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(early));
  const Bytes whole = test::joinPieces(packets);
  {
    SCOPED_TRACE("the video's last packet cut to 100 bytes");
    const Bytes source(whole.begin(), whole.end() - 88);
    test::RecordingSinks rec;
    const Bytes target = repair(source, "target.ts", rec);
    ASSERT_EQ(target.size() % 188, 100u);
    EXPECT_TRUE(std::equal(source.end() - 100, source.end(), target.end() - 100));
    const Parsed out = parse(target, 188, {track.pid});
    std::vector<std::size_t> firstIndex;
    EXPECT_EQ(framesOf(out.pes, &firstIndex).size(), 30u);
  }
  {
    SCOPED_TRACE("the track's last packet cut by 50 bytes");
    const Bytes source(whole.begin(), whole.end() - 188 - 50);
    test::RecordingSinks rec;
    const Bytes target = repair(source, "target.ts", rec);
    EXPECT_EQ(target.size() % 188, 0u);
    const Parsed out = parse(target, 188, {track.pid});
    EXPECT_EQ(out.counterBreaks, 0);
    std::vector<std::size_t> firstIndex;
    const Frames got = framesOf(out.pes, &firstIndex);
    ASSERT_EQ(got.size(), 30u);
    EXPECT_EQ(got.back(), silenceOf(k448));
    EXPECT_EQ(got[20], track.frames[20]);
  }
}

// The track goes quiet for longer than memory holds while the video goes on: the packets wait
// in a spill file and come out as they went in.
TEST_F(TsOutputTest, PacketsThatWaitLongerThanMemoryHoldsComeOutAsTheyWentIn) {
  plant(k448);
  test::TsTrack track;
  track.frames = trackFrames(k448, 40);
  std::vector<Piece> packets = test::transportStreamPackets({track});
  std::size_t quiet = 0;
  while (!(packets[quiet].track == 0 && packets[quiet].unitStart && packets[quiet].pes == 20))
    ++quiet;
  const std::size_t videoPackets =
      static_cast<std::size_t>(TransportStreamOutput::kHeldInMemory / 188) * 3 / 2;
  std::vector<Piece> video(videoPackets);
  for (std::size_t n = 0; n < videoPackets; ++n) {
    video[n].bytes = {0x47, kVideoPid >> 8, kVideoPid & 0xFF,
                      static_cast<std::uint8_t>(0x10 | (n & 0x0F))};
    video[n].bytes.resize(188, static_cast<std::uint8_t>(n * 13));
  }
  packets.insert(packets.begin() + static_cast<std::ptrdiff_t>(quiet), video.begin(), video.end());
  std::set<std::size_t> lost;  // a packet inside frame 5
  for (std::size_t i = 0; i < packets.size() && lost.empty(); ++i)
    if (packets[i].track == 0 && packets[i].pes == 5 && !packets[i].unitStart) lost.insert(i);
  Bytes source;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (!lost.count(i))
      source.insert(source.end(), packets[i].bytes.begin(), packets[i].bytes.end());
  test::RecordingSinks rec;
  RunOutcome outcome;
  const Bytes target = repair(source, "target.ts", rec, &outcome);
  ASSERT_EQ(outcome.kind, RunOutcome::Kind::Finished);
  const Parsed in = parse(source, 188, {track.pid});
  const Parsed out = parse(target, 188, {track.pid});
  EXPECT_TRUE(out.others == in.others);
  EXPECT_EQ(out.counterBreaks, 0);
  std::vector<std::size_t> firstIndex;
  EXPECT_EQ(framesOf(out.pes, &firstIndex),
            expectedFrames(track.frames, packets, lost, {}, silenceOf(k448)));
  for (std::size_t k = 0; k < out.pes.size(); ++k)
    EXPECT_EQ(out.pes[k].pts,
              test::framePts(48000, track.firstPts, static_cast<std::int64_t>(firstIndex[k])));
}

// A disk that fills while the recording is written: the run fails naming the target, the
// source stays as it was, and nothing of the target is left.
TEST_F(TsOutputTest, ADiskThatFillsMidWriteLeavesNothing) {
  plant(k448);
  test::TsTrack track;
  track.frames = trackFrames(k448, 400);
  std::vector<Piece> packets = withVideo(test::transportStreamPackets({track}), 188, false);
  packets.erase(packets.begin() + 300);
  const Bytes source = test::joinPieces(packets);
  test::writeFile(tmp.file("source.ts"), source);
  RunInputs in;
  in.sourcePath = tmp.file("source.ts");
  in.targetPath = tmp.file("target.ts");
  in.startDirectory = tmp.path().string();
  in.output = OutputKind::TransportStream;
  test::FailingFileSystem fs;
  // The first write is the first mebibyte of the recording, the second the rest.
  fs.fail(test::FailingFileSystem::Op::Write, 2, ENOSPC);
  test::RecordingSinks rec;
  const RunOutcome outcome = test::repairThrough(fs, in, rec);
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::IoFailure);
  EXPECT_EQ(outcome.code, kDiskFull);
  EXPECT_EQ(outcome.path, in.targetPath);
  EXPECT_EQ(fs.calls(test::FailingFileSystem::Op::Write), 2);
  EXPECT_TRUE(test::readFile(in.sourcePath) == source);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"silence", "source.ts"}));
}

// A target that is a transport stream needs one for a source.
TEST_F(TsOutputTest, ARawSourceCannotMakeATransportStream) {
  test::RecordingSinks rec;
  RunOutcome outcome;
  Bytes raw;
  for (int i = 0; i < 20; ++i) raw.insert(raw.end(), track448().begin(), track448().end());
  const Bytes target = repair(raw, "target.ts", rec, &outcome);
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::StoppedByCheck);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_NE(rec.errors[0].find("source.ts: a transport stream target"), std::string::npos);
  EXPECT_NE(rec.errors[0].find("this one is a raw stream"), std::string::npos);
  EXPECT_TRUE(target.empty());
}

}  // namespace
}  // namespace tolvane::engine
