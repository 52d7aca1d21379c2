/*
 * Decides how many whole frames replace one bad stretch: a stretch whose length plus some multiple
 * of 2016 bytes (k from 0 to 31) divides evenly into frames is fitting, and any other is logged as
 * accidental and rounded down, with its leftover bytes carried from stretch to stretch.
 */
#include "engine/replacement_count_rule.h"

#include <string>

namespace tolvane::engine {

ReplacementCount countReplacementFrames(std::int64_t length, std::int64_t offset,
                                        std::int32_t frameLength, ReplacementCounters& counters,
                                        RunLog& log) {
  // With frameLength 1792, a 1568-byte stretch fails at k = 0, but 1568 + 2016 = 3584 gives 2
  // frames and adds 1 to addedFrames.
  for (int k = 0; k < kCountRuleTries; ++k) {
    const std::int64_t padded = length + kCountRuleStep * k;
    if (padded % frameLength == 0) {
      const std::int64_t count = padded / frameLength;
      counters.addedFrames += count - 1;
      return {true, count};
    }
  }
  log.append("Accidental bad frame with length " + std::to_string(length) + " at address " +
             std::to_string(offset));
  std::int64_t count = length / frameLength;
  // With frameLength 1792, a 1000-byte stretch gives 0 frames; if the carry was already 900, it
  // reaches 1900, so one frame is counted and 108 bytes remain.
  counters.remainderCarry += length - count * frameLength;
  if (counters.remainderCarry >= frameLength) {
    ++count;
    counters.remainderCarry -= frameLength;
  }
  return {false, count};
}

}  // namespace tolvane::engine
