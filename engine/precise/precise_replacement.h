// The replacement frame under the precise rules: silence in the stream's own channel layout,
// sample rate and bitrate, from silence/RATE/LAYOUT/silBITRATE.dat below the library root,
// so that a decoder never switches channels at a repaired place. The file must hold a good
// frame of the stream (header and both CRCs checked as the scan checks them). Without such a
// file the previous good frame stands in, and the log says so.
#pragma once

#include <cstdint>
#include <string>

#include "engine/run/run_context.h"

namespace tolvane::engine {

// The library's folder name of a layout: front.rear channels ("1.0" to "3.2"), "-lfe" when
// the LFE channel is on; empty for dual mono, which has no silence file.
std::string layoutFolder(std::uint8_t acmod, bool lfeOn);

PhaseResult loadPreciseReplacement(RunContext& context);

}  // namespace tolvane::engine
