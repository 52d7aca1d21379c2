/*
 * Serializes AC-3 tracks into MPEG program-stream sectors or transport-stream packets, returning
 * each sector or packet as a Piece with the range of its track's back-to-back frame bytes it
 * carries. Shared helpers encode the 33-bit clock fields, PES packets and padding packets, and
 * framePts dates each frame from its index. programStreamSectors gives the tracks one sector each
 * per turn. transportStreamPackets first sends the program table and one map per program, then the
 * tracks' PES packets, all through one TsWriter. That writer splits each PES packet or table into
 * 188-byte packets and keeps one continuity counter per PID for the whole stream.
 */
#include "tests/support/container_builder.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "engine/container/container_format.h"

namespace tolvane::test {
namespace {

// Timestamps and clock references are 33-bit values and wrap at this value.
constexpr std::int64_t kWrap = std::int64_t{1} << 33;

void put16(Bytes& b, std::size_t value) {
  b.push_back(static_cast<std::uint8_t>(value >> 8));
  b.push_back(static_cast<std::uint8_t>(value));
}

// Five bytes: the prefix 0010, then bits 32..30, bits 29..15 and bits 14..0, each group closed by
// a marker bit of 1.
void putPts(Bytes& b, std::int64_t pts) {
  b.push_back(static_cast<std::uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
  b.push_back(static_cast<std::uint8_t>(pts >> 22));
  b.push_back(static_cast<std::uint8_t>(0x01 | ((pts >> 14) & 0xFE)));
  b.push_back(static_cast<std::uint8_t>(pts >> 7));
  b.push_back(static_cast<std::uint8_t>(0x01 | ((pts << 1) & 0xFE)));
}

// MPEG-1's: '0010', the clock reference with its marker bits, the mux rate between two more.
Bytes mpeg1PackHeader(std::int64_t scr) {
  Bytes b = {0x00, 0x00, 0x01, 0xBA};
  b.push_back(static_cast<std::uint8_t>(0x21 | ((scr >> 29) & 0x0E)));
  b.push_back(static_cast<std::uint8_t>(scr >> 22));
  b.push_back(static_cast<std::uint8_t>(0x01 | ((scr >> 14) & 0xFE)));
  b.push_back(static_cast<std::uint8_t>(scr >> 7));
  b.push_back(static_cast<std::uint8_t>(0x01 | ((scr << 1) & 0xFE)));
  b.insert(b.end(), {0x80, 0x1B, 0x83});
  return b;
}

// MPEG-2's 14-byte pack header: 01, the 33-bit clock reference split 3/15/15 with marker bits, a
// zero extension, then the mux rate and a stuffing length of 0.
Bytes packHeader(std::int64_t scr, bool mpeg1 = false) {
  if (mpeg1) return mpeg1PackHeader(scr);
  Bytes b = {0x00, 0x00, 0x01, 0xBA};
  b.push_back(static_cast<std::uint8_t>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)));
  b.push_back(static_cast<std::uint8_t>(scr >> 20));
  b.push_back(static_cast<std::uint8_t>(0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03)));
  b.push_back(static_cast<std::uint8_t>(scr >> 5));
  b.push_back(static_cast<std::uint8_t>(0x04 | ((scr << 3) & 0xF8)));
  b.push_back(0x01);
  b.insert(b.end(), {0x01, 0x89, 0xC3, 0xF8});  // mux rate, markers, no stuffing
  return b;
}

