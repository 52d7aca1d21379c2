// What the MPEG containers AC-3 travels in share: how a source is told to be one, the
// presentation timestamps, the table checksum and how a track is named (the track itself is
// described in engine/run/track_info.h, beside the run state that keeps it). The
// demultiplexers hand a track's bytes on through TrackSink, so the scan never knows which
// container the bytes came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/format/ac3_frame.h"
#include "engine/format/eac3_frame.h"
#include "engine/io/byte_file.h"
#include "engine/run/track_info.h"

namespace tolvane::engine {

struct SourceProbe {
  SourceKind kind = SourceKind::Raw;
  // Transport streams: 188, 192 with a 4-byte timestamp in front, or 204 with 16 bytes of
  // Reed-Solomon parity behind (which nothing here checks: the counters and the frames' own
  // checks find what it would have corrected).
  int packetSize = 0;
};

// Bytes from the start of a source that decide its kind: room for dozens of packets.
inline constexpr std::size_t kProbeBytes = 64 << 10;

// The length of the pack header (MPEG-2's or MPEG-1's) at p whose marker bits are right; 0
// when there is none there.
std::size_t packHeaderLength(const std::uint8_t* p, std::size_t available);

// Decides a source's kind from its first bytes. A source that begins with an AC-3 sync word is
// raw, whatever follows; a container is recognised only when its first packets parse: a
// transport stream by its sync byte at five packet boundaries in a row and a table or a PES
// packet among its first packets, a program stream by a pack header whose marker bits are
// right followed by a system header or a PES packet (or, its first pack lost, by a PES
// packet whose length ends at the next pack or packet). Anything else is raw.
SourceProbe probeSource(const std::uint8_t* data, std::size_t size);
// The same on a file's first kProbeBytes; a file that cannot be read is left to the run,
// which reports it as it always has, so it reads as raw here.
SourceProbe probeSourceFile(const std::string& path);
// The same through a file the caller holds open; its position is left alone.
SourceProbe probeSourceFile(ByteFile& file);

// Presentation timestamps count a 90 kHz clock in 33 bits.
inline constexpr std::int64_t kPtsClock = 90000;
inline constexpr std::int64_t kPtsWrap = std::int64_t{1} << 33;

// The 33-bit timestamp coded in five bytes of a PES header (with its marker bits); empty when
// a marker bit is wrong.
std::optional<std::int64_t> readPts(const std::uint8_t* p);
// b - a as the clock runs, across its wrap: in [-2^32, 2^32).
std::int64_t ptsDistance(std::int64_t a, std::int64_t b);
// hh:mm:ss.mmm of a time in 90 kHz ticks, rounded to the millisecond.
std::string ptsClockText(std::int64_t ticks);
// Where a track starting at trackPts lies against the first video frame at videoPts, as a
// user hands it to a muxer's sync option: "00:00:00.120 after the video" (or "before").
std::string videoOffsetText(std::int64_t trackPts, std::int64_t videoPts);

// The CRC-32 of MPEG tables (generator 0x04C11DB7, register starting at all ones, most
// significant bit first); a section with its CRC word appended gives 0.
std::uint32_t mpegCrc32(const std::uint8_t* data, std::size_t size);

const char* codecName(AudioCodec codec);

// "PID 0x1100" or "stream 0xBD/0x80": how a log line names where a track lives.
std::string trackPlace(const TrackInfo& track);
// One line of --list-tracks.
std::string trackListLine(const TrackInfo& track);

// What a demultiplexer hands on of one track, in file order.
class TrackSink {
 public:
  virtual ~TrackSink() = default;
  // A PES packet of the track begins. firstUnit is where in its payload the first frame that
  // starts in it begins, when the container says so (-1 when it does not); pts belongs to
  // that frame. discontinuity: the container marks a break of its clock here.
  virtual void pesStart(std::optional<std::int64_t> pts, std::int64_t firstUnit, bool discontinuity,
                        std::int64_t fileOffset) = 0;
  // Payload bytes of the track, as they follow each other; fileOffset is where the first
  // of them lies in the source.
  virtual void payload(const std::uint8_t* bytes, std::size_t n, std::int64_t fileOffset) = 0;
  // Bytes of the track are missing here: a packet lost, a damaged packet or sector skipped.
  virtual void lost(std::int64_t fileOffset) = 0;
  // The container's packet counter repeated with other data at fileOffset: a muxer's fault
  // (the packet is read as a new one) or exactly a counter's round of packets lost.
  virtual void counterRepeated(std::int64_t /*fileOffset*/) {}
  // A packet of the track is scrambled: its bytes cannot be read, and are missing here.
  virtual void scrambled(std::int64_t fileOffset) { lost(fileOffset); }
};

}  // namespace tolvane::engine
