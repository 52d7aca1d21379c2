// Detection under the precise rules: the stream's frame length, bitrate, sample rate and
// channel layout come from frames that pass every check (sync word, header, both CRCs), so
// a sync word inside audio data decides nothing. The lines logged keep the default form.
#pragma once

#include "engine/run/run_context.h"

namespace tolvane::engine {

// Bytes from the start of the source looked at: enough for hundreds of frames, so that a
// damaged start still leaves good frames to decide from.
inline constexpr std::int64_t kPreciseDetectionWindow = 4 << 20;

PhaseResult detectPreciseFormat(RunContext& context);

}  // namespace tolvane::engine