// A PES packet of stream id filling exactly size bytes: header with pts (when given), then
// body, then padding bytes inside the header when the body is shorter.
Bytes pesPacket(int id, std::optional<std::int64_t> pts, const Bytes& body, std::size_t size) {
  Bytes b = {0x00, 0x00, 0x01, static_cast<std::uint8_t>(id)};
  // The header data length, with the timestamp and stuffing included. A size below 9 + body wraps
  // around and fails the check as well.
  const std::size_t header = size - 9 - body.size();
  if (header > 255) throw std::logic_error("PES packet too large for its body");
  put16(b, size - 6);
  // Marker bits 10 and the original flag, with scrambling control 00.
  b.push_back(0x81);
  b.push_back(pts ? 0x80 : 0x00);
  b.push_back(static_cast<std::uint8_t>(header));
  if (pts) putPts(b, *pts);
  while (b.size() < 9 + header) b.push_back(0xFF);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// The same in MPEG-1's syntax: at most 16 stuffing bytes, then the timestamp or 0x0F.
Bytes mpeg1PesPacket(int id, std::optional<std::int64_t> pts, const Bytes& body, std::size_t size) {
  Bytes b = {0x00, 0x00, 0x01, static_cast<std::uint8_t>(id)};
  const std::size_t least = 6 + (pts ? 5 : 1) + body.size();
  if (size < least || size - least > 16) throw std::logic_error("MPEG-1 PES packet of wrong size");
  put16(b, size - 6);
  // Stuffing between the length and the timestamp: the 0 to 16 bytes that size leaves over the
  // least.
  b.resize(6 + size - least, 0xFF);
  if (pts) {
    putPts(b, *pts);
  } else {
    b.push_back(0x0F);
  }
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// size must be at least 6, the packet's own header.
Bytes paddingPacket(std::size_t size) {
  Bytes b = {0x00, 0x00, 0x01, 0xBE};
  put16(b, size - 6);
  b.resize(size, 0xFF);
  return b;
}

// A track's frames back to back, with where each begins.
struct Elementary {
  Bytes bytes;
  std::vector<std::size_t> starts;
};

Elementary elementary(const std::vector<Bytes>& frames) {
  Elementary e;
  for (const Bytes& f : frames) {
    e.starts.push_back(e.bytes.size());
    e.bytes.insert(e.bytes.end(), f.begin(), f.end());
  }
  return e;
}

}  // namespace

// Each timestamp comes from the exact time of its index, so rounding never accumulates. At 48 kHz
// a 1,536-sample frame is exactly 2,880 ticks; at 44.1 kHz frame 1 lies 3,134.69 ticks on and is
// dated first + 3,135.
std::int64_t framePts(int rate, std::int64_t first, std::int64_t index, int samples) {
  const auto ticks = static_cast<std::int64_t>(
      std::llround(static_cast<double>(index) * samples * 90000.0 / rate));
  return (first + ticks) % kWrap;
}

std::vector<Piece> programStreamSectors(const std::vector<PsTrack>& tracks,
                                        const PsOptions& options) {
  std::vector<Piece> sectors;
  std::int64_t scr = 0;
  const bool mpeg1 = options.mpeg1;
  {
    Bytes s = packHeader(scr, mpeg1);
    const Bytes system = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0x1E, 0xFF,
                          0xFE, 0xE1, 0x7F, 0xB9, 0xE0, 0xE8, 0xBD, 0xE0, 0x20};
    s.insert(s.end(), system.begin(), system.end());
    const Bytes pad = paddingPacket(kSector - s.size());
    s.insert(s.end(), pad.begin(), pad.end());
    sectors.push_back({s});
  }
  std::vector<Elementary> es;
  for (const PsTrack& t : tracks) es.push_back(elementary(t.frames));
  std::vector<std::size_t> done(tracks.size(), 0);
  int audioSectors = 0;
  int videoSectors = 0;
  // Each pass gives every unfinished track one sector and advances the clock reference by 300 per
  // sector, until every track's bytes are written.
  for (bool more = true; more;) {
    more = false;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      const Elementary& e = es[t];
      if (done[t] >= e.bytes.size()) continue;
      more = true;
      scr += 300;
      const std::size_t from = done[t];
      const std::size_t n = std::min(options.payload, e.bytes.size() - from);
      // The first frame that starts in this packet, if any.
      auto it = std::lower_bound(e.starts.begin(), e.starts.end(), from);
      std::optional<std::int64_t> pts;
      std::size_t pointer = 0;
      std::uint8_t count = 0;
      // pointer is where that frame starts in the payload, counted from 1, and count is how many
      // frames start in it. Both go in the 4-byte substream header ahead of the audio.
      if (it != e.starts.end() && *it < from + n) {
        const auto index = static_cast<std::int64_t>(it - e.starts.begin());
        pts = framePts(tracks[t].rate, tracks[t].firstPts, index);
        pointer = *it - from + 1;
        for (auto j = it; j != e.starts.end() && *j < from + n; ++j) ++count;
      }
      Bytes body = {static_cast<std::uint8_t>(tracks[t].substream), count};
      put16(body, pointer);
      body.insert(body.end(), e.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                  e.bytes.begin() + static_cast<std::ptrdiff_t>(from + n));
      if (tracks[t].scrambled)
        for (std::size_t i = 4; i < body.size(); ++i) body[i] ^= 0x5A;
      done[t] += n;
      Bytes s = packHeader(scr, mpeg1);
      const std::size_t space = kSector - s.size();
      // The fewest bytes this PES packet can take: its fixed header, the timestamp (or MPEG-1's
      // 0x0F) and the body.
      const std::size_t least = (mpeg1 ? 6 + (pts ? 5 : 1) : 9 + (pts ? 5 : 0)) + body.size();
      // Stuffing in the PES header fills the sector; a short last packet leaves room for a
      // padding packet instead.
      const std::size_t stuffing = mpeg1 ? 16 : 250;
      // With MPEG-2, 2,015 payload bytes and a timestamp, the body is 2,019 bytes and least is
      // 2,033, leaving 1 byte of the 2,034-byte space as stuffing. A 100-byte payload with a
      // timestamp has least 118 and leaves 1,916, too many, so the packet stays at 118 bytes and
      // padding follows.
      const std::size_t pes = space - least <= stuffing ? space : least;
      Bytes packet = mpeg1 ? mpeg1PesPacket(0xBD, pts, body, pes) : pesPacket(0xBD, pts, body, pes);
      if (tracks[t].scrambled && !mpeg1) packet[6] |= 0x10;  // PES_scrambling_control 01

      s.insert(s.end(), packet.begin(), packet.end());
      if (s.size() < kSector) {
        // A padding packet needs room for its own 6-byte header.
        if (kSector - s.size() < 6) throw std::logic_error("no room for padding");
        const Bytes pad = paddingPacket(kSector - s.size());
        s.insert(s.end(), pad.begin(), pad.end());
      }
      sectors.push_back({s, static_cast<int>(t), from, from + n});
      // audioSectors counts the sectors of all tracks together, so a video packet follows every
      // videoEvery-th audio sector, whichever track it holds.
      if (options.videoEvery > 0 && ++audioSectors % options.videoEvery == 0) {
        Bytes v = packHeader(scr, mpeg1);
        // Only the first video packet is dated (g++ 12 takes a copied optional here for one
        // that may be uninitialized, so the value goes through as a plain number).
        const bool first = videoSectors++ == 0;
        const bool dated = !mpeg1 && first && options.videoPts.has_value();
        const std::int64_t pts = options.videoPts.value_or(0);
        // The picture is sized so the video packet fills the rest of the sector with no stuffing:
        // 7 header bytes for MPEG-1 without a timestamp, 9 for MPEG-2, plus 5 when dated.
        Bytes picture(kSector - v.size() - (mpeg1 ? 7 : 9) - (dated ? 5 : 0), 0x5A);
        const Bytes video = mpeg1 ? mpeg1PesPacket(0xE0, std::nullopt, picture, kSector - v.size())
                            : dated ? pesPacket(0xE0, pts, picture, kSector - v.size())
                                    : pesPacket(0xE0, std::nullopt, picture, kSector - v.size());
        v.insert(v.end(), video.begin(), video.end());
        sectors.push_back({v});
      }
    }
  }
  return sectors;
}

