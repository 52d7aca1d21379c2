// The repair run: one complete pass over one source file, from the precondition
// checks through the phases to the saving of the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/byte_file.h"
#include "engine/run_log.h"
#include "engine/run_state.h"
#include "engine/sinks.h"

namespace tolvane::engine {

struct RunInputs {
  std::string sourcePath;
  std::string targetPath;
  // 0 = silence; every other value (1 = previous frame, -1 = nothing selected)
  // repeats the last good frame.
  int ReplaceMode = 0;
  bool autoSave = false;
  std::string logPath;
  std::string startDirectory;  // root of the silence library, used exactly as given
  // Opt-in stricter rules: every frame's header and CRCs are checked. Off keeps every line and
  // byte of the default rules.
  bool precise = false;
};

enum class PhaseResult { Continue, Stop };

// The progress display is signed 32-bit; sources of 2 GiB and more are shown scaled
// down by a power of two chosen when the maximum is set.
class ScaledProgress {
 public:
  explicit ScaledProgress(ProgressSink& sink) : sink_(sink) {}
  void setMinimum(std::int32_t value) { sink_.setMinimum(value); }
  void setMaximum(std::int64_t value);
  void setPosition(std::int64_t value);

 private:
  ProgressSink& sink_;
  int shift_ = 0;
};

// What every phase works on: the inputs, the run state, the sinks and the files
// the run holds open. Files close themselves when the context goes away.
struct RunContext {
  RunContext(const RunInputs& inputs, RunState& state, RunSinks& sinks)
      : inputs(inputs),
        state(state),
        log(sinks.log),
        progress(sinks.progress),
        notices(sinks.notices) {}

  const RunInputs& inputs;
  RunState& state;
  RunLog log;
  ScaledProgress progress;
  NoticeSink& notices;
  std::optional<ByteFile> source;
  std::optional<ByteFile> target;
};

// Runs the whole repair. Input/output failures leave as IoError after every file the
// run held has been closed; everything else is reported through the sinks.
void repairRun(const RunInputs& inputs, RunSinks& sinks);

// The same run on a caller's state and log, for callers that want to look at them after.
void repairRun(RunContext& context);

}  // namespace tolvane::engine
