// The one pass under the precise rules, AC-3 frames or E-AC-3 slots alike: the scan hands
// each unit and stretch on, the codec's count rule gives every stretch its number of units,
// the report collects its lines and the writer writes the target, as the default pass does
// with its own rules.
#pragma once

#include "engine/run/run_context.h"

namespace tolvane::engine {

PhaseResult preciseScanReportAndWrite(RunContext& context);

}  // namespace tolvane::engine
