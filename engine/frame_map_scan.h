// Frame map scan: walks the source from one expected boundary to the next and
// records each good frame or bad stretch in the FrameTable.
#pragma once

#include "engine/run_context.h"

namespace tolvane::engine {

// Leaves the source open in the context for the repair writer.
PhaseResult scanFrameMap(RunContext& context);

}  // namespace tolvane::engine
