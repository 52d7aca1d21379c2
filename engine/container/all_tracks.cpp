#include "engine/container/all_tracks.h"

#include "engine/io/byte_file.h"
#include "engine/io/io_error.h"
#include "engine/io/target_file.h"
#include "engine/run/output_names.h"

namespace tolvane::engine {
namespace {

constexpr std::int64_t kProgressStep = 4 << 20;

bool repairable(const TrackInfo& track) {
  return track.codec == AudioCodec::Ac3 || track.codec == AudioCodec::EAc3;
}

// One walk for every pass: each track's bytes go to the pass whose track it is, and the
// progress display moves once for all of them.
class EveryTrack : public DemuxObserver {
 public:
  EveryTrack(RunContext& run, std::vector<DemuxObserver*> passes)
      : run_(run), passes_(std::move(passes)) {}
  TrackSink* trackFound(const std::vector<TrackInfo>& tracks, std::size_t index) override {
    for (DemuxObserver* pass : passes_) {
      if (TrackSink* sink = pass->trackFound(tracks, index)) return sink;
    }
    return nullptr;
  }
  bool enough(std::int64_t position) override {
    if (position >= nextProgress_) {
      run_.progress.setPosition(position);
      nextProgress_ = position + kProgressStep;
    }
    return false;
  }

 private:
  RunContext& run_;
  std::vector<DemuxObserver*> passes_;
  std::int64_t nextProgress_ = 0;
};

// Each target is checked as a single run checks its own, before anything is read: a refusal
// or a No ends the whole run, since the user asked for every track.
bool targetRefused(RunContext& context, TrackRun& run) {
  const RunInputs& in = context.inputs;
  const std::string& target = run.inputs.targetPath;
  if (nameTooLong(target)) throw makeIoError(kInvalidFilename, target);
  const FileIdentity id = identify(target);
  if (sameFile(id, identify(in.sourcePath))) {
    context.notices.showError(target +
                              ": Target file is the source file. Choose another target file");
    return true;
  }
  if (in.autoSave && sameFile(id, identify(in.logPath))) {
    context.notices.showError(target + ": Log file is the target file. Choose another log file");
    return true;
  }
  if (fileExists(target)) {
    if (context.notices.ask("Target file " + target + " already exists. Replace it?") !=
        Answer::Yes)
      return true;
    run.context.replaceAllowed = true;
  }
  return false;
}

}  // namespace

TrackRun::TrackRun(const RunContext& run, const TrackInfo& track, StretchSink* stretches)
    : track(track),
      inputs(run.inputs),
      sinks{block, progress, run.notices, stretches},
      context(inputs, state, sinks) {
  inputs.track = track.number;
  inputs.targetPath = trackTargetPath(run.inputs.targetPath, track.number, track.codec);
  // The run's log is saved once, with every block in it; a map pictures one stream.
  inputs.autoSave = false;
  inputs.damage = nullptr;
  inputs.trackRuns = nullptr;
  block.lines.spillInto(run.spillFolder());
  state.clear();
  state.fillTables();
  state.sourceKind = run.state.sourceKind;
}

PhaseResult repairAllTracks(RunContext& context, const SourceProbe& probe,
                            const std::function<StretchSink*(const TrackInfo&)>& stretchesOf,
                            std::vector<std::unique_ptr<TrackRun>>& runs) {
  const std::string& path = context.inputs.sourcePath;
  context.state.sourceKind = probe.kind;
  ByteFile& source = context.sourceFile();
  const TrackSurvey survey = surveyTracks(source, probe, context.inputs.stop);
  context.state.firstVideoPts = survey.firstVideoPts;
  bool any = false;
  for (const TrackInfo& t : survey.tracks) any = any || repairable(t);
  if (!any) {
    // The same words as a run on the default track.
    std::string problem;
    chooseTrack(survey, 0, &problem);
    context.notices.showError(path + ": " + problem);
    return PhaseResult::StoppedByCheck;
  }
  for (const TrackInfo& t : survey.tracks) {
    if (!repairable(t)) continue;
    runs.push_back(std::make_unique<TrackRun>(context, t, stretchesOf ? stretchesOf(t) : nullptr));
    if (targetRefused(context, *runs.back())) return PhaseResult::StoppedByCheck;
  }

  // The tracks that are not AC-3 or E-AC-3 are said first, so that every block after them
  // is a track's whole run.
  for (const TrackInfo& t : survey.tracks) {
    if (!repairable(t))
      context.log.append("Track " + std::to_string(t.number) + " (" + trackPlace(t) + ") is " +
                         codecName(t.codec) + ", not AC-3 or E-AC-3: left as it is");
  }

  std::vector<DemuxObserver*> passes;
  for (const std::unique_ptr<TrackRun>& run : runs) {
    TrackRun& r = *run;
    r.context.log.clear();
    std::string problem;
    if (r.track.scrambled && !r.track.formatKnown) {
      // As a run on that track alone: nothing to repair by.
      chooseTrack(survey, r.track.number, &problem);
      r.context.log.append(problem + ": skipped");
      r.state.track = r.track;
      r.result = PhaseResult::StoppedOnData;
      continue;
    }
    r.pass = prepareTrack(r.context, r.track, survey.firstVideoPts, source.size(), &r.result);
    if (r.pass) passes.push_back(&r.pass->observer());
  }
  if (!passes.empty()) {
    context.progress.setMaximum(source.size());
    EveryTrack every(context, passes);
    walkSource(source, probe, every);
  }
  for (const std::unique_ptr<TrackRun>& run : runs) {
    if (run->pass) run->result = run->pass->finish();
  }
  return PhaseResult::Continue;
}

}  // namespace tolvane::engine
