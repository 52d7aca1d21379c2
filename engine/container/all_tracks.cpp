#include "engine/container/all_tracks.h"

#include <map>
#include <optional>

#include "engine/container/ts_output.h"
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
// progress display moves once for all of them. For an output that rebuilds the recording, a
// track's packet goes to it through the track's pass, which knows where it stands in the
// track, and every other byte straight, once.
class EveryTrack : public DemuxObserver {
 public:
  EveryTrack(RunContext& run, std::vector<DemuxObserver*> passes, TrackOutput* shared)
      : run_(run), passes_(std::move(passes)), shared_(shared) {}
  TrackSink* trackFound(const std::vector<TrackInfo>& tracks, std::size_t index) override {
    for (DemuxObserver* pass : passes_) {
      if (TrackSink* sink = pass->trackFound(tracks, index)) {
        owners_[sink] = pass;
        return sink;
      }
    }
    return nullptr;
  }
  bool wantsSourceBytes() const override {
    return shared_ != nullptr && shared_->wantsSourceBytes();
  }
  void sourceBytes(const std::uint8_t* bytes, std::size_t n, std::int64_t offset, int prefix,
                   int packetSize, const TrackSink* sink) override {
    const auto owner = prefix >= 0 && sink != nullptr ? owners_.find(sink) : owners_.end();
    if (owner != owners_.end()) {
      owner->second->sourceBytes(bytes, n, offset, prefix, packetSize, sink);
    } else {
      shared_->sourceBytes(SourcePacket{bytes, n, offset, prefix, packetSize});
    }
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
  TrackOutput* shared_;
  std::map<const TrackSink*, DemuxObserver*> owners_;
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

TrackRun::TrackRun(const RunContext& run, const TrackInfo& track, TrackWatchers watchers)
    : track(track),
      inputs(run.inputs),
      sinks{block, progress, run.notices, watchers.stretches},
      context(inputs, state, sinks) {
  inputs.track = track.number;
  if (!writesRecording(run.inputs))
    inputs.targetPath = trackTargetPath(run.inputs.targetPath, track.number, track.codec);
  // The run's log is saved once, with every block in it; each track has a map of its own, as
  // its run alone would.
  inputs.autoSave = false;
  inputs.damage = watchers.damage;
  inputs.trackRuns = nullptr;
  block.lines.spillInto(run.spillFolder());
  state.clear();
  state.fillTables();
  state.sourceKind = run.state.sourceKind;
}

PhaseResult repairAllTracks(RunContext& context, const SourceProbe& probe,
                            const std::function<TrackWatchers(const TrackInfo&)>& watchersOf,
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
  // Every track goes into the one recording, whose target the run has checked as a single
  // run's; else each has a target of its own.
  const bool recording = writesRecording(context.inputs);
  for (const TrackInfo& t : survey.tracks) {
    if (!repairable(t)) continue;
    runs.push_back(
        std::make_unique<TrackRun>(context, t, watchersOf ? watchersOf(t) : TrackWatchers{}));
    if (!recording && targetRefused(context, *runs.back())) return PhaseResult::StoppedByCheck;
  }
  std::optional<TransportStreamOutput> rebuilt;
  TrackOutput* shared = nullptr;
  if (context.inputs.output == OutputKind::TransportStream) {
    shared = &rebuilt.emplace(context);
  } else if (context.inputs.recording != nullptr) {
    shared = &context.trackSpill.emplace(context.spillFolder(), context.inputs.targetPath);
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
    r.pass =
        prepareTrack(r.context, r.track, survey.firstVideoPts, source.size(), &r.result, shared);
    if (r.pass) passes.push_back(&r.pass->observer());
  }
  if (!passes.empty()) {
    context.progress.setMaximum(source.size());
    EveryTrack every(context, passes, shared);
    walkSource(source, probe, every);
  }
  bool anyRepaired = false;
  for (const std::unique_ptr<TrackRun>& run : runs) {
    if (!run->pass) continue;
    run->result = run->pass->finish();
    anyRepaired = anyRepaired || run->result == PhaseResult::Continue;
    // A track with nothing to repair has given every unit of its own; one that stopped has not.
    if (shared != nullptr && run->result != PhaseResult::Continue &&
        run->result != PhaseResult::NothingToRepair)
      shared->keepSourceTrack(run->track.number);
  }
  if (shared != nullptr) {
    // As a single run places no target where nothing was repaired, neither does this one.
    if (anyRepaired) {
      shared->finish();
      if (context.target) context.target->file().flush();
    } else {
      context.target.reset();
      context.trackSpill.reset();
    }
  }
  return PhaseResult::Continue;
}

}  // namespace tolvane::engine
