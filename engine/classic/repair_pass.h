// The one pass over the source: the frame map scan produces the frame table entry by
// entry, the bad frame report collects what it will list, and the repair writer writes the
// target from the scan's own buffer as the entries come. Each source byte beyond the
// detection window is read once. What the report and the writer log waits until the scan
// has ended, so the log reads as if the phases had run one after the other.
#pragma once

#include "engine/classic/frame_map_scan.h"
#include "engine/run/run_context.h"

namespace tolvane::engine {

// Logs "Scanning..." and opens the source again for the pass. observer, when given, sees every
// entry as well (tests look at the frame table with it).
PhaseResult scanReportAndWrite(RunContext& context, ScanEvents* observer = nullptr);

}  // namespace tolvane::engine
