// Writes the generated part of the fuzz target's seed corpus into a folder: short streams of
// the test stream builder's frames with each kind of damage the default rules tell apart, in
// both replacement modes, at frame lengths whose silence file is there, missing, or too short.
// They are made at run time rather than committed, so they follow the builder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ac3_builder.h"
#include "tests/support/container_builder.h"
#include "tests/support/eac3_builder.h"
#include "tests/support/stream_builder.h"

namespace {

using tolvane::test::Bytes;
using tolvane::test::Stream;

struct Format {
  const char* name;
  int length;             // bytes
  std::uint8_t codeByte;  // the rate it claims decides which silence file is looked for
};

// 32 kbit/s at 48 kHz; 40 and 64 kbit/s at 44.1 kHz; a 44.1 kHz length whose code byte says
// 48 kHz, so the silence file found is shorter than a frame; a 32 kHz code byte, which the
// default rules find no rate for.
const Format kFormats[] = {
    {"48k", 128, 0x00},
    {"44k", 174, 0x42},
    // 64 kbit/s at 44.1 kHz: 2,016 bytes step through 139 remainders of its 278-byte frames,
    // so stretches reach past the 32 sector counts the count rule tries.
    {"44k-278", 278, 0x48},
    {"44k-as-48k", 174, 0x02},
    {"32k", 192, 0x80},
};

// The bytes a cut frame keeps so that only the last sector count the count rule tries makes
// whole frames of them: the edge between a fitting stretch and an accidental one. Where
// 2,016 bytes step through fewer remainders than the rule tries, any length that fits does so
// earlier; such a frame length keeps half its bytes.
int lastTryKeep(int L) {
  for (int keep = 1; keep < L; ++keep) {
    int first = -1;
    for (int k = 0; k < 32 && first < 0; ++k)
      if ((keep + 2016 * k) % L == 0) first = k;
    if (first == 31) return keep;
  }
  return L / 2;
}

Bytes withSync(Bytes junk, std::size_t at) {
  junk[at] = 0x0B;
  junk[at + 1] = 0x77;
  return junk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 64;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  int written = 0;
  for (const Format& f : kFormats) {
    const int L = f.length;
    const std::uint8_t c = f.codeByte;
    const std::vector<std::pair<std::string, Bytes>> streams = {
        {"clean", Stream().frames(12, L, c).data()},
        {"lost-bytes", Stream().frames(4, L, c).cutFrame(L, L / 2, c).frames(4, L, c).data()},
        {"junk-with-sync",
         Stream().frames(3, L, c).bytes(withSync(Bytes(37, 0x33), 20)).frames(3, L, c).data()},
        {"zeroed",
         Stream().frames(3, L, c).junk(static_cast<std::size_t>(L)).frames(3, L, c).data()},
        {"first-bad", Stream().junk(50, 0x21).frames(6, L, c).data()},
        {"odd-tail", Stream().frames(5, L, c).bytes({0x0B}).data()},
        // Detection reads a code byte past the end: the run fails as a read past the end.
        {"sync-at-end", Stream().frames(5, L, c).bytes({0x0B, 0x77}).data()},
        {"lost-sector",
         Stream().frames(3, L, c).cutFrame(L, L - 2016 % L, c).frames(4, L, c).data()},
        {"rate-changes", Stream().frames(4, L, c).frames(4, L, 0x1C).frames(4, L, c).data()},
        {"last-sector-count",
         Stream().frames(3, L, c).cutFrame(L, lastTryKeep(L), c).frames(4, L, c).data()},
    };
    for (const auto& [name, bytes] : streams) {
      for (std::uint8_t mode = 0; mode < 2; ++mode) {
        Bytes input = {mode};
        input.insert(input.end(), bytes.begin(), bytes.end());
        tolvane::test::writeFile(
            folder / ("builder-" + std::string(f.name) + "-" + name + "-" + std::to_string(mode)),
            input);
        ++written;
      }
    }
  }
  // E-AC-3 slots: 7.1 (a dependent substream with its channel map), sizes that vary, two
  // blocks a frame; each clean, with a damaged dependent frame and with a lost stretch.
  namespace t = tolvane::test;
  const t::Eac3Fields surround = t::eac3Fields(0, 3, 7, 1);
  const t::Eac3Fields back = t::dependentOf(surround, 2, 0, 0x0600);
  const t::Eac3Fields twoBlocks = t::eac3Fields(1, 1, 2, 0);
  struct Eac3Seed {
    const char* name;
    std::vector<t::Eac3Fields> frames;
    std::vector<std::vector<int>> sizes;  // slot by slot, cycled
  };
  const Eac3Seed eac3Seeds[] = {
      {"7.1", {surround, back}, {{192, 128}}},
      {"varying", {surround}, {{160}, {162}}},
      {"2-blocks", {twoBlocks}, {{100}}},
  };
  for (const Eac3Seed& e : eac3Seeds) {
    std::vector<Bytes> slots;
    for (std::uint32_t n = 0; n < 10; ++n)
      slots.push_back(t::makeEac3Slot(e.frames, e.sizes[n % e.sizes.size()], n));
    Bytes clean, damaged, lost;
    for (std::size_t n = 0; n < slots.size(); ++n) {
      Bytes slot = slots[n];
      clean.insert(clean.end(), slot.begin(), slot.end());
      // Slot 5 has the other size where sizes vary; its last frame fails its CRC.
      if (n == 5) slot[slot.size() - 5] ^= 0x20;
      damaged.insert(damaged.end(), slot.begin(), slot.end());
      if (n == 3) slot.resize(slot.size() / 3);  // the rest of the slot is lost
      if (n != 4) lost.insert(lost.end(), slot.begin(), slot.end());
    }
    for (const auto& [kind, bytes] : {std::pair<const char*, const Bytes&>{"clean", clean},
                                      {"damaged", damaged},
                                      {"lost", lost}}) {
      for (std::uint8_t mode = 2; mode < 4; ++mode) {
        Bytes input = {mode};
        input.insert(input.end(), bytes.begin(), bytes.end());
        t::writeFile(folder / ("builder-eac3-" + std::string(e.name) + "-" + kind + "-" +
                               std::to_string(mode)),
                     input);
        ++written;
      }
    }
  }
  // An E-AC-3 stream that switches from stereo to 7.1 and back, a slot of each section with
  // a CRC error and bytes lost in the 7.1 section. Read by the precise rules in both modes.
  {
    const t::Eac3Fields stereo = t::eac3Fields(0, 3, 2, 0);
    Bytes stream;
    for (std::uint32_t n = 0; n < 30; ++n) {
      Bytes slot = n < 10 || n >= 20 ? t::makeEac3Slot({stereo}, {96}, 200 + n)
                                     : t::makeEac3Slot({surround, back}, {192, 128}, 200 + n);
      if (n % 10 == 4) slot[slot.size() - 5] ^= 0x20;
      if (n == 15) slot.resize(slot.size() / 2);
      stream.insert(stream.end(), slot.begin(), slot.end());
    }
    for (std::uint8_t mode = 2; mode < 4; ++mode) {
      Bytes input = {mode};
      input.insert(input.end(), stream.begin(), stream.end());
      t::writeFile(folder / ("builder-eac3-format-changes-" + std::to_string(mode)), input);
      ++written;
    }
  }
  // A transport stream with a 7.1 E-AC-3 track, two slots a PES packet, that lost a packet
  // inside a PES packet and the packet that holds a later PES header: the container repair
  // counts its slots by their timestamps.
  {
    t::TsTrack track;
    track.streamType = 0x87;
    for (std::uint32_t n = 0; n < 12; ++n)
      track.frames.push_back(t::makeEac3Slot({surround, back}, {192, 128}, 40 + n));
    track.framesPerPes = 2;
    const std::vector<t::Piece> packets = t::transportStreamPackets({track});
    std::vector<std::size_t> trackPackets;
    for (std::size_t i = 0; i < packets.size(); ++i)
      if (packets[i].track == 0) trackPackets.push_back(i);
    std::vector<std::size_t> lose = {trackPackets.at(2)};
    for (std::size_t i : trackPackets)
      if (packets[i].unitStart && packets[i].pes == 4) lose.push_back(i);
    for (std::uint8_t mode = 2; mode < 4; ++mode) {
      Bytes input = {mode};
      for (std::size_t i = 0; i < packets.size(); ++i) {
        if (std::find(lose.begin(), lose.end(), i) != lose.end()) continue;
        input.insert(input.end(), packets[i].bytes.begin(), packets[i].bytes.end());
      }
      t::writeFile(folder / ("builder-ts-eac3-7.1-lost-" + std::to_string(mode)), input);
      ++written;
    }
  }
  // AC-3 in the containers it comes in: a DVD program stream with two tracks beside video
  // that lost a sector and had another zeroed, and transport streams of both packet sizes
  // with two tracks that lost a packet inside a PES packet and one that holds a PES header.
  // Each read as a container in both modes, and as raw bytes.
  auto ac3Frames = [](int frmsizecod, int acmod, std::uint32_t seed) {
    std::vector<Bytes> frames;
    for (std::uint32_t n = 0; n < 14; ++n)
      frames.push_back(t::makeFrame(t::fields(0, frmsizecod, acmod, acmod == 7 ? 1 : 0), seed + n));
    return frames;
  };
  auto writeWithout = [&](const std::string& name, const std::vector<t::Piece>& pieces,
                          const std::vector<std::size_t>& lose, std::size_t zero) {
    for (const std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{4}}) {
      Bytes input = {mode};
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (std::find(lose.begin(), lose.end(), i) != lose.end()) continue;
        const Bytes& b = pieces[i].bytes;
        if (i == zero) {
          input.resize(input.size() + b.size(), 0);
        } else {
          input.insert(input.end(), b.begin(), b.end());
        }
      }
      t::writeFile(folder / ("builder-" + name + "-" + std::to_string(mode)), input);
      ++written;
    }
  };
  {
    t::PsTrack first{0x80, ac3Frames(14, 2, 300)};
    t::PsTrack second{0x81, ac3Frames(30, 7, 400)};
    t::PsOptions options;
    options.videoEvery = 3;
    const std::vector<t::Piece> sectors = t::programStreamSectors({first, second}, options);
    // Sectors of the first track, the one repaired, from a third and from half of the way.
    auto firstTrackFrom = [&](std::size_t from) {
      while (from < sectors.size() && sectors[from].track != 0) ++from;
      return from;
    };
    writeWithout("ps-ac3-lost-and-zeroed", sectors, {firstTrackFrom(sectors.size() / 3)},
                 firstTrackFrom(sectors.size() / 2));
  }
  // Program streams whose PES packets do not fit their packs: an audio packet's length field
  // of 0xFFFF and one a hundred bytes short, beside video, with a sector lost after them; the
  // first audio sector lost, so that the track begins with the rest of a frame; and MPEG-1's
  // packs and PES headers with an overlong length and a zeroed sector.
  for (const bool mpeg1 : {false, true}) {
    t::PsOptions options;
    options.videoEvery = 2;
    options.mpeg1 = mpeg1;
    std::vector<t::Piece> sectors =
        t::programStreamSectors({{0x80, ac3Frames(30, 7, 1000)}}, options);
    std::vector<std::size_t> audio;
    for (std::size_t i = 0; i < sectors.size(); ++i)
      if (sectors[i].track == 0) audio.push_back(i);
    const std::size_t at = (mpeg1 ? 12 : 14) + 4;
    auto setLength = [&](std::size_t k, int length) {
      sectors[audio.at(k)].bytes[at] = static_cast<std::uint8_t>(length >> 8);
      sectors[audio.at(k)].bytes[at + 1] = static_cast<std::uint8_t>(length);
    };
    if (!mpeg1) writeWithout("ps-ac3-first-sector-lost", sectors, {audio.at(0)}, sectors.size());
    setLength(1, 0xFFFF);
    if (!mpeg1) {
      Bytes& s = sectors[audio.at(3)].bytes;
      setLength(3, ((s[at] << 8) | s[at + 1]) - 100);
    }
    const std::string name = mpeg1 ? "mpeg1-ps-ac3-overlong-length" : "ps-ac3-pes-lengths";
    writeWithout(name, sectors, {audio.at(4)}, mpeg1 ? audio.at(5) : sectors.size());
  }
  for (const int packetSize : {188, 192}) {
    t::TsTrack first;
    first.frames = ac3Frames(14, 2, 500);
    t::TsTrack second;
    second.pid = 0x101;
    second.frames = ac3Frames(30, 7, 600);
    t::TsOptions options;
    options.packetSize = packetSize;
    const std::vector<t::Piece> packets = t::transportStreamPackets({first, second}, options);
    std::vector<std::size_t> lose;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (packets[i].track != 0) continue;
      if ((packets[i].pes == 3 && !packets[i].unitStart) ||
          (packets[i].pes == 7 && packets[i].unitStart))
        lose.push_back(i);
    }
    writeWithout("ts" + std::to_string(packetSize) + "-ac3-lost", packets, lose, packets.size());
  }
  // A raw stream that switches format twice, as a broadcast does at programme boundaries:
  // 2.0 at 192 kbit/s, 5.1 at 448, then 2/1 at 448, whose silence the library lacks; a frame
  // of each section fails its CRC and bytes are lost across the first switch. Read by the
  // precise rules in both modes.
  {
    Bytes stream;
    const struct {
      int frmsizecod, acmod;
      std::uint32_t seed;
    } sections[] = {{20, 2, 900}, {30, 7, 920}, {30, 4, 940}};
    for (const auto& section : sections) {
      std::vector<Bytes> frames = ac3Frames(section.frmsizecod, section.acmod, section.seed);
      frames[6][frames[6].size() / 2] ^= 0x10;
      for (const Bytes& f : frames) stream.insert(stream.end(), f.begin(), f.end());
      if (section.seed == 900) stream.resize(stream.size() - 300);
    }
    for (std::uint8_t mode = 2; mode < 4; ++mode) {
      Bytes input = {mode};
      input.insert(input.end(), stream.begin(), stream.end());
      t::writeFile(folder / ("builder-ac3-format-changes-" + std::to_string(mode)), input);
      ++written;
    }
  }
  // A transport stream whose audio moves to another PID halfway, in 192-byte packets with the
  // new program map on the old audio PID, with a packet lost on each side of the switch.
  {
    t::TsTrack before;
    before.frames = ac3Frames(14, 2, 700);
    t::TsTrack after = before;
    after.pid = 0x1100;
    after.frames = ac3Frames(14, 2, 800);
    after.firstPts = t::framePts(48000, before.firstPts, 14);
    t::TsOptions moved;
    moved.packetSize = 192;
    moved.mapPidBase = 0xFF;
    std::vector<t::Piece> packets = t::transportStreamPackets({before});
    const std::size_t switchAt = packets.size();
    const std::vector<t::Piece> rest = t::transportStreamPackets({after}, moved);
    packets.insert(packets.end(), rest.begin(), rest.end());
    writeWithout("ts-ac3-pid-switch", packets, {switchAt - 2, switchAt + 5}, packets.size());
  }
  // Program maps that run over several packets, as a DVB channel's with many streams and long
  // descriptors does: over two packets with a track packet lost, over three with the map's
  // middle packet lost, one whose CRC fails, and a new version mid-stream that adds an E-AC-3
  // track and moves the AC-3 track to another PID.
  {
    auto described = [&](int pid, int type, int descriptor, int frmsizecod, std::uint32_t seed) {
      t::TsTrack track;
      track.pid = pid;
      track.streamType = type;
      track.descriptor = descriptor;
      track.descriptors = {0x0A, 0x04, 'd', 'e', 'u', 0x00, 0x50, 60};
      track.descriptors.resize(track.descriptors.size() + 60, 'x');
      if (frmsizecod > 0) track.frames = ac3Frames(frmsizecod, 2, seed);
      return track;
    };
    const std::vector<t::TsTrack> twoPackets = {described(0x100, 0x81, 0, 20, 1100),
                                                described(0x101, 0x06, 0x6A, 30, 1200),
                                                described(0x102, 0x06, 0x56, 0, 0)};
    std::vector<t::TsTrack> threePackets = twoPackets;
    for (int pid = 0x110; pid < 0x114; ++pid)
      threePackets.push_back(described(pid, 0x06, 0x56, 0, 0));
    auto trackPacket = [](const std::vector<t::Piece>& packets, int pes) {
      for (std::size_t i = 0; i < packets.size(); ++i)
        if (packets[i].track == 0 && packets[i].pes == pes && !packets[i].unitStart) return i;
      return packets.size();
    };
    const std::vector<t::Piece> two = t::transportStreamPackets(twoPackets);
    writeWithout("ts-ac3-map-two-packets", two, {trackPacket(two, 3)}, two.size());
    // The table packets come first: the program table, then the map's three.
    const std::vector<t::Piece> three = t::transportStreamPackets(threePackets);
    writeWithout("ts-ac3-map-three-packets-middle-lost", three, {2}, three.size());
    t::TsOptions broken;
    broken.mapCrcBroken = true;
    const std::vector<t::Piece> bad = t::transportStreamPackets(twoPackets, broken);
    writeWithout("ts-ac3-map-crc-broken", bad, {trackPacket(bad, 2)}, bad.size());
    std::vector<t::TsTrack> later = twoPackets;
    later[0].pid = 0x120;
    later[0].frames = ac3Frames(20, 2, 1300);
    later[0].firstPts = t::framePts(48000, twoPackets[0].firstPts, 14);
    later[2] = described(0x121, 0x06, 0x7A, 0, 0);
    t::TsOptions next;
    next.mapVersion = 1;
    std::vector<t::Piece> packets = two;
    const std::vector<t::Piece> rest = t::transportStreamPackets(later, next);
    packets.insert(packets.end(), rest.begin(), rest.end());
    writeWithout("ts-ac3-map-new-version", packets, {trackPacket(packets, 5)}, packets.size());
  }
  // Transport stream packet faults: a counter stuck at one value with a packet lost, a
  // duplicate packet beside 16 packets lost (one whole PES packet: the counter comes round),
  // whole PES packets lost just before the clock jumps back, and 204-byte packets.
  {
    t::TsTrack track;
    track.frames = ac3Frames(14, 2, 1000);
    track.framesPerPes = 2;
    std::vector<t::Piece> packets = t::transportStreamPackets({track});
    std::vector<std::size_t> audio;
    for (std::size_t i = 0; i < packets.size(); ++i)
      if (packets[i].track == 0) audio.push_back(i);
    std::vector<t::Piece> stuck = packets;
    for (std::size_t i : audio) stuck[i].bytes[3] = (stuck[i].bytes[3] & 0xF0) | 0x05;
    writeWithout("ts-ac3-stuck-counter", stuck, {audio.at(4)}, stuck.size());

    std::vector<t::Piece> twice = packets;
    twice.insert(twice.begin() + static_cast<std::ptrdiff_t>(audio.at(1)) + 1,
                 packets[audio.at(1)]);
    std::vector<std::size_t> wholePes;
    for (std::size_t i = 0; i < twice.size(); ++i)
      if (twice[i].track == 0 && twice[i].pes == 3) wholePes.push_back(i);
    writeWithout("ts-ac3-duplicate-and-whole-pes-lost", twice, wholePes, twice.size());

    std::vector<t::Piece> broken = packets;
    std::vector<std::size_t> beforeJump;
    for (std::size_t i = 0; i < broken.size(); ++i) {
      t::Piece& p = broken[i];
      if (p.track != 0) continue;
      if (p.pes == 4 || p.pes == 5) beforeJump.push_back(i);
      // The clock goes back ten seconds from the seventh PES packet on.
      if (p.pes >= 6 && p.unitStart) {
        std::uint8_t* pts = p.bytes.data() + 4 + 9;
        const std::int64_t v =
            t::framePts(48000, track.firstPts + (std::int64_t{1} << 33) - 10 * 90000, 2 * p.pes);
        pts[0] = static_cast<std::uint8_t>(0x21 | ((v >> 29) & 0x0E));
        pts[1] = static_cast<std::uint8_t>(v >> 22);
        pts[2] = static_cast<std::uint8_t>(0x01 | ((v >> 14) & 0xFE));
        pts[3] = static_cast<std::uint8_t>(v >> 7);
        pts[4] = static_cast<std::uint8_t>(0x01 | ((v << 1) & 0xFE));
      }
    }
    writeWithout("ts-ac3-loss-before-a-break", broken, beforeJump, broken.size());

    t::TsOptions parity;
    parity.packetSize = 204;
    const std::vector<t::Piece> long204 = t::transportStreamPackets({track}, parity);
    writeWithout("ts204-ac3-lost", long204, {audio.at(6), audio.at(7)}, long204.size());
  }
  std::printf("%d seeds written to %s\n", written, folder.c_str());
  return 0;
}
