// Replacement frame source: loads the silence frame for the stream's sample rate
// and bitrate from the library below startDirectory.
#pragma once

#include <string>

#include "engine/run/run_context.h"

namespace tolvane::engine {

// startDirectory + "/silence/" + rate + "/sil" + bitrate + ".dat"
std::string silencePath(const RunContext& context);

PhaseResult loadReplacementFrame(RunContext& context);

}  // namespace tolvane::engine
