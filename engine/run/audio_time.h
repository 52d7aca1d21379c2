// Times in the audio, as the logs, the report and the damage map give them: a frame's place on
// the repaired stream's time line is the frames before it times a frame's playing time.
#pragma once

#include <cstdint>
#include <string>

#include "engine/run/run_state.h"

namespace tolvane::engine {

// hh:mm:ss.mmm; the hours take as many digits as they need.
std::string clockText(std::int64_t milliseconds);

// How long the frames of one stream play.
struct FrameClock {
  std::int64_t sampleRate = 0;       // Hz; 0 when the run could not tell
  std::int64_t samplesPerFrame = 0;  // per channel: a whole AC-3 frame, an E-AC-3 slot

  bool known() const { return sampleRate > 0 && samplesPerFrame > 0; }
  // Rounded down, so that a stretch never reads as starting after its first frame does.
  std::int64_t milliseconds(std::int64_t frames) const;
  double seconds(std::int64_t frames) const;
  std::string text(std::int64_t frames) const { return clockText(milliseconds(frames)); }
};

// The clock of the stream a run's detection found: E-AC-3 slots play their blocks of 256
// samples, AC-3 frames six of them.
FrameClock frameClockOf(const RunState& state);

// "Damaged time: 00:00:01.344 of 01:52:10.080 (0.02 %)": the frames written in place of bad
// stretches against every frame of the repaired stream.
std::string damagedTimeLine(const FrameClock& clock, std::int64_t damagedFrames,
                            std::int64_t repairedFrames);

}  // namespace tolvane::engine
