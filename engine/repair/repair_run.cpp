#include "engine/repair/repair_run.h"

#include <sys/stat.h>

#include <string>

#include "engine/classic/frame_length_detection.h"
#include "engine/classic/repair_pass.h"
#include "engine/classic/replacement_frame_source.h"
#include "engine/container/container_repair.h"
#include "engine/io/io_error.h"
#include "engine/precise/eac3_detection.h"
#include "engine/precise/eac3_pass.h"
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

// The repaired track is whole: the recording writer makes the target of it and of the
// source's other streams.
void writeRecording(RunContext& context) {
  const RunInputs& in = context.inputs;
  const RunState& state = context.state;
  TrackSpill& spill = *context.trackSpill;
  spill.writer().flush();
  RepairedTrack track;
  track.descriptor = spill.reader();
  track.bytes = spill.writer().size();
  track.track = *state.track;
  track.startPts = state.writtenStartPts.value_or(state.track->firstPts.value_or(0));
  track.sampleRate = state.sampleRate;
  track.unitSamples = state.eac3.active ? std::int64_t{state.eac3.shape.blocks} * kSamplesPerBlock
                                        : kSamplesPerFrame;
  context.log.append("Writing the recording...");
  context.target.emplace(TargetFile::create(in.targetPath, context.replaceAllowed));
  ByteFile& source = context.sourceFile();
  context.progress.setMaximum(source.size());
  const std::vector<std::string> notes =
      in.recording->write(source, track, context.target->file(),
                          [&](std::int64_t position) { context.progress.setPosition(position); });
  for (const std::string& note : notes) context.log.append(note);
  context.trackSpill.reset();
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
  if (fileExists(in.targetPath)) {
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
  static constexpr Phase kPrecisePhases[] = {
      detectPreciseStream, loadPreciseStreamReplacement, [](RunContext& c) {
        return c.state.eac3.active ? eac3ScanReportAndWrite(c) : preciseScanReportAndWrite(c);
      }};
  // A container's track has a run of its own, on the precise rules, counted by its clock.
  const SourceProbe probe = in.raw ? SourceProbe{} : probeSourceFile(context.sourceFile());
  PhaseResult result = PhaseResult::Continue;
  if (in.output == OutputKind::TransportStream && probe.kind != SourceKind::TransportStream) {
    // Only a transport stream's own packets can carry its repaired track back.
    context.notices.showError(
        in.sourcePath + ": a transport stream target (" + in.targetPath +
        ") needs a transport stream source; this one is " +
        (probe.kind == SourceKind::Raw ? "a raw stream" : "a program stream"));
    return RunOutcome::Kind::StoppedByCheck;
  }
  if (probe.kind != SourceKind::Raw) {
    result = repairContainer(context, probe);
  } else if (in.track > 0) {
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
  if (in.recording != nullptr && context.trackSpill) writeRecording(context);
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
  if (in.autoSave) {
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
