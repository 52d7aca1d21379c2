// The AC-3 frame check: whether a good frame of a known stream starts at a position, and if
// not, why. The constants, the header and the CRC words it is built on have units of their
// own (ac3_tables, ac3_header, ac3_crc), included here for callers that want the frame whole.
// Everything here reads only the bytes it is handed, so the scan, the writer and the tests
// can call it on a buffer or a frame built in memory alike.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace tolvane::engine
