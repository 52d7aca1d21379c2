/*
 * Logs every frame table entry whose length differs from the detected frame length, then the
 * number of bad frames, and decides from these whether the run goes on to repair.
 */
#include "engine/bad_frame_report.h"

#include <string>

namespace tolvane::engine {

PhaseResult reportBadFrames(RunContext& context) {
  const RunState& state = context.state;
  // Entries are numbered from 1 to totalFrames.
  for (std::int64_t i = 1; i <= state.totalFrames; ++i) {
    const FrameEntry e = state.entry(i);
    if (e.length != state.frameLength) {
      context.log.append("Bad frame #" + std::to_string(i) + " at address " +
                         std::to_string(e.offset));
    }
  }
  context.log.append("Sum of the bad frames:" + std::to_string(state.badCount));

  // With no bad frames the run ends here as NothingToRepair.
  if (state.badCount == 0) {
    context.log.append("There is no bad frames to fix.");
    context.log.append("Finished.");
    return PhaseResult::NothingToRepair;
  }
  // The writer replaces a bad first entry with silence in every mode.
  if (state.entry(1).length != state.frameLength && !state.silenceLoaded) {
    // Entry 1 has no earlier frame to repeat, so a bad first entry without silence can only stop
    // the run.
    context.notices.showError(
        "First frame has bad length. The program can not fix it without loading silence file");
    context.log.append("Failed.");
    return PhaseResult::StoppedByCheck;
  }
  return PhaseResult::Continue;
}

}  // namespace tolvane::engine