namespace {

class TsWriter {
 public:
  // Keeps references to options and out, which must outlive the writer.
  TsWriter(const TsOptions& options, std::vector<Piece>& out) : options_(options), out_(out) {}

  // One PES packet's or table's bytes as packets of pid; the first flags discontinuity.
  // data[skip, end) are the track's bytes [from, ...).
  void put(int pid, const Bytes& data, int pes, bool discontinuity, bool scrambled, bool section,
           int track = -1, std::size_t skip = 0, std::size_t from = 0,
           std::optional<std::int64_t> pcr = std::nullopt) {
    std::size_t at = 0;
    // The loop runs at least once, so empty data still yields one packet.
    for (bool first = true; first || at < data.size(); first = false) {
      Bytes p = {0x47, static_cast<std::uint8_t>((first ? 0x40 : 0x00) | ((pid >> 8) & 0x1F)),
                 static_cast<std::uint8_t>(pid), 0};
      const bool flag = first && discontinuity;
      const bool clock = first && pcr.has_value();
      const std::size_t pointer = section && first ? 1 : 0;
      const std::size_t remaining = data.size() - at;
      // A PES packet ends its last packet: the adaptation field takes up the rest.
      std::size_t payload =
          std::min(remaining, 184 - pointer - (flag || clock ? 2 : 0) - (clock ? 6 : 0));
      // A table's packets have no adaptation field: the pointer field takes one byte of the first
      // packet, and 0xFF stuffing fills the last packet after the section.
      if (section) payload = std::min(remaining, 184 - pointer);
      // For a PES packet, whatever the payload leaves of 184 bytes becomes the adaptation field. A
      // 200-byte PES packet gives 184 payload bytes, then 16 with a 168-byte field (length byte
      // 167, flags byte, 166 bytes of 0xFF). A flag reserves 2 bytes and a clock 8 in the first
      // packet.
      const std::size_t adaptation = section ? 0 : 184 - payload;
      // counters_ persists across put calls, so each PID's 4-bit counter runs through the whole
      // stream; pid must be below 8192.
      const int cc = counters_[pid]++ & 0x0F;
      // 0x80 sets scrambling control to 10; 0x30 means adaptation field and payload, 0x10 payload
      // only.
      p[3] = static_cast<std::uint8_t>((scrambled ? 0x80 : 0x00) | (adaptation ? 0x30 : 0x10) | cc);
      if (adaptation > 0) {
        p.push_back(static_cast<std::uint8_t>(adaptation - 1));
        // An adaptation field of 1 byte is its length byte alone, with no flags byte.
        if (adaptation > 1)
          p.push_back(static_cast<std::uint8_t>((flag ? 0x80 : 0x00) | (clock ? 0x10 : 0x00)));
        if (clock) {
          // 33 bits of base, 6 reserved, 9 of extension (0 here).
          const std::uint64_t base = static_cast<std::uint64_t>(*pcr);
          // Bits 32..1 of the base go in four bytes, then bit 0 above six reserved 1 bits and the
          // extension's top bit, then the extension's low byte.
          for (int shift = 25; shift >= 1; shift -= 8)
            p.push_back(static_cast<std::uint8_t>(base >> shift));
          p.push_back(static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E));
          p.push_back(0x00);
        }
        p.resize(4 + adaptation, 0xFF);
      }
      if (pointer) p.push_back(0x00);
      p.insert(p.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + payload));
      at += payload;
      p.resize(188, 0xFF);  // a table's packet ends in stuffing bytes
      Piece packet;
      packet.pes = pes;
      packet.unitStart = first;
      packet.track = track;
      // The packet's share of data is [at - payload, at); clamping it to skip drops the PES
      // header. With skip 14 and from 0, a first packet of 184 bytes carries track bytes [0, 170)
      // and the next 184 carry [170, 354). A packet holding only header bytes gets an empty range.
      if (track >= 0) {
        const std::size_t begin = std::max(at - payload, skip);
        const std::size_t end = std::max(at, skip);
        packet.from = from + begin - skip;
        packet.to = from + end - skip;
      }
      if (options_.packetSize == 192) {
        // The 4-byte prefix is this packet's index in the whole output times 1,000, most
        // significant byte first.
        const auto stamp = static_cast<std::uint32_t>(out_.size()) * 1000;
        packet.bytes = {static_cast<std::uint8_t>(stamp >> 24),
                        static_cast<std::uint8_t>(stamp >> 16),
                        static_cast<std::uint8_t>(stamp >> 8), static_cast<std::uint8_t>(stamp)};
      }
      packet.bytes.insert(packet.bytes.end(), p.begin(), p.end());
      if (options_.packetSize == 204) packet.bytes.resize(204, 0xA5);
      out_.push_back(packet);
    }
  }

 private:
  const TsOptions& options_;
  std::vector<Piece>& out_;
  int counters_[8192] = {};
};

