// Bad frame report: lists the bad stretches and decides whether a repair follows.
#pragma once

#include "engine/run_context.h"

namespace tolvane::engine {
PhaseResult reportBadFrames(RunContext& context);
}  // namespace tolvane::engine
