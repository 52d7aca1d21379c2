// The repair run: one complete pass over one source file, from the precondition
// checks through the phases to the saving of the log.
#pragma once

#include <string>
#include <string_view>

#include "engine/run/run_context.h"

namespace tolvane::engine {

// How a run ended, for front ends that act on it (the command line's exit status). The
// log lines and notices say the same to a person; this says it to a program.
struct RunOutcome {
  enum class Kind {
    Finished,         // the repair was written (or there was nothing left to copy)
    NothingToRepair,  // no bad stretch: nothing was written
    Failed,           // the writer logged "Failed." and stopped copying early
    StoppedOnData,    // the data cannot be repaired by these rules
    StoppedByCheck,   // a notice or an answer of No ended the run
    IoFailure,        // an input/output failure ended the run
    Interrupted,      // RunInputs::stop ended the run: nothing was placed or saved
  };
  Kind kind = Kind::Finished;
  // For IoFailure: the failure's code, message and the file it is about (may be empty).
  int code = 0;
  std::string message;
  std::string path;
  // The default rules ran on a source that reads as E-AC-3, which they cannot read: every
  // front end tells the user to take the precise rules (never set for an IoFailure).
  bool eac3Hint = false;
};

// With RunInputs::track kAllTracks, each track's run as a front end that reports the tracks
// apart sees it. Every call comes on the run's thread.
class TrackRunObserver {
 public:
  virtual ~TrackRunObserver() = default;
  // Where the track's stretches go, asked before its pass starts; null for nowhere.
  virtual StretchSink* stretchesOf(const TrackInfo& track) = 0;
  // Where the track's damage goes, for a map of it, asked with stretchesOf; null for nowhere.
  virtual DamageObserver* damageOf(const TrackInfo& /*track*/) { return nullptr; }
  // A line of the track's block, as the run's log gets it.
  virtual void line(const TrackInfo& track, std::string_view line) = 0;
  // The track's run has ended: its state as a run of that track alone leaves it, the target
  // placed for it (empty when none was) and how its run ended.
  virtual void ended(const TrackInfo& track, const RunState& state, const std::string& placed,
                     RunOutcome::Kind kind) = 0;
};

// Runs the whole repair. Input/output failures end the run after every file it held has
// been closed and are returned, not thrown; everything else is reported through the sinks.
RunOutcome repairRun(const RunInputs& inputs, RunSinks& sinks);

// The same run on a caller's state and log, for callers that want to look at them after.
RunOutcome repairRun(RunContext& context);

}  // namespace tolvane::engine
