/*
 * Finishes the shared one-pass run. The report replays its held lines and gives a verdict, which
 * ends the run when nothing is bad or when a bad first entry has no silence frame; otherwise the
 * writer's totals and the damaged time follow.
 */
#include "engine/run/one_pass.h"

#include <string>

namespace tolvane::engine {

PhaseResult PassReport::finish(RunContext& context) {
  lines_.replayTo(context.log);
  return passVerdict(context, badFirstEntryStops(firstEntryBad_, context.state));
}

PhaseResult passVerdict(RunContext& context, bool firstEntryUnreplaceable) {
  const RunState& state = context.state;
  context.log.append("Sum of the bad frames:" + std::to_string(state.badCount));
  // Zero bad frames is checked first, so a bad first entry stops the run only when there is
  // something to repair.
  if (state.badCount == 0) {
    context.log.append("There is no bad frames to fix.");
    context.log.append("Finished.");
    return PhaseResult::NothingToRepair;
  }
  if (firstEntryUnreplaceable) {
    context.notices.showError(
        "First frame has bad length. The program can not fix it without loading silence file");
    context.log.append("Failed.");
    return PhaseResult::StoppedByCheck;
  }
  return PhaseResult::Continue;
}

void logPassTotals(RunLog& log, std::int64_t sourceBytes, std::int64_t addedFrames) {
  log.append("Size of source file: " + std::to_string(sourceBytes));
  log.append("Added frames: " + std::to_string(addedFrames));
}

void logDamagedTime(RunContext& context, std::int64_t damagedFrames, std::int64_t addedFrames) {
  // The repaired stream is the source's frames plus those added: 1000 frames with 3 added give
  // 1003.
  context.log.append(damagedTimeLine(frameClockOf(context.state), damagedFrames,
                                     context.state.totalFrames + addedFrames));
}

}  // namespace tolvane::engine
