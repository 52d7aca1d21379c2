// The one pass under the precise rules: their scan hands each frame and stretch on, the
// count rule gives every stretch its number of frames, the report collects its lines and
// the writer writes the target, as the default pass does with its own rules.
#pragma once

#include "engine/precise/precise_scan.h"
#include "engine/run/run_context.h"

namespace tolvane::engine {

// observer, when given, sees every frame and stretch as well, counted.
PhaseResult preciseScanReportAndWrite(RunContext& context, PreciseEvents* observer = nullptr);

}  // namespace tolvane::engine
