#include "engine/repair_run.h"

#include <limits>

#include "engine/bad_frame_report.h"
#include "engine/frame_length_detection.h"
#include "engine/frame_map_scan.h"
#include "engine/repair_writer.h"
#include "engine/replacement_frame_source.h"

namespace tolvane::engine {

void ScaledProgress::setMaximum(std::int64_t value) {
  shift_ = 0;
  while ((value >> shift_) > std::numeric_limits<std::int32_t>::max()) ++shift_;
  sink_.setMaximum(static_cast<std::int32_t>(value >> shift_));
}

void ScaledProgress::setPosition(std::int64_t value) {
  sink_.setPosition(static_cast<std::int32_t>(value >> shift_));
}

namespace {

// Creating the target cuts it to 0 bytes, so a target that is the source would
// destroy the very data the run is meant to rescue; the log would do the same.
bool refusesPaths(RunContext& context) {
  const RunInputs& in = context.inputs;
  const char* refusal = nullptr;
  if (sameFile(in.sourcePath, in.targetPath)) {
    refusal = "Target file is the source file. Choose another target file";
  } else if (in.autoSave && sameFile(in.logPath, in.sourcePath)) {
    refusal = "Log file is the source file. Choose another log file";
  } else if (in.autoSave && sameFile(in.logPath, in.targetPath)) {
    refusal = "Log file is the target file. Choose another log file";
  }
  if (refusal == nullptr) return false;
  context.notices.showError(refusal);
  return true;
}

void runSteps(RunContext& context) {
  context.progress.setMinimum(0);
  context.log.clear();

  const RunInputs& in = context.inputs;
  if (!fileExists(in.sourcePath)) {
    context.notices.showError("Source file does not exist");
    return;
  }
  if (refusesPaths(context)) return;
  if (fileExists(in.targetPath) &&
      context.notices.ask("Target file already exists. Replace it?") != Answer::Yes) {
    return;
  }

  context.state.clear();
  context.state.fillTables();

  using Phase = PhaseResult (*)(RunContext&);
  static constexpr Phase kPhases[] = {detectFrameLength, loadReplacementFrame, scanFrameMap,
                                      reportBadFrames, writeRepair};
  for (Phase phase : kPhases) {
    if (phase(context) == PhaseResult::Stop) {
      context.target.reset();
      context.source.reset();
      return;
    }
  }

  // Epilogue: the target first, so that a failed delayed write is reported before
  // anything else is released.
  if (context.target) context.target->close();
  context.target.reset();
  if (context.source) context.source->close();
  context.source.reset();
  if (in.autoSave) context.log.saveTo(in.logPath);
}

}  // namespace

void repairRun(RunContext& context) {
  try {
    runSteps(context);
  } catch (...) {
    // A failure ends the run at once; nothing it held stays open behind it.
    context.target.reset();
    context.source.reset();
    throw;
  }
}

void repairRun(const RunInputs& inputs, RunSinks& sinks) {
  RunState state;
  RunContext context(inputs, state, sinks);
  repairRun(context);
}

}  // namespace tolvane::engine
