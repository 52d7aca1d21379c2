#include "engine/repair/repair_run.h"

#include <sys/stat.h>

#include <string>

#include "engine/classic/frame_length_detection.h"
#include "engine/classic/repair_pass.h"
#include "engine/classic/replacement_frame_source.h"
#include "engine/container/all_tracks.h"
#include "engine/container/container_reader.h"
#include "engine/container/container_repair.h"
#include "engine/io/io_error.h"
#include "engine/precise/eac3_detection.h"
#include "engine/precise/eac3_replacement.h"
#include "engine/precise/precise_pass.h"

namespace tolvane::engine {

namespace {

constexpr const char* kReplaceQuestion = "Target file already exists. Replace it?";
constexpr const char* kLogIsSource = "Log file is the source file. Choose another log file";
constexpr const char* kLogIsTarget = "Log file is the target file. Choose another log file";

// Creating the target replaces it, so a target that is the source would destroy the very
// data the run is meant to rescue; the log would do the same.
bool pathsRefused(RunContext& context) {
  const RunInputs& in = context.inputs;
  // Each path is looked up once, however many others it is compared with.
  const FileIdentity source = identify(in.sourcePath);
  const FileIdentity target = identify(in.targetPath);
  const FileIdentity log = in.autoSave ? identify(in.logPath) : FileIdentity{};
  const char* refusal = nullptr;
  if (sameFile(source, target)) {
    refusal = "Target file is the source file. Choose another target file";
  } else if (in.autoSave && sameFile(log, source)) {
    refusal = kLogIsSource;
  } else if (in.autoSave && sameFile(log, target)) {
    refusal = kLogIsTarget;
  }
  if (refusal == nullptr) return false;
  context.notices.showError(refusal);
  return true;
}

// The source must still be the file the run opened, as it was then: the target holds bytes read
// at different times (the prefix copied after the scan), and a file put at the source path
// would be a different source altogether.
void checkSourceUnchanged(RunContext& context, const FileStamp& atStart) {
  const std::string& path = context.inputs.sourcePath;
  const FileStamp now = context.source->stamp();
  struct stat atPath {};
  const bool stillThere =
      ::stat(path.c_str(), &atPath) == 0 && atPath.st_dev == now.dev && atPath.st_ino == now.ino;
  if (now != atStart || !stillThere) throw makeIoError(kFileChanged, path);
}

void saveLog(RunContext& context, const FileStamp& sourceAtStart) {
  const RunInputs& in = context.inputs;
  // The names were compared before the run. What the log's name opens now is compared with
  // the files themselves, so that a name that has come to lead to one of them since (a link
  // or a mount made during the run) cannot cut it.
  const FileIdentity target = identify(in.targetPath);
  context.log.saveTo(in.logPath, [&](const struct stat& opened) {
    if (opened.st_dev == sourceAtStart.dev && opened.st_ino == sourceAtStart.ino)
      throw IoError(kFileAccessDenied, kLogIsSource, in.logPath);
    if (target.exists && opened.st_dev == target.dev && opened.st_ino == target.ino)
      throw IoError(kFileAccessDenied, kLogIsTarget, in.logPath);
  });
}

RunOutcome::Kind outcomeOf(PhaseResult result) {
  switch (result) {
    case PhaseResult::NothingToRepair:
      return RunOutcome::Kind::NothingToRepair;
    case PhaseResult::StoppedOnData:
      return RunOutcome::Kind::StoppedOnData;
    case PhaseResult::StoppedByCheck:
    case PhaseResult::Continue:
      break;
  }
  return RunOutcome::Kind::StoppedByCheck;
}

// The repaired tracks are whole: the recording writer makes the target of them and of the
// source's other streams. states: each track's run, in track order; a track without units in
// the spill is left to the writer as one of the other streams.
void writeRecording(RunContext& context, const std::vector<const RunState*>& states) {
  const RunInputs& in = context.inputs;
  std::vector<RepairedTrack> tracks;
  for (const RunState* state : states) {
    TrackSpill* spill = context.trackSpill->spillOf(state->track->number);
    if (spill == nullptr) continue;
    spill->writer().flush();
    RepairedTrack& track = tracks.emplace_back();
    track.descriptor = spill->reader();
    track.bytes = spill->writer().size();
    track.track = *state->track;
    track.startPts = state->writtenStartPts.value_or(state->track->firstPts.value_or(0));
    track.sampleRate = state->sampleRate;
    track.unitSamples = state->eac3.active
                            ? std::int64_t{state->eac3.shape.blocks} * kSamplesPerBlock
                            : kSamplesPerFrame;
  }
  SourceContainer container;
  if (const ContainerReader* reader = containerReader(states.front()->track->container))
    container = sourceContainerOf(*reader);
  context.log.append("Writing the recording...");
  context.target.emplace(TargetFile::create(in.targetPath, context.replaceAllowed));
  ByteFile& source = context.sourceFile();
  context.progress.setMaximum(source.size());
  const std::vector<std::string> notes =
      in.recording->write(source, container, tracks, context.target->file(),
                          [&](std::int64_t position) { context.progress.setPosition(position); });
  for (const std::string& note : notes) context.log.append(note);
  context.trackSpill.reset();
}

// Of the tracks' endings, the one that says the most is wrong: the run's, and so its exit
// status, is the worst of them.
int severity(RunOutcome::Kind kind) {
  switch (kind) {
    case RunOutcome::Kind::NothingToRepair:
      return 0;
    case RunOutcome::Kind::Finished:
      return 1;
    case RunOutcome::Kind::Failed:
      return 2;
    case RunOutcome::Kind::StoppedOnData:
      return 3;
    case RunOutcome::Kind::StoppedByCheck:
    case RunOutcome::Kind::IoFailure:
    case RunOutcome::Kind::Interrupted:
      break;
  }
  return 4;
}

// Each track's block goes to the log, "Finished." closing the block of a track whose target
// was placed (placed[k]), as it closes the run of that track alone; the outcome is the worst
// of the tracks'. failed: a placing failed, and a repaired track not placed ends in it.
RunOutcome::Kind replayTrackBlocks(RunContext& context,
                                   std::vector<std::unique_ptr<TrackRun>>& runs,
                                   const std::vector<bool>& placed, bool failed) {
  TrackRunObserver* observer = context.inputs.trackRuns;
  RunOutcome::Kind worst = RunOutcome::Kind::NothingToRepair;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    TrackRun& run = *runs[k];
    // The block goes out through a log of its own, so that the observer sees it line by line
    // as the run's log does.
    struct Relay : RunLogSink {
      RunLog& log;
      TrackRunObserver* observer;
      const TrackInfo& track;
      Relay(RunLog& log, TrackRunObserver* observer, const TrackInfo& track)
          : log(log), observer(observer), track(track) {}
      void clear() override {}
      void append(std::string_view line) override {
        log.append(std::string(line));
        if (observer != nullptr) observer->line(track, line);
      }
    } relay(context.log, observer, run.track);
    RunLog block(relay);
    run.block.lines.replayTo(block);
    const bool wasPlaced = placed[k];
    if (wasPlaced) block.append("Finished.");
    // A No to a file that appeared at its name has made the track's result a stop already.
    const RunOutcome::Kind kind = run.result != PhaseResult::Continue ? outcomeOf(run.result)
                                  : wasPlaced || !failed              ? RunOutcome::Kind::Finished
                                                                      : RunOutcome::Kind::IoFailure;
    if (observer != nullptr)
      observer->ended(run.track, run.state, wasPlaced ? run.inputs.targetPath : std::string(),
                      kind);
    if (severity(kind) > severity(worst)) worst = kind;
  }
  return worst;
}

// Every track's pass has ended: each target is put in place, then each track's block goes to
// the log. A placing that fails leaves the targets placed before it (each is whole) and none
// after it; the log says which.
RunOutcome::Kind placeAllTracks(RunContext& context, std::vector<std::unique_ptr<TrackRun>>& runs) {
  std::vector<bool> placed(runs.size(), false);
  std::optional<IoError> failure;
  std::size_t i = 0;
  try {
    for (; i < runs.size(); ++i) {
      TrackRun& run = *runs[i];
      if (run.result != PhaseResult::Continue || !run.context.target) continue;
      placed[i] = run.context.target->commit([&] {
        return context.notices.ask("Target file " + run.inputs.targetPath +
                                   " already exists. Replace it?") == Answer::Yes;
      });
      run.context.target.reset();
      if (!placed[i]) run.result = PhaseResult::StoppedByCheck;
    }
  } catch (const IoError& e) {
    failure = e;
    for (; i < runs.size(); ++i) runs[i]->context.target.reset();
  }
  const RunOutcome::Kind worst = replayTrackBlocks(context, runs, placed, failure.has_value());
  if (failure) {
    std::string kept;
    std::string lost;
    for (std::size_t k = 0; k < runs.size(); ++k) {
      if (runs[k]->result != PhaseResult::Continue) continue;
      std::string& list = placed[k] ? kept : lost;
      list += (list.empty() ? "" : ", ") + runs[k]->inputs.targetPath;
    }
    context.log.append("Placed: " + (kept.empty() ? std::string("none") : kept) +
                       "; not placed: " + (lost.empty() ? std::string("none") : lost));
    throw *failure;
  }
  return worst;
}

// Every track's pass has ended and the recording holding them is whole: it is put in place
// (after the recording writer has written it, where there is one), then each track's block
// goes to the log, each repaired track's closed by "Finished." once the recording is placed.
// declined: a file appeared at the recording's name and the user kept it.
RunOutcome::Kind placeRecording(RunContext& context, std::vector<std::unique_ptr<TrackRun>>& runs,
                                const FileStamp& sourceAtStart, bool* declined) {
  if (context.inputs.recording != nullptr && context.trackSpill && !context.trackSpill->empty()) {
    std::vector<const RunState*> states;
    for (const std::unique_ptr<TrackRun>& run : runs) states.push_back(&run->state);
    writeRecording(context, states);
  }
  checkSourceUnchanged(context, sourceAtStart);
  stopIfAsked(context.inputs.stop);
  bool placed = false;
  std::optional<IoError> failure;
  try {
    if (context.target) {
      placed = context.target->commit(
          [&] { return context.notices.ask(kReplaceQuestion) == Answer::Yes; });
      context.target.reset();
      *declined = !placed;
    }
  } catch (const IoError& e) {
    failure = e;
    context.target.reset();
  }
  std::vector<bool> placedTracks(runs.size(), false);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    TrackRun& run = *runs[k];
    if (run.result != PhaseResult::Continue) continue;
    placedTracks[k] = placed;
    // No to a file that appeared at the recording's name stops every track that went into it.
    if (!placed && !failure) run.result = PhaseResult::StoppedByCheck;
  }
  const RunOutcome::Kind worst =
      replayTrackBlocks(context, runs, placedTracks, failure.has_value());
  if (failure) throw *failure;
  return worst;
}

