// What the run and its phases share: the run's inputs, how a phase ends, the progress
// display and the context every phase works on. Phases include this header, not the run's,
// so that dependencies run one way: front ends -> run -> phases -> file layer and state.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "engine/io/byte_file.h"
#include "engine/io/spill_file.h"
#include "engine/io/target_file.h"
#include "engine/run/damage_observer.h"
#include "engine/run/output_names.h"
#include "engine/run/recording_output.h"
#include "engine/run/run_log.h"
#include "engine/run/run_state.h"
#include "engine/run/sinks.h"

namespace tolvane::engine {

// Where replacement frames come from. A bad first entry has no previous frame and takes
// silence in either mode.
enum class ReplaceMode {
  Silence,        // the silence library's frame
  PreviousFrame,  // the last good frame before the stretch
};

class TrackRunObserver;

// RunInputs::track's value for every AC-3 and E-AC-3 track of a container, read once.
inline constexpr int kAllTracks = -1;

struct RunInputs {
  std::string sourcePath;
  std::string targetPath;
  ReplaceMode replaceMode = ReplaceMode::Silence;
  bool autoSave = false;
  std::string logPath;
  std::string startDirectory;  // root of the silence library, used exactly as given
  // Opt-in stricter rules: every frame's header and CRCs are checked. Off keeps every line and
  // byte of the default rules.
  bool precise = false;
  // A program or transport stream is read as a container (on the precise rules) unless raw
  // says to read its bytes as a raw stream. track picks its audio track, counted from 1; 0
  // takes the first AC-3 one, kAllTracks every AC-3 and E-AC-3 one (output_names.h's
  // trackTargetPath names each one's target after targetPath).
  bool raw = false;
  int track = 0;
  OutputKind output = OutputKind::Track;
  // Set, from any thread, to end the run as an interrupt ends it: no target is placed, an
  // existing one stays as it was, and no log is saved. Null for a run nobody stops.
  const std::atomic<bool>* stop = nullptr;
  // Told, on the run's thread, where the damage lies; null for nobody.
  DamageObserver* damage = nullptr;
  // A container's repaired track goes to it, and what it writes is the target; null: the
  // target is the repaired track itself.
  RecordingWriter* recording = nullptr;
  // With kAllTracks: told of each track's run apart (repair_run.h); null for nobody.
  TrackRunObserver* trackRuns = nullptr;

  // Replacement frames come from the silence library rather than the last good frame.
  bool usesSilence() const { return replaceMode == ReplaceMode::Silence; }
};

// Whether the target is the recording around the repaired tracks rather than a track itself.
inline bool writesRecording(const RunInputs& in) {
  return in.output == OutputKind::TransportStream || in.recording != nullptr;
}

enum class PhaseResult {
  Continue,
  NothingToRepair,  // the data needs no repair; the run ends normally
  StoppedOnData,    // the data cannot be repaired by these rules
  StoppedByCheck,   // a notice told the user why the run stopped
};

// How a run that was asked to stop leaves whatever phase it is in.
struct RunInterrupted {};

inline void stopIfAsked(const std::atomic<bool>* stop) {
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw RunInterrupted{};
}

// The progress display is signed 32-bit; sources of 2 GiB and more are shown scaled
// down by a power of two chosen when the maximum is set.
//
// Every phase that takes long moves the display, so a stop request is looked at there: no
// phase runs on unstoppable, and none has to know about stopping.
class ScaledProgress {
 public:
  explicit ScaledProgress(ProgressSink& sink, const std::atomic<bool>* stop = nullptr)
      : sink_(sink), stop_(stop) {}
  void setMinimum(std::int32_t value) { sink_.setMinimum(value); }
  void setMaximum(std::int64_t value) {
    shift_ = 0;
    while ((value >> shift_) > std::numeric_limits<std::int32_t>::max()) ++shift_;
    sink_.setMaximum(static_cast<std::int32_t>(value >> shift_));
  }
  void setPosition(std::int64_t value) {
    stopIfAsked(stop_);
    sink_.setPosition(static_cast<std::int32_t>(value >> shift_));
  }

 private:
  ProgressSink& sink_;
  const std::atomic<bool>* stop_;
  int shift_ = 0;
};

// What every phase works on: the inputs, the run state, the sinks and the files
// the run holds open. Files close themselves when the context goes away; a target that
// was never put in place is removed.
struct RunContext {
  RunContext(const RunInputs& inputs, RunState& state, RunSinks& sinks)
      : inputs(inputs),
        state(state),
        log(sinks.log),
        progress(sinks.progress, inputs.stop),
        notices(sinks.notices),
        stretches(sinks.stretches) {}

  const RunInputs& inputs;
  RunState& state;
  RunLog log;
  ScaledProgress progress;
  NoticeSink& notices;
  StretchSink* stretches;
  std::optional<ByteFile> source;
  // The source, opened on first use and then read through this one descriptor by every
  // phase: a file put at the source path, or the source changed, during the run is never
  // taken for the file the earlier phases read.
  // Where the run's spill files go: TMPDIR, else beside the target.
  std::string spillFolder() const { return spillFolderFor(inputs.targetPath); }
  ByteFile& sourceFile() {
    if (!source) source.emplace(ByteFile::openForReading(inputs.sourcePath));
    return *source;
  }
  std::optional<TargetFile> target;
  // With a recording writer: the output of the run's passes, the repaired tracks until the
  // writer has read them.
  std::optional<SpilledTracks> trackSpill;
  // The user agreed to replace the file at the target path.
  bool replaceAllowed = false;
  // The writer logged "Failed.": the repair ended early on a frame it could not copy.
  bool writerFailed = false;

  // line: the stretch's line in the log, for a damage map.
  void tellStretch(const StretchRecord& record, std::string_view line = {}) {
    if (stretches != nullptr) stretches->stretch(record);
    if (inputs.damage != nullptr && hasPlaceOnMap(record))
      inputs.damage->stretch(damagedStretchOf(record, std::string(line)));
  }
};

}  // namespace tolvane::engine
