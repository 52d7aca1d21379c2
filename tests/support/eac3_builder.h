// Builds E-AC-3 frames inside a test: the header with every field where an encoder puts it,
// a random body in place of audio, and the CRC word solved, so the engine's checks pass them
// as they pass an encoder's frames and fail them wherever a test breaks a byte.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/stream_builder.h"

namespace tolvane::test {

// The header fields in stream order; the defaults are an independent substream 0, 48 kHz,
// six blocks, stereo.
struct Eac3Fields {
  int strmtyp = 0, substreamid = 0;
  int fscod = 0, fscod2 = 0, numblkscod = 3;
  int acmod = 2, lfeon = 0, bsid = 16;
  int chanmap = -1;  // a dependent frame's channel map; -1 leaves it out
};

// The fields of an independent substream 0 frame of a rate code, blocks code and layout.
Eac3Fields eac3Fields(int fscod, int numblkscod, int acmod, int lfeon);
// A dependent frame's fields for the frame before it, with a channel map of its own.
Eac3Fields dependentOf(const Eac3Fields& independent, int acmod, int lfeon, int chanmap);

// A whole frame of frameBytes (even, at least 16) with a body drawn from seed, free of sync
// words, and the CRC word right.
Bytes makeEac3Frame(const Eac3Fields& h, int frameBytes, std::uint32_t seed);

// One time slot: a frame of each fields and size in turn.
Bytes makeEac3Slot(const std::vector<Eac3Fields>& frames, const std::vector<int>& sizes,
                   std::uint32_t seed);

}  // namespace tolvane::test
