// Builds AC-3 frames inside a test: a header with every field where an encoder puts it, a
// random body in place of audio, and both CRC words solved, so the engine's frame check
// passes them as it passes an encoder's frames and fails them wherever a test breaks a byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/support/stream_builder.h"

namespace tolvane::test {

// The CRC of the frame check written the slow, obvious way, one bit at a time, so the
// engine's fast paths are held against a definition rather than against themselves.
std::uint16_t bitwiseCrc(const std::uint8_t* p, std::size_t n, std::uint16_t state = 0);

// Where the first CRC region of a frame of frameBytes ends, in bytes.
std::size_t fiveEighths(std::size_t frameBytes);

// Writes crc1 and crc2 so that both regions of the frame check.
void sealFrame(Bytes& frame);

// The header fields in stream order; the defaults are 48 kHz, 448 kbit/s, AC-3, stereo.
struct HeaderFields {
  int fscod = 0, frmsizecod = 30, bsid = 8, bsmod = 0, acmod = 2;
  int cmixlev = 0, surmixlev = 0, dsurmod = 0, lfeon = 0;
};

// The header fields of a rate, frame-size code and layout, the others left at their defaults.
HeaderFields fields(int fscod, int frmsizecod, int acmod, int lfeon);

// The first kHeaderBytes bytes of a frame as an encoder writes them (CRC word 0).
Bytes headerBytes(const HeaderFields& h);

// A whole frame of the size its code byte gives, with a body drawn from seed and both CRC
// words right.
Bytes makeFrame(const HeaderFields& h, std::uint32_t seed);

}  // namespace tolvane::test
