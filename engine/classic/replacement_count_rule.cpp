/*
 * Decides how many whole replacement frames take the place of one bad stretch and keeps the
 * running counters of added frames and leftover bytes.
 */
#include "engine/classic/replacement_count_rule.h"

namespace tolvane::engine {

ReplacementCount countReplacementFrames(std::int64_t length, std::int32_t frameLength,
                                        ReplacementCounters& counters) {
  for (int k = 0; k < kCountRuleTries; ++k) {
    // Tries adding 0 to 31 lost sectors; the first sum that divides evenly wins. Example:
    // frameLength 1536 and length 1056: k = 1 gives 3072, so 2 frames and addedFrames rises by 1.
    const std::int64_t padded = length + kCountRuleStep * k;
    if (padded % frameLength == 0) {
      const std::int64_t count = padded / frameLength;
      counters.addedFrames += count - 1;
      return {true, count};
    }
  }
  return {false, accidentalFrames(length, frameLength, counters.remainderCarry)};
}

std::int64_t accidentalFrames(std::int64_t length, std::int64_t frameLength, std::int64_t& carry) {
  // Example with frameLength 1536 and carry 1000: length 2000 gives 1 frame and carry 1464; a
  // following length 100 gives 0 plus 1 as the carry reaches 1564, leaving 28.
  std::int64_t count = length / frameLength;
  carry += length - count * frameLength;
  if (carry >= frameLength) {
    ++count;
    carry -= frameLength;
  }
  return count;
}

std::string accidentalLine(std::int64_t length, std::int64_t offset) {
  return "Accidental bad frame with length " + std::to_string(length) + " at address " +
         std::to_string(offset);
}

}  // namespace tolvane::engine
