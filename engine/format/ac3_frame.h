// The AC-3 frame check: whether a good frame of a known stream starts at a position, and if
// not, why. The constants, the header and the CRC words it is built on have units of their
// own (ac3_tables, ac3_header, ac3_crc), included here for callers that want the frame whole.
// Everything here reads only the bytes it is handed, so the scan, the writer and the tests
// can call it on a buffer or a frame built in memory alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/format/ac3_crc.h"
#include "engine/format/ac3_header.h"
#include "engine/format/ac3_tables.h"

namespace tolvane::engine {

// What every good frame of a stream has in common after detection.
struct StreamFormat {
  std::uint32_t sampleRate = 0;  // Hz
  std::uint16_t bitrate = 0;     // kbit/s
};

enum class FrameFault {
  None,
  Sync,       // no sync word at the position
  Header,     // impossible header, another rate or bitrate, or not AC-3
  Truncated,  // the bytes available end before the frame the header describes
  Crc,        // a CRC word does not check
};

struct FrameCheck {
  std::size_t frameBytes = 0;  // the good frame's size; 0 unless fault is None
  FrameFault fault = FrameFault::Sync;
};

// Whether a good frame of the stream starts at at, with available bytes readable from
// there. At 44.1 kHz either code of the bitrate is accepted, so padded and unpadded frames
// both pass; the length always comes from the frame's own code byte.
FrameCheck checkFrame(const std::uint8_t* at, std::size_t available, const StreamFormat& expected);

// A frame of any AC-3 format that passes every check; its header in *header when it does.
FrameCheck checkAnyFrame(const std::uint8_t* at, std::size_t available, Ac3Header* header);

// What sets one section of a stream apart from the next where a broadcast switches at a
// programme boundary: rate, bitrate and channel layout.
struct FrameFormat {
  std::uint32_t sampleRate = 0;  // Hz
  std::uint16_t bitrate = 0;     // kbit/s
  std::uint8_t acmod = 0;
  bool lfeon = false;
  friend bool operator==(const FrameFormat&, const FrameFormat&) = default;
  StreamFormat stream() const { return {sampleRate, bitrate}; }
};

inline FrameFormat frameFormatOf(const Ac3Header& h) {
  return {h.sampleRate, h.bitrate, h.acmod, h.lfeon};
}

// A layout as front/rear channels: "1+1", "2/0", "3/2+LFE".
std::string layoutText(std::uint8_t acmod, bool lfeon);

}  // namespace tolvane::engine
