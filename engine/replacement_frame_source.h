/*
 * Declares the phase step that loads a replacement frame for a run.
 */
#pragma once

#include "engine/repair_run.h"

namespace tolvane::engine {
PhaseResult loadReplacementFrame(RunContext& context);
}  // namespace tolvane::engine
