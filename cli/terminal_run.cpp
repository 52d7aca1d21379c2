#include "cli/terminal_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/exit_status.h"
#include "cli/output_kind.h"
#include "cli/quoted_name.h"
#include "cli/run_report.h"
#include "cli/terminal_sinks.h"
#include "engine/classic/replacement_frame_source.h"
#include "engine/container/container_repair.h"
#include "engine/io/byte_file.h"
#include "engine/io/io_error.h"
#include "engine/io/spill_file.h"
#include "engine/io/target_file.h"
#include "engine/precise/eac3_detection.h"
#include "engine/repair/repair_run.h"
#include "engine/run/output_names.h"
#include "engine/run/sinks.h"
#include "map/damage_map.h"
#ifdef TOLVANE_MATROSKA
#include "remux/matroska_recording.h"
#endif

namespace tolvane::cli {
namespace {

namespace engine = tolvane::engine;

// The run log as the terminal shows it, and as the report keeps it when there is one.
class ReportedLog : public engine::RunLogSink {
 public:
  ReportedLog(engine::RunLogSink* shown, RunRecord* record) : shown_(shown), record_(record) {}
  void clear() override {
    if (record_ != nullptr) record_->clearLines();
    if (shown_ != nullptr) shown_->clear();
  }
  void append(std::string_view line) override {
    if (record_ != nullptr) record_->addLine(line);
    if (shown_ != nullptr) shown_->append(line);
  }

 private:
  engine::RunLogSink* shown_;
  RunRecord* record_;
};

// The notices on standard error, and in the report when there is one.
class ReportedNotices : public engine::NoticeSink {
 public:
  ReportedNotices(StderrNotices& shown, RunRecord* record) : shown_(shown), record_(record) {}
  void showError(std::string_view text) override {
    note(text);
    shown_.showError(named(text));
  }
  engine::Answer ask(std::string_view text) override {
    note(text);
    return shown_.ask(text);
  }
  void showFailure(std::string_view text) {
    note(text);
    shown_.showFailure(text);
  }
  void note(std::string_view text) {
    if (record_ != nullptr) record_->notices.emplace_back(text);
  }
  void attach(const engine::RunContext& context) { context_ = &context; }

 private:
  // The two error notices that are about one file name it on the terminal, where a script
  // repairing many files reads them; the window, the log and the report keep the engine's text.
  std::string named(std::string_view text) const {
    if (context_ != nullptr && text == "Source file does not exist")
      return quotedName(context_->inputs.sourcePath) + ": " + std::string(text);
    if (context_ != nullptr && text == "Couldn't load silence file") {
      // The default rules find no AC-3 rate in an E-AC-3 stream, so the file they looked for
      // lies in a folder no library has (silence/0/); the hint after the run says what
      // the stream is.
      if (!context_->inputs.precise && engine::sourceLooksLikeEac3(context_->inputs.sourcePath))
        return quotedName(context_->inputs.sourcePath) + ": " + std::string(text);
      return quotedName(engine::silencePath(*context_)) + ": " + std::string(text) +
             " (--library DIR names the folder that holds silence/)";
    }
    return std::string(text);
  }

