/*
 * Turns frame counts into playing time: a FrameClock multiplies frames by samples per frame over
 * the sample rate, clockText prints milliseconds as a clock, and damagedTimeLine sets damaged
 * frames against all repaired frames.
 */
#include "engine/run/audio_time.h"

#include <cstdio>

#include "engine/format/ac3_tables.h"

namespace tolvane::engine {

// Hours are not wrapped, so 90000000 ms prints as 25:00:00.000.
std::string clockText(std::int64_t milliseconds) {
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld",
                static_cast<long long>(milliseconds / 3600000),
                static_cast<long long>(milliseconds / 60000 % 60),
                static_cast<long long>(milliseconds / 1000 % 60),
                static_cast<long long>(milliseconds % 1000));
  return text;
}

std::int64_t FrameClock::milliseconds(std::int64_t frames) const {
  if (!known() || frames <= 0) return 0;
  // The product is multiplied by 1000 before dividing, so 10 frames of 1536 samples at 48000 Hz
  // give 15360000 / 48000 = 320 ms, truncated.
  return frames * samplesPerFrame * 1000 / sampleRate;
}

double FrameClock::seconds(std::int64_t frames) const {
  if (!known()) return 0;
  return static_cast<double>(frames * samplesPerFrame) / static_cast<double>(sampleRate);
}

FrameClock frameClockOf(const RunState& state) {
  // An E-AC-3 slot plays its block count times 256 samples, so 3 blocks give 768.
  if (state.eac3.active)
    return {state.eac3.shape.sampleRate, std::int64_t{state.eac3.shape.blocks} * 256};
  return {state.sampleRate, kSamplesPerFrame};
}

std::string damagedTimeLine(const FrameClock& clock, std::int64_t damagedFrames,
                            std::int64_t repairedFrames) {
  // With no repaired frames the share is 0 instead of a division by zero.
  const double percent = repairedFrames > 0 ? 100.0 * static_cast<double>(damagedFrames) /
                                                  static_cast<double>(repairedFrames)
                                            : 0.0;
  char share[32];
  std::snprintf(share, sizeof share, "%.2f", percent);
  return "Damaged time: " + clock.text(damagedFrames) + " of " + clock.text(repairedFrames) + " (" +
         share + " %)";
}

}  // namespace tolvane::engine
