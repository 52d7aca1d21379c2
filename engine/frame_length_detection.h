/*
 * Declares one run phase that takes the shared RunContext and returns a PhaseResult.
 */
#pragma once

#include "engine/repair_run.h"

namespace tolvane::engine {
PhaseResult detectFrameLength(RunContext& context);
}  // namespace tolvane::engine
