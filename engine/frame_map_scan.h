#pragma once

#include "engine/repair_run.h"

namespace tolvane::engine {
PhaseResult scanFrameMap(RunContext& context);
}  // namespace tolvane::engine
