#include "engine/classic/bad_frame_report.h"

#include <string>

namespace tolvane::engine {

void BadFrameReport::goodFrames(std::int64_t first, std::int64_t, std::int64_t) {
  if (first == 1) firstEntryBad_ = false;
}

void BadFrameReport::badStretch(std::int64_t index, std::int64_t offset, std::int64_t, bool) {
  lines_.append("Bad frame #" + std::to_string(index) + " at address " + std::to_string(offset));
}

void BadFrameReport::pendingSlots(std::int64_t first, std::int64_t count) {
  lines_.appendNumbered(HeldLines::Pattern::BadFrameAtAddressZero, first, count);
}

PhaseResult BadFrameReport::finish(RunContext& context) {
  const RunState& state = context.state;
  lines_.replayTo(context.log);
  context.log.append("Sum of the bad frames:" + std::to_string(state.badCount));

  if (state.badCount == 0) {
    context.log.append("There is no bad frames to fix.");
    context.log.append("Finished.");
    return PhaseResult::NothingToRepair;
  }
  // The writer replaces a bad first entry with silence in every mode.
  if (firstEntryBad_ && !state.silenceLoaded) {
    context.notices.showError(
        "First frame has bad length. The program can not fix it without loading silence file");
    context.log.append("Failed.");
    return PhaseResult::StoppedByCheck;
  }
  return PhaseResult::Continue;
}

}  // namespace tolvane::engine