  StderrNotices& shown_;
  RunRecord* record_;
  const engine::RunContext* context_ = nullptr;
};

// Standard output is one file whatever names it (/dev/stdout, /proc/self/fd/1, the file or
// pipe it was opened on): a report sent there with "-" and a file that is standard output
// would be written over each other. /dev/null takes both and keeps neither.
bool isStandardOutput(const std::string& path) {
  const engine::FileIdentity id = engine::identify(path);
  struct stat out {};
  return id.exists && engine::probeFile(path) != engine::FileKind::NullDevice &&
         ::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == id.dev && out.st_ino == id.ino;
}

}  // namespace

bool namesAFolder(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return true;
  const std::size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

namespace {

// A report written over the source, the target or the log would destroy what the run is
// about; it is refused before the run as the engine refuses such a log. So is one that names
// a folder, which could only fail once the whole run has been spent.
std::optional<std::string> reportRefusal(const engine::RunInputs& in, const std::string& report) {
  if (report == "-") {
    if (in.autoSave && isStandardOutput(in.logPath))
      return "Report file is the log file (both standard output). Choose another report file";
    return std::nullopt;
  }
  if (namesAFolder(report))
    return quotedName(report) + ": Report file is a folder. Choose a file to write";
  const engine::FileIdentity r = engine::identify(report);
  if (engine::sameFile(r, engine::identify(in.sourcePath)))
    return "Report file is the source file. Choose another report file";
  if (engine::sameFile(r, engine::identify(in.targetPath)))
    return "Report file is the target file. Choose another report file";
  if (in.autoSave && engine::sameFile(r, engine::identify(in.logPath)))
    return "Report file is the log file. Choose another report file";
  return std::nullopt;
}

// The same for the map, which must not take the report's place either. targets: every file the
// run may place (one, or each track's); others: the other tracks' maps of a run on every track.
std::optional<std::string> mapRefusal(const engine::RunInputs& in,
                                      const std::optional<std::string>& report,
                                      const std::string& map,
                                      const std::vector<std::string>& targets,
                                      const std::vector<std::string>& others = {}) {
  if (namesAFolder(map)) return quotedName(map) + ": Map file is a folder. Choose a file to write";
  const engine::FileIdentity m = engine::identify(map);
  if (engine::sameFile(m, engine::identify(in.sourcePath)))
    return "Map file is the source file. Choose another map file";
  for (const std::string& target : targets)
    if (map == target || engine::sameFile(m, engine::identify(target)))
      return "Map file is the target file. Choose another map file";
  if (in.autoSave && engine::sameFile(m, engine::identify(in.logPath)))
    return "Map file is the log file. Choose another map file";
  if (report && *report != "-" && engine::sameFile(m, engine::identify(*report)))
    return "Map file is the report file. Choose another map file";
  if (report && *report == "-" && isStandardOutput(map))
    return "Map file is the report file (both standard output). Choose another map file";
  for (const std::string& other : others)
    if (other != map && engine::sameFile(m, engine::identify(other)))
      return "Map file is another track's map file. Choose another map file";
  return std::nullopt;
}

// The tracks a run on every track repairs, as the source's head tells them; none when it
// cannot be read or holds none, which the run itself then says.
std::vector<engine::TrackInfo> repairableTracks(const engine::RunInputs& in) {
  if (in.raw) return {};
  std::vector<engine::TrackInfo> tracks;
  try {
    const engine::SourceProbe probe = engine::probeSourceFile(in.sourcePath);
    if (probe.kind == engine::SourceKind::Raw) return {};
    for (const engine::TrackInfo& t : engine::surveyTracks(in.sourcePath, probe).tracks)
      if (t.codec == engine::AudioCodec::Ac3 || t.codec == engine::AudioCodec::EAc3)
        tracks.push_back(t);
  } catch (const engine::IoError&) {
    return {};
  }
  return tracks;
}

// With every track at once, each track's map is checked as a single run's map is, against
// every file the run may place and every other track's map.
std::optional<std::string> trackMapsRefusal(const engine::RunInputs& in,
                                            const std::optional<std::string>& report,
                                            const std::string& map) {
  if (namesAFolder(map)) return quotedName(map) + ": Map file is a folder. Choose a file to write";
  const std::vector<engine::TrackInfo> tracks = repairableTracks(in);
  // Asked before the Matroska writer is given to the run.
  const bool recording = engine::writesRecording(in) || in.output == engine::OutputKind::Matroska;
  std::vector<std::string> targets;
  std::vector<std::string> maps;
  if (recording) targets.push_back(in.targetPath);
  for (const engine::TrackInfo& t : tracks) {
    if (!recording) targets.push_back(engine::trackTargetPath(in.targetPath, t.number, t.codec));
    maps.push_back(engine::trackMapPath(map, t.number));
  }
  for (const std::string& name : maps)
    if (auto refusal = mapRefusal(in, report, name, targets, maps)) return refusal;
  return std::nullopt;
}

// What the run tells a damage map: its stretches, and the stream once it has been read.
class MapRecorder : public engine::DamageObserver {
 public:
  void stretch(const engine::DamagedStretch& s) override { stretches.push_back(s); }
  void streamScanned(const engine::DamagedStream& s) override { stream = s; }

  std::vector<engine::DamagedStretch> stretches;
  std::optional<engine::DamagedStream> stream;
};

// With every track at once: each track's own lines, stretches and ending, for its own entry
// in the report, and its damage, for its own map.
class TrackRecords : public engine::TrackRunObserver {
 public:
  struct Track {
    Track(const std::string& spillFolder, int number) : record(spillFolder), number(number) {}
    RunRecord record;
    const int number;
    engine::TrackInfo info;
    std::unique_ptr<engine::RunState> state;  // null until the track's run has ended
    std::string placed;
    engine::RunOutcome::Kind kind = engine::RunOutcome::Kind::Finished;
    MapRecorder map;
  };
  TrackRecords(std::string spillFolder, bool reporting, bool mapping)
      : spillFolder_(std::move(spillFolder)), reporting_(reporting), mapping_(mapping) {}
  engine::StretchSink* stretchesOf(const engine::TrackInfo& track) override {
    Track& t = of(track);
    return reporting_ ? &t.record : nullptr;
  }
  engine::DamageObserver* damageOf(const engine::TrackInfo& track) override {
    Track& t = of(track);
    return mapping_ ? &t.map : nullptr;
  }
  void line(const engine::TrackInfo& track, std::string_view line) override {
    if (reporting_) of(track).record.addLine(line);
  }
  void ended(const engine::TrackInfo& track, const engine::RunState& state,
             const std::string& placed, engine::RunOutcome::Kind kind) override {
    Track& t = of(track);
    t.info = track;
    t.state = std::make_unique<engine::RunState>(state);
    t.placed = placed;
    t.kind = kind;
  }
  // In track order, every track the run prepared.
  std::vector<std::unique_ptr<Track>> tracks;

 private:
  Track& of(const engine::TrackInfo& track) {
    for (const auto& t : tracks)
      if (t->number == track.number) return *t;
    tracks.push_back(std::make_unique<Track>(spillFolder_, track.number));
    return *tracks.back();
  }
  std::string spillFolder_;
  bool reporting_;
  bool mapping_;
};

// Whether a run that ended so pictures its stream: a map pictures the target beside it, so it
// is written only where the run placed one, or read a stream that needed none.
bool pictured(engine::RunOutcome::Kind kind) {
  using Kind = engine::RunOutcome::Kind;
  return kind == Kind::Finished || kind == Kind::Failed || kind == Kind::NothingToRepair;
}

std::string noMapNotice(const std::string& map, bool readSome) {
  return quotedName(map) + (readSome ? ": no damage map, the run placed no target"
                                     : ": no damage map, the run ended before it read the stream");
}

std::string svgOf(const MapRecorder& recorder) {
  const map::Picture picture =
      map::layOut(recorder.stretches, *recorder.stream, map::kOpeningWidth, map::kOpeningHeight);
  return map::toSvg(picture, recorder.stretches);
}

std::optional<std::int64_t> sizeOf(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

}  // namespace

int runInTerminal(TerminalRunRequest request) {
  const bool reporting = request.reportPath.has_value();
  const bool reportOnStdout = reporting && *request.reportPath == "-";

  TerminalProgress progress(isatty(STDERR_FILENO) == 1);
  StdoutLog stdoutLog(progress);
  RunRecord record(reporting ? engine::spillFolderFor(request.inputs.targetPath) : std::string());
  ReportedLog log(reportOnStdout ? nullptr : &stdoutLog, reporting ? &record : nullptr);
  const QuestionPolicy policy = request.options.answerYes   ? QuestionPolicy::AnswerYes
                                : isatty(STDIN_FILENO) == 1 ? QuestionPolicy::AskTerminal
                                                            : QuestionPolicy::AnswerNo;
  StderrNotices stderrNotices(policy, progress);
  ReportedNotices notices(stderrNotices, reporting ? &record : nullptr);
  engine::RunSinks sinks{log, progress, notices, reporting ? &record : nullptr};

  engine::RunInputs& inputs = request.inputs;
  request.options.applyTo(inputs);
  const bool allTracks = request.options.track == engine::kAllTracks;
  if (reporting) {
    if (const auto refusal = reportRefusal(inputs, *request.reportPath)) {
      printNoticeLine(*refusal);
      return kExitStopped;
    }
  }
  MapRecorder mapRecorder;
  if (request.mapPath) {
    const auto refusal =
        allTracks ? trackMapsRefusal(inputs, request.reportPath, *request.mapPath)
                  : mapRefusal(inputs, request.reportPath, *request.mapPath, {inputs.targetPath});
    if (refusal) {
      printNoticeLine(*refusal);
      return kExitStopped;
    }
    inputs.damage = &mapRecorder;
  }

  TrackRecords trackRecords(
      reporting ? engine::spillFolderFor(request.inputs.targetPath) : std::string(), reporting,
      request.mapPath.has_value());
  if (allTracks && (reporting || request.mapPath)) inputs.trackRuns = &trackRecords;

#ifdef TOLVANE_MATROSKA
  remux::MatroskaRecording matroska;
  if (outputKindOf(inputs.targetPath) == OutputKind::Matroska) {
    // Known before the source is read: a run that could not write its target at the end
    // would only have cost the time of the repair.
    if (const auto missing = remux::matroskaMissing()) {
      printNoticeLine(*missing);
      return kExitIoFailure;
    }
    inputs.recording = &matroska;
  }
#endif

  engine::installTemporaryFileCleanup();
  // A reader that goes away (tolvane-cli ... | head) must fail the write to standard output,
  // which ends the run like any other failure, with its notice, status 2 and no target, rather
  // than kill the process without a word. Set after the cleanup, which may claim the signal.
  std::signal(SIGPIPE, SIG_IGN);
  // The run state outlives the run, so that the report can say what detection found.
  auto state = std::make_unique<engine::RunState>();
  engine::RunOutcome outcome;
  bool ran = false;
  std::string_view outcomeWords = "internal failure";
  int status = kExitInternal;
  try {
    inputs.startDirectory = request.options.library ? *request.options.library
                                                    : std::filesystem::current_path().string();
    engine::RunContext context(inputs, *state, sinks);
    notices.attach(context);
    outcome = engine::repairRun(context);
    ran = true;
    outcomeWords = outcomeText(outcome.kind);
    status = exitStatusOf(outcome);
  } catch (const std::bad_alloc&) {
    progress.erase();
    notices.note("Out of memory.");
    printNoticeLine("Out of memory.");
  } catch (const std::filesystem::filesystem_error& e) {
    // Only the current folder query throws this: the folder has gone or is unreadable.
    progress.erase();
    notices.note(e.what());
    printNoticeLine(e.what());
    outcomeWords = outcomeText(engine::RunOutcome::Kind::IoFailure);
    status = kExitIoFailure;
  } catch (const std::exception& e) {
    progress.erase();
    notices.note(e.what());
    printNoticeLine(e.what());
  }
  progress.erase();
  if (ran && outcome.kind == engine::RunOutcome::Kind::IoFailure) {
    // A script repairing many files needs to know which one failed.
    const std::string text =
        withQuotedNames(engine::failureNoticeText(outcome.message),
                        {inputs.sourcePath, inputs.targetPath, inputs.logPath});
    notices.showFailure(outcome.path.empty() ? text : quotedName(outcome.path) + ": " + text);
  } else if (ran && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    // A log that could not be written out completely is a failed run for a script that
    // reads it, whatever the run itself did.
    printNoticeLine(engine::failureNoticeText(kStdoutFailure));
    if (!reporting) return kExitIoFailure;
    status = kExitIoFailure;
  } else if (ran && outcome.eac3Hint) {
    const std::string text =
        quotedName(inputs.sourcePath) + " looks like E-AC-3; repair it with --precise";
    notices.note(text);
    printNoticeLine(text);
  }

  if (request.mapPath && !(ran && outcome.kind == engine::RunOutcome::Kind::Interrupted)) {
    // After the run, so that the target is in place whatever becomes of the picture.
    try {
      if (allTracks && !trackRecords.tracks.empty()) {
        // Each track's map as its run alone writes it; none is placed until every one is
        // whole, so a failure leaves none half-written and none beside a missing one.
        std::vector<StagedFile> staged;
        for (const auto& t : trackRecords.tracks) {
          const std::string name = engine::trackMapPath(*request.mapPath, t->number);
          if (ran && t->state && pictured(t->kind) && t->map.stream) {
            staged.emplace_back(svgOf(t->map), name);
          } else if (ran) {
            const bool readSome = t->map.stream || !t->map.stretches.empty() ||
                                  (t->state && t->state->totalFrames > 0);
            printNoticeLine(noMapNotice(name, readSome));
          }
        }
        for (StagedFile& file : staged) file.place();
      } else if (ran && pictured(outcome.kind) && mapRecorder.stream) {
        writeWholeFile(svgOf(mapRecorder), *request.mapPath);
      } else if (ran) {
        const bool readSome =
            mapRecorder.stream || !mapRecorder.stretches.empty() || state->totalFrames > 0;
        printNoticeLine(noMapNotice(*request.mapPath, readSome));
      }
    } catch (const engine::IoError& failure) {
      printNoticeLine(quotedName(failure.path()) + ": " +
                      engine::failureNoticeText(failure.what()));
      status = std::max(status, kExitIoFailure);
    } catch (const std::bad_alloc&) {
      printNoticeLine("Out of memory.");
      status = kExitInternal;
    }
  }

  if (reporting) {
    using Kind = engine::RunOutcome::Kind;
    const bool reachedTheEnd =
        ran && (outcome.kind == Kind::Finished || outcome.kind == Kind::Failed);
    SourceFacts facts;
    facts.path = inputs.sourcePath;
    if (reachedTheEnd) facts.target = inputs.targetPath;
    if (reachedTheEnd && inputs.autoSave) facts.log = inputs.logPath;
    facts.size = sizeOf(inputs.sourcePath);
    facts.format = formatOf(*state, inputs.precise);
    facts.outcome = outcomeWords;
    facts.exitStatus = status;
    facts.entries = state->totalFrames;
    facts.kind = state->sourceKind;
    facts.track = state->track;
    facts.firstVideoPts = state->firstVideoPts;
    try {
      if (ran && !trackRecords.tracks.empty()) {
        // Every track at once: each track is an entry of its own, as a run of it alone
        // would report it.
        nlohmann::ordered_json sources = nlohmann::ordered_json::array();
        for (const auto& t : trackRecords.tracks) {
          if (!t->state) continue;
          SourceFacts each = facts;
          const bool placed = !t->placed.empty();
          each.target = t->placed;
          each.log = placed && inputs.autoSave ? inputs.logPath : std::string();
          each.format = formatOf(*t->state, true);
          each.outcome = outcomeText(t->kind);
          engine::RunOutcome o;
          o.kind = t->kind;
          each.exitStatus = exitStatusOf(o);
          each.entries = t->state->totalFrames;
          each.track = t->info;
          sources.push_back(sourceReport(each, t->record));
        }
        writeReport(reportDocument(optionsReport(request.options), std::move(sources)),
                    *request.reportPath);
      } else {
        writeRunReport(optionsReport(request.options), facts, record, *request.reportPath);
      }
    } catch (const engine::IoError& failure) {
      printNoticeLine(reportFailureNotice(failure));
      status = std::max(status, kExitIoFailure);
    } catch (const std::bad_alloc&) {
      printNoticeLine("Out of memory.");
      status = kExitInternal;
    }
  }
  return status;
}

}  // namespace tolvane::cli
