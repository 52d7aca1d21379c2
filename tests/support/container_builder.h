// Builds the containers AC-3 travels in, inside a test: DVD-style program streams cut into
// 2,048-byte sectors and transport streams cut into packets, each piece kept apart, so that a
// test can lose, zero or garble exactly the sectors or packets it means to and knows which
// frames went with them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tests/support/stream_builder.h"

namespace tolvane::test {

inline constexpr std::size_t kSector = 2048;

// The timestamp of frame index of a track at rate Hz whose first frame is dated first and
// whose frames last samples each, as a muxer writes it: the exact time rounded to the 90 kHz
// clock, wrapped to 33 bits.
std::int64_t framePts(int rate, std::int64_t first, std::int64_t index, int samples = 1536);

struct PsTrack {
  int substream = 0x80;
  std::vector<Bytes> frames;
  int rate = 48000;
  std::int64_t firstPts = 45000;
  // Its PES packets say they are scrambled, and their audio (not the substream header, which
  // a DVD leaves in a sector's clear first bytes) is garbled.
  bool scrambled = false;
};

struct PsOptions {
  // Audio bytes in each sector (2,016 at most); a DVD muxer puts 2,012 to 2,021 there.
  std::size_t payload = 2015;
  // A video packet (stream 0xE0) after every this many audio sectors; 0 for none.
  int videoEvery = 0;
  // The first video packet's timestamp; none: no video packet carries one.
  std::optional<std::int64_t> videoPts{};
  // MPEG-1's 12-byte pack headers and PES headers (stuffing, then the timestamp or 0x0F),
  // a padding packet after a short one, as an MPEG-1 muxer cutting 2,048-byte packs writes.
  bool mpeg1 = false;
};

// A piece of a container (a sector, a packet) and the bytes of its track it carries.
struct Piece {
  Bytes bytes;
  int track = -1;        // index into the tracks given; -1 for tables, padding and video
  std::size_t from = 0;  // the track's bytes [from, to) (frames back to back)
  std::size_t to = 0;
  int pes = -1;            // transport streams: the track's PES packet, counted from 0
  bool unitStart = false;  // transport streams: the first packet of a PES packet or table
};

// Sector 0 holds a pack header, a system header and padding; then each sector is a pack
// header and one PES packet of one track (and padding, when it is short), the tracks taking
// turns. A packet in which a frame
// starts carries the timestamp of that frame and the DVD substream header's pointer to it.
std::vector<Piece> programStreamSectors(const std::vector<PsTrack>& tracks,
                                        const PsOptions& options = {});

struct TsTrack {
  int pid = 0x100;
  int program = 1;
  // 0x81, or 0x06 with descriptor (0x6A: DVB's AC-3 descriptor, 0x7A: its E-AC-3 one; 0 for
  // none); other types (0x84 and 0x87 for E-AC-3) make tracks of other codecs.
  int streamType = 0x81;
  int descriptor = 0;
  // More descriptors of the map entry, as they are (a DVB channel's language, component and
  // registration descriptors make a map run over several packets).
  Bytes descriptors;
  // The track's frames; for E-AC-3 its time slots, each lasting samplesPerFrame.
  std::vector<Bytes> frames;
  int rate = 48000;
  int samplesPerFrame = 1536;
  std::int64_t firstPts = 126000;
  int framesPerPes = 1;
  // PES packets (counted from 0) whose first packet flags a discontinuity.
  std::vector<int> discontinuities;
  bool scrambled = false;
  // Each PES packet's first packet carries the program clock (a PCR), as on a PID that is
  // both the audio and the clock.
  bool pcr = false;
};

struct TsOptions {
  // Or 192, with a 4-byte timestamp in front of each packet, or 204, with 16 bytes of
  // Reed-Solomon parity behind it (here only their room).
  int packetSize = 188;
  bool tables = true;       // a program table and a program map in front
  int mapPidBase = 0x1000;  // program n's map is on PID mapPidBase + n
  // One video PES packet (stream 0xE0, on videoPid) with this timestamp right after the
  // tables; none: no video.
  std::optional<std::int64_t> videoPts{};
  int videoPid = 0x1E0;
  int mapVersion = 0;
  bool mapCurrent = true;  // false: the maps are sent ahead, not in force yet
  bool mapCrcBroken = false;
};

// The tables, then each track's PES packets, the tracks taking turns PES by PES.
std::vector<Piece> transportStreamPackets(const std::vector<TsTrack>& tracks,
                                          const TsOptions& options = {});

Bytes joinPieces(const std::vector<Piece>& pieces);

}  // namespace tolvane::test
