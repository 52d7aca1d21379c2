// Frame length detection: the most frequent distance between sync words in the
// first 23,040 bytes of the source, with the bitrate and sample rate it implies.
#pragma once

#include "engine/run/run_context.h"

namespace tolvane::engine {
PhaseResult detectFrameLength(RunContext& context);
}  // namespace tolvane::engine
