// Bad frame report: lists the bad stretches and decides whether a repair follows.
#pragma once

#include "engine/repair_run.h"

namespace tolvane::engine {
PhaseResult reportBadFrames(RunContext& context);
}  // namespace tolvane::engine
