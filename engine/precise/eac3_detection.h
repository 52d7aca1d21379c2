// Detection of E-AC-3 streams under the precise rules: which of the two syntaxes a source is
// written in, decided from frames that pass every check, so that a stray sync word or
// bitstream id decides nothing; for E-AC-3, the shape and typical size of its time slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/run/run_context.h"

namespace tolvane::engine {

// Whether the bytes hold good E-AC-3 slots and more good E-AC-3 frames than good AC-3
// frames. wholeSource: the bytes are the whole source, not its first part.
bool looksLikeEac3(const std::uint8_t* data, std::size_t size, bool wholeSource = true);

// The same for the start of a file, for front ends that tell the user after a run under the
// default rules, which cannot read E-AC-3, to use the precise ones. A file that cannot be
// read is no E-AC-3 stream here: the run has already said what is wrong with it.
bool sourceLooksLikeEac3(const std::string& path);

// The phase: when the detection window holds an E-AC-3 stream, fills state.eac3 and logs
// the three lines in their usual form (frame length: the slot's most common size; bitrate
// from that size, the rate and the blocks); otherwise the AC-3 detection decides.
PhaseResult detectPreciseStream(RunContext& context);

}  // namespace tolvane::engine