Bytes sealSection(Bytes s) {
  // Appends engine::mpegCrc32 of the whole section, most significant byte first.
  const std::uint32_t crc = engine::mpegCrc32(s.data(), s.size());
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<std::uint8_t>(crc >> shift));
  return s;
}

// A section: table id, then length (body + 5 header bytes after it + 4 CRC), then body.
Bytes section(int tableId, int idExtension, const Bytes& body, int version = 0,
              bool current = true) {
  Bytes s = {static_cast<std::uint8_t>(tableId)};
  // The length counts what follows it: 5 header bytes, the body and the CRC. A one-program table
  // with 4 body bytes has length 13 and 16 bytes in all.
  const std::size_t length = 5 + body.size() + 4;
  s.push_back(static_cast<std::uint8_t>(0xB0 | (length >> 8)));
  s.push_back(static_cast<std::uint8_t>(length));
  put16(s, static_cast<std::size_t>(idExtension));
  // Reserved 11, the 5-bit version, then current_next. The section number and last section number
  // are both 0, so each table is a single section.
  s.push_back(static_cast<std::uint8_t>(0xC0 | ((version & 0x1F) << 1) | (current ? 1 : 0)));
  s.insert(s.end(), {0x00, 0x00});
  s.insert(s.end(), body.begin(), body.end());
  return sealSection(s);
}

}  // namespace

