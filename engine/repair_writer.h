#pragma once

#include "engine/repair_run.h"

namespace tolvane::engine {
PhaseResult writeRepair(RunContext& context);
}  // namespace tolvane::engine
