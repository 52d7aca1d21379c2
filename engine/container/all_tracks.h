// Every AC-3 and E-AC-3 track of a container repaired in one reading of it. Each track's run
// is the run a user would make of that track alone, with its own state, log block and target;
// one walk over the source hands each track's bytes to its own pass, so the source is read
// once however many tracks it carries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/container/container_repair.h"
#include "engine/run/held_lines.h"
#include "engine/run/run_context.h"

namespace tolvane::engine {

// Where a front end that shows the tracks apart hears of one track's damage; null for nowhere.
struct TrackWatchers {
  StretchSink* stretches = nullptr;
  DamageObserver* damage = nullptr;
};

// One track's run within a run on every track.
class TrackRun {
 public:
  TrackRun(const RunContext& run, const TrackInfo& track, TrackWatchers watchers);
  TrackRun(const TrackRun&) = delete;
  TrackRun& operator=(const TrackRun&) = delete;

  const TrackInfo track;
  RunInputs inputs;  // the run's, for this track alone and its own target
  RunState state;
  // Its log lines, held until every track's pass has ended: the passes run side by side, but
  // each track's lines read as one block, as the run of that track alone writes them.
  class Block : public RunLogSink {
   public:
    void clear() override {}
    void append(std::string_view line) override { lines.append(std::string(line)); }
    HeldLines lines;
  } block;
  class NoProgress : public ProgressSink {
   public:
    void setMinimum(std::int32_t) override {}
    void setMaximum(std::int32_t) override {}
    void setPosition(std::int32_t) override {}
  } progress;  // the run's display moves for every track at once
  RunSinks sinks;
  RunContext context;
  std::unique_ptr<PreparedTrack> pass;
  PhaseResult result = PhaseResult::Continue;
};

// Surveys the source, checks every track's target, prepares each AC-3 and E-AC-3 track's pass,
// walks the source once and ends each pass; runs gets one entry per such track, in track order,
// and each other track leaves a line in the run's log. Where the run writes the recording
// (writesRecording), every track goes into that one target: the rebuilt transport stream is
// whole in context.target at the end, or each track whose pass ended with its units whole is
// in context.trackSpill for the recording writer; neither when no track was repaired. watchersOf
// gives each track's sinks. Anything but Continue ends the whole run before the walk: no such
// track, or a target refused.
PhaseResult repairAllTracks(RunContext& context, const SourceProbe& probe,
                            const std::function<TrackWatchers(const TrackInfo&)>& watchersOf,
                            std::vector<std::unique_ptr<TrackRun>>& runs);

}  // namespace tolvane::engine
