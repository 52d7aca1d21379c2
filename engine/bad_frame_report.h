#pragma once

#include "engine/repair_run.h"

namespace tolvane::engine {
PhaseResult reportBadFrames(RunContext& context);
}  // namespace tolvane::engine