RunOutcome::Kind runSteps(RunContext& context) {
  context.progress.setMinimum(0);
  context.log.clear();
  if (context.inputs.autoSave) context.log.keepForSaving(context.spillFolder());

  const RunInputs& in = context.inputs;
  switch (probeFile(in.sourcePath)) {
    case FileKind::Missing:
    case FileKind::Directory:
      context.notices.showError("Source file does not exist");
      return RunOutcome::Kind::StoppedByCheck;
    case FileKind::Inaccessible:
      // It may well exist; the user must be told it cannot be reached, not that it is gone.
      throw makeIoError(kFileAccessDenied, in.sourcePath);
    case FileKind::NullDevice:
    case FileKind::Special:
      throw makeIoError(kNotRegularFile, in.sourcePath);
    case FileKind::Regular:
      break;
  }
  if (pathsRefused(context)) return RunOutcome::Kind::StoppedByCheck;
  // The target is created only at the first bad stretch: a name its folder cannot hold must
  // fail now, not after the scan.
  if (nameTooLong(in.targetPath)) throw makeIoError(kInvalidFilename, in.targetPath);
  // A run on every track writes each track's target after its own name, and asks about each.
  const bool allTracks = in.track == kAllTracks;
  if ((!allTracks || writesRecording(in)) && fileExists(in.targetPath)) {
    if (context.notices.ask(kReplaceQuestion) != Answer::Yes)
      return RunOutcome::Kind::StoppedByCheck;
    context.replaceAllowed = true;
  }

  context.state.clear();
  context.state.fillTables();
  const FileStamp sourceAtStart = context.sourceFile().stamp();

  using Phase = PhaseResult (*)(RunContext&);
  static constexpr Phase kPhases[] = {detectFrameLength, loadReplacementFrame,
                                      [](RunContext& c) { return scanReportAndWrite(c); }};
  // The precise rules have their own detection, replacement frames and pass; the run around
  // them is the same.
  // An E-AC-3 source is told apart by detection, and repaired slot by slot.
  static constexpr Phase kPrecisePhases[] = {detectPreciseStream, loadPreciseStreamReplacement,
                                             preciseScanReportAndWrite};
  // A container's track has a run of its own, on the precise rules, counted by its clock.
  const SourceProbe probe = in.raw ? SourceProbe{} : probeSourceFile(context.sourceFile());
  PhaseResult result = PhaseResult::Continue;
  const ContainerReader* container = containerReader(probe.kind);
  if (in.output == OutputKind::TransportStream &&
      (container == nullptr || container->ownRecording != in.output)) {
    // Only a transport stream's own packets can carry its repaired track back.
    context.notices.showError(in.sourcePath + ": a transport stream target (" + in.targetPath +
                              ") needs a transport stream source; this one is " +
                              (container == nullptr ? "a raw stream" : container->described));
    return RunOutcome::Kind::StoppedByCheck;
  }
  if (allTracks && probe.kind != SourceKind::Raw) {
    std::vector<std::unique_ptr<TrackRun>> runs;
    TrackRunObserver* observer = in.trackRuns;
    try {
      result = repairAllTracks(
          context, probe,
          [observer](const TrackInfo& t) {
            if (observer == nullptr) return TrackWatchers{};
            return TrackWatchers{observer->stretchesOf(t), observer->damageOf(t)};
          },
          runs);
    } catch (const IoError&) {
      // Each track's block is held until the targets are placed; a failure before that must
      // still leave a log that says how far every track got.
      replayTrackBlocks(context, runs, std::vector<bool>(runs.size(), false), true);
      throw;
    }
    if (result != PhaseResult::Continue) {
      runs.clear();
      context.trackSpill.reset();
      context.target.reset();
      context.source.reset();
      return outcomeOf(result);
    }
    RunOutcome::Kind kind = RunOutcome::Kind::NothingToRepair;
    if (writesRecording(in)) {
      bool declined = false;
      kind = placeRecording(context, runs, sourceAtStart, &declined);
      if (declined) {
        // As a single run's No to a file that appeared at its target: nothing of the run is
        // saved, its log included.
        runs.clear();
        context.source.reset();
        return kind;
      }
    } else {
      checkSourceUnchanged(context, sourceAtStart);
      stopIfAsked(in.stop);
      kind = placeAllTracks(context, runs);
    }
    runs.clear();
    context.log.flushKept();
    if (context.source) context.source->close();
    context.source.reset();
    if (in.autoSave) saveLog(context, sourceAtStart);
    return kind;
  }
  if (probe.kind != SourceKind::Raw) {
    result = repairContainer(context, probe);
  } else if (in.track != 0) {
    context.notices.showError(in.sourcePath + ": Only a program or transport stream has tracks");
    return RunOutcome::Kind::StoppedByCheck;
  } else {
    for (Phase phase : in.precise ? kPrecisePhases : kPhases) {
      result = phase(context);
      if (result != PhaseResult::Continue) break;
    }
  }
  if (result != PhaseResult::Continue) {
    context.trackSpill.reset();
    context.target.reset();
    context.source.reset();
    return outcomeOf(result);
  }

  // Epilogue: the target first, so that a failed delayed write is reported before
  // anything else is released. The recording reads the source once more, so the source is
  // compared with its start after that.
  if (in.recording != nullptr && context.trackSpill && !context.trackSpill->empty())
    writeRecording(context, {&context.state});
  checkSourceUnchanged(context, sourceAtStart);
  context.log.flushKept();
  stopIfAsked(in.stop);
  if (context.target) {
    const bool placed = context.target->commit(
        [&] { return context.notices.ask(kReplaceQuestion) == Answer::Yes; });
    context.target.reset();
    if (!placed) {
      context.source.reset();
      return RunOutcome::Kind::StoppedByCheck;
    }
  }
  // Only now: a run that stops at the placing (a failure, or No to a file that appeared at
  // the target path) must not read as finished.
  context.log.append("Finished.");
  if (context.source) context.source->close();
  context.source.reset();
  if (in.autoSave) saveLog(context, sourceAtStart);
  return context.writerFailed ? RunOutcome::Kind::Failed : RunOutcome::Kind::Finished;
}

}  // namespace

