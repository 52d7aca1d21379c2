// Repair writer: creates the target, copies good frames and puts whole replacement
// frames in the place of every bad stretch.
#pragma once

#include "engine/run_context.h"

namespace tolvane::engine {
PhaseResult writeRepair(RunContext& context);
}  // namespace tolvane::engine