std::vector<Piece> transportStreamPackets(const std::vector<TsTrack>& tracks,
                                          const TsOptions& options) {
  std::vector<Piece> out;
  TsWriter writer(options, out);
  if (options.tables) {
    // Programs are listed in the order their first track appears, each pointing at PID mapPidBase
    // + program in the table on PID 0.
    std::vector<int> programs;
    for (const TsTrack& t : tracks)
      if (std::find(programs.begin(), programs.end(), t.program) == programs.end())
        programs.push_back(t.program);
    Bytes pat;
    for (int program : programs) {
      put16(pat, static_cast<std::size_t>(program));
      put16(pat, static_cast<std::size_t>(0xE000 | (options.mapPidBase + program)));
    }
    writer.put(0, section(0x00, 1, pat), -1, false, false, true);
    for (int program : programs) {
      Bytes pmt;
      // Every map names the first track's PID as the clock PID, whatever its program; tracks is
      // non-empty here because programs is.
      put16(pmt, 0xE000 | static_cast<std::size_t>(tracks.front().pid));  // PCR PID
      put16(pmt, 0xF000);
      for (const TsTrack& t : tracks) {
        if (t.program != program) continue;
        pmt.push_back(static_cast<std::uint8_t>(t.streamType));
        put16(pmt, 0xE000 | static_cast<std::size_t>(t.pid));
        Bytes info;
        // An optional 3-byte descriptor (the tag, length 1, a zero byte) comes first, then the
        // extra descriptors, with their total in the 12-bit info length.
        if (t.descriptor != 0) info = {static_cast<std::uint8_t>(t.descriptor), 0x01, 0x00};
        info.insert(info.end(), t.descriptors.begin(), t.descriptors.end());
        put16(pmt, 0xF000 | info.size());
        pmt.insert(pmt.end(), info.begin(), info.end());
      }
      Bytes map = section(0x02, program, pmt, options.mapVersion, options.mapCurrent);
      // Flipping the CRC's last bit makes the map fail its check while every other byte stays as
      // built.
      if (options.mapCrcBroken) map.back() ^= 0x01;
      writer.put(options.mapPidBase + program, map, -1, false, false, true);
    }
  }
  if (options.videoPts) {
    const Bytes picture(100, 0x5A);
    writer.put(options.videoPid, pesPacket(0xE0, options.videoPts, picture, 9 + 5 + 100), -1, false,
               false, false);
  }
  std::vector<std::size_t> next(tracks.size(), 0);
  std::vector<std::size_t> offset(tracks.size(), 0);
  std::vector<int> pesCount(tracks.size(), 0);
  for (bool more = true; more;) {
    more = false;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      const TsTrack& track = tracks[t];
      if (next[t] >= track.frames.size()) continue;
      more = true;
      const std::size_t first = next[t];
      // Each turn packs up to framesPerPes frames into one PES packet; the last may hold fewer.
      const std::size_t last =
          std::min(track.frames.size(), first + static_cast<std::size_t>(track.framesPerPes));
      Bytes body;
      for (std::size_t i = first; i < last; ++i)
        body.insert(body.end(), track.frames[i].begin(), track.frames[i].end());
      next[t] = last;
      Bytes pes = {0x00, 0x00, 0x01, 0xBD};
      // The length counts 3 flag bytes, the 5-byte timestamp and the body; a body over 65,527
      // bytes gives 0, an unbounded length.
      put16(pes, body.size() + 8 > 0xFFFF ? 0 : body.size() + 8);
      // Data alignment set, timestamp only, 5 header bytes.
      pes.insert(pes.end(), {0x84, 0x80, 0x05});
      putPts(pes, framePts(track.rate, track.firstPts, static_cast<std::int64_t>(first),
                           track.samplesPerFrame));
      pes.insert(pes.end(), body.begin(), body.end());
      const int n = pesCount[t]++;
      const bool discontinuity =
          std::find(track.discontinuities.begin(), track.discontinuities.end(), n) !=
          track.discontinuities.end();
      std::optional<std::int64_t> pcr;
      // The clock runs 9,000 ticks (0.1 s at 90 kHz) behind the PES packet's timestamp.
      if (track.pcr)
        pcr = framePts(track.rate, track.firstPts, static_cast<std::int64_t>(first),
                       track.samplesPerFrame) -
              9000;
      writer.put(track.pid, pes, n, discontinuity, track.scrambled, false, static_cast<int>(t),
                 pes.size() - body.size(), offset[t], pcr);
      offset[t] += body.size();
    }
  }
  return out;
}

Bytes joinPieces(const std::vector<Piece>& pieces) {
  Bytes out;
  for (const Piece& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

}  // namespace tolvane::test
