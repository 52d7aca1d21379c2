// The replacement frame under the precise rules on an E-AC-3 source: one small silent
// substream 0 frame in the stream's rate, blocks and layout, from
// silence/eac3/RATE/LAYOUT/blocksN.dat below the library root, which the pass pads to the
// size of the slot it replaces. Without one the previous good slot stands in, and the log
// says so; so it does when substream 0 silence has to stand in for a slot with dependent
// substreams, whose channels then fall silent in a layout of their own.
#pragma once

#include "engine/run/run_context.h"

namespace tolvane::engine {

// For an AC-3 source, the AC-3 replacement frame.
PhaseResult loadPreciseStreamReplacement(RunContext& context);

}  // namespace tolvane::engine