RunOutcome repairRun(RunContext& context) {
  RunOutcome outcome;
  try {
    outcome.kind = runSteps(context);
  } catch (const IoError& failure) {
    // A failure ends the run at once; nothing it held stays open behind it, and an
    // unfinished target is removed.
    context.trackSpill.reset();
    context.target.reset();
    context.source.reset();
    outcome.kind = RunOutcome::Kind::IoFailure;
    outcome.code = failure.code();
    outcome.message = failure.what();
    outcome.path = failure.path();
  } catch (const RunInterrupted&) {
    context.trackSpill.reset();
    context.target.reset();
    context.source.reset();
    outcome.kind = RunOutcome::Kind::Interrupted;
  } catch (...) {
    context.target.reset();
    context.source.reset();
    throw;
  }
  // The default rules read an E-AC-3 frame's size field as an AC-3 code byte and log
  // nonsense that is theirs to log; the user still needs to hear what the stream is.
  if (!context.inputs.precise && outcome.kind != RunOutcome::Kind::IoFailure)
    outcome.eac3Hint = sourceLooksLikeEac3(context.inputs.sourcePath);
  return outcome;
}

RunOutcome repairRun(const RunInputs& inputs, RunSinks& sinks) {
  RunState state;
  RunContext context(inputs, state, sinks);
  return repairRun(context);
}

}  // namespace tolvane::engine
