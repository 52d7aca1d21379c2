// Replacement count rule: how many whole frames take the place of one bad stretch.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane::engine {

inline constexpr std::int64_t kCountRuleStep = 2016;  // bytes: one lost sector of a disc
inline constexpr int kCountRuleTries = 32;            // k = 0 to 31

struct ReplacementCounters {
  std::int64_t addedFrames = 0;     // may go below 0
  std::int64_t remainderCarry = 0;  // between 0 and frameLength - 1 between two stretches
};

struct ReplacementCount {
  // The stretch plus some whole number of lost sectors makes whole frames. When it does
  // not, the stretch is accidental and the caller logs accidentalLine().
  bool fitting = false;
  std::int64_t frames = 0;  // frames to write in the stretch's place
};

ReplacementCount countReplacementFrames(std::int64_t length, std::int32_t frameLength,
                                        ReplacementCounters& counters);

// The frames of a stretch that no number of lost sectors explains, under either rule set:
// its whole frames, plus one whenever the bytes left over from such stretches, kept in carry
// (between 0 and frameLength - 1 from one stretch to the next), make up a frame.
std::int64_t accidentalFrames(std::int64_t length, std::int64_t frameLength, std::int64_t& carry);

// "Accidental bad frame with length <length> at address <offset>".
std::string accidentalLine(std::int64_t length, std::int64_t offset);

}  // namespace tolvane::engine
