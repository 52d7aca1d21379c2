// Replacement count rule: how many whole frames take the place of one bad stretch.
#pragma once

#include <cstdint>

#include "engine/run_log.h"

namespace tolvane::engine {

inline constexpr std::int64_t kCountRuleStep = 2016;  // bytes
inline constexpr int kCountRuleTries = 32;            // k = 0 to 31

struct ReplacementCounters {
  std::int64_t addedFrames = 0;     // may go below 0
  std::int64_t remainderCarry = 0;  // between 0 and frameLength - 1 between two stretches
};

struct ReplacementCount {
  bool fitting = false;
  std::int64_t replacementCount = 0;
};

// Logs "Accidental bad frame with length ..." for an accidental stretch before returning.
ReplacementCount countReplacementFrames(std::int64_t length, std::int64_t offset,
                                        std::int32_t frameLength, ReplacementCounters& counters,
                                        RunLog& log);

}  // namespace tolvane::engine
