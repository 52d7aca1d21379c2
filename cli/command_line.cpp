/*
 * Turns argv into one of three results: a single-source request for the terminal run, a batch
 * request for --out-dir, or an exit status once --help or a usage error has been printed. CLI11
 * parses the options into locals, and parseCommandLine then checks the combinations CLI11 cannot
 * express, in a fixed order: --list-tracks first, then the batch branch, then the single run. For
 * a single run it settles TARGET (given, named for --remux, or proposed from the source) and
 * refuses a name that cannot fit the source's kind or that would overwrite the source or another
 * output, all before any data is read. Every refusal goes through usageError, so each prints a
 * notice and the usage text and returns 64.
 */
#include "cli/command_line.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/exit_status.h"
#include "cli/output_kind.h"
#include "cli/proposed_target.h"
#include "cli/quoted_name.h"
#include "cli/terminal_sinks.h"
#include "cli/track_list.h"
#include "engine/container/container_format.h"
#include "engine/container/container_repair.h"
#include "engine/io/byte_file.h"
#include "engine/io/io_error.h"
#include "engine/run/output_names.h"

namespace tolvane::cli {
namespace {

// The three forms of the command: one source, a batch with --out-dir, and a track listing; both
// the --help text and every usage error print it.
constexpr const char* kUsage =
    "tolvane-cli [--mode silence|previous] [--precise] [--track N|all] [--raw] [--remux] "
    "[--library DIR] [--log FILE] [--yes] [--report FILE] [--map FILE] SOURCE [TARGET]\n"
    "       tolvane-cli [--mode silence|previous] [--precise] [--track N|all] [--raw] [--library "
    "DIR] "
    "[--yes] [--report FILE] --out-dir DIR [--glob PATTERN] [--log-each] [--map-each] [--jobs N] "
    "SOURCE...\n"
    "       tolvane-cli --list-tracks SOURCE";

// CLI11 builds its usage line from the options; ours names each option's argument, which
// tells a reader more than "[OPTIONS]".
class UsageFormatter : public CLI::Formatter {
 public:
  // CLI11 passes the app and its own usage name; both are ignored so that --help shows the same
  // usage lines as a usage error.
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string("Usage: ") + kUsage + "\n";
  }
};

// Prints message as a notice, then the usage and a hint to stderr, and returns kExitUsage (64),
// which parseCommandLine hands back as its int alternative.
int usageError(const std::string& message) {
  printNoticeLine(message);
  std::fprintf(stderr, "Usage: %s\nRun with --help for more information.\n", kUsage);
  return kExitUsage;
}

// A positive decimal number, else 0.
int trackNumber(const std::string& word) {
  int n = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), n);
  // from_chars must consume the whole word and the value must be positive: "3" gives 3, while "3x"
  // (end stops at 'x'), "0", "-2" and a value too big for int (result_out_of_range) all give 0.
  return error == std::errc{} && end == word.data() + word.size() && n > 0 ? n : 0;
}

// With every track at once, each track's target is named after TARGET; a name that would
// write over the source or over another output of the run is refused before anything is read.
std::optional<std::string> allTracksClash(const std::string& source, engine::SourceKind kind,
                                          const std::string& target,
                                          const std::vector<std::string>& others) {
  // A raw source has no tracks to survey, so there are no per-track names to check.
  if (kind == engine::SourceKind::Raw) return std::nullopt;
  engine::TrackSurvey survey;
  try {
    survey = engine::surveyTracks(source, engine::probeSourceFile(source));
  } catch (const engine::IoError&) {
    return std::nullopt;  // the run says what is wrong with the source
  }
  const engine::FileIdentity sourceId = engine::identify(source);
  for (const engine::TrackInfo& t : survey.tracks) {
    // Only AC-3 and E-AC-3 tracks get a target of their own, so other tracks cannot clash.
    if (t.codec != engine::AudioCodec::Ac3 && t.codec != engine::AudioCodec::EAc3) continue;
    const std::string name = engine::trackTargetPath(target, t.number, t.codec);
    const engine::FileIdentity id = engine::identify(name);
    // A name clashes when it matches the other path as written, or when engine::sameFile judges
    // both identities to be the same file, which also catches one file reached by two spellings.
    const auto clash = [&](const std::string& other) {
      return name == other || engine::sameFile(id, engine::identify(other));
    };
    std::string with;
    // The source is checked first, so it is the one named when it and another output both match;
    // among the others, the with.empty() guard keeps the first clash, and empty entries (outputs
    // not asked for) are skipped.
    if (clash(source)) {
      with = source;
    } else {
      for (const std::string& other : others)
        if (with.empty() && !other.empty() && clash(other)) with = other;
    }
    // The first clashing track ends the check, and its number goes into the message.
    if (!with.empty())
      return "--track all names track " + std::to_string(t.number) + "'s target " +
             quotedName(name) + ", which is " + quotedName(with) + "; give another TARGET";
  }
  return std::nullopt;
}

// Looks only at the last component after the final '/': "out/" gives "" and "a/." gives ".", both
// true, while "out" is false. An empty path also gives true, but an empty TARGET is refused before
// this is called.
bool endsInAFolderName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, char** argv) {
  CLI::App app{
      "Repairs a damaged AC-3 (Dolby Digital) raw stream: every damaged stretch of SOURCE\n"
      "becomes whole frames of silence or copies of the previous good frame in TARGET.\n"
      "A DVD VOB / MPEG program stream or an MPEG transport stream (.ts, .m2ts) SOURCE is\n"
      "read as the recording it is: its AC-3 track is repaired under the precise rules, each\n"
      "damaged stretch counted by the track's timestamps, into a raw stream TARGET. The\n"
      "default rules are for raw streams only. The run log goes to standard output.",
      std::string(kProgramName)};
  // Swaps in UsageFormatter so that --help prints kUsage in place of CLI11's generated usage line.
  app.formatter(std::make_shared<UsageFormatter>());
  app.footer(
      "Exit status: 0 the run finished, 1 it stopped on its own checks or on the data,\n"
      "2 an input/output failure, 64 a usage error, 70 an internal failure (out of memory,\n"
      "for instance).");

  // IsMember limits --mode to the two words, so further down anything other than "silence" means
  // "previous".
  std::string mode = "silence";
  std::string library;
  std::string logPath;
  bool answerYes = false;
  std::vector<std::string> paths;
  app.add_option("--mode", mode, "Replacement frames: silence (default) or previous good frame")
      ->check(CLI::IsMember({"silence", "previous"}))
      ->type_name("MODE");
  // The Option pointers are kept so that count() can tell "given with an empty value" apart from
  // "not given", since every one of these strings starts out empty.
  CLI::Option* libraryOption =
      app.add_option("--library", library,
                     "Folder holding silence/RATE/silBITRATE.dat (default: current folder)")
          ->type_name("DIR");
  CLI::Option* logOption =
      app.add_option("--log", logPath, "Also save the run log to FILE (CR LF line ends)")
          ->type_name("FILE");
  bool precise = false;
  app.add_flag("--precise", precise,
               "Stricter rules: every frame's header and both CRCs are checked, damage is\n"
               "located to whole frames, and replacement silence keeps the stream's channel\n"
               "layout (silence/RATE/LAYOUT/silBITRATE.dat)");
  std::string trackWord;
  CLI::Option* trackOption =
      app.add_option("--track", trackWord,
                     "The audio track of a container SOURCE to repair, as --list-tracks numbers\n"
                     "them (default: the first AC-3 track); all: every AC-3 and E-AC-3 track in\n"
                     "one reading, each into TARGET's stem + \".N.ac3\" (\".N.eac3\"), N its\n"
                     "number, or all of them into the one recording TARGET (.ts, .mkv, --remux);\n"
                     "the exit status is the worst of the tracks'")
          ->check(CLI::Validator(
              [](const std::string& value) {
                return value == "all" || trackNumber(value) > 0
                           ? std::string()
                           : std::string("a track number from 1, or all");
              },
              "N|all"))
          ->type_name("N|all");
  bool raw = false;
  app.add_flag("--raw", raw, "Read SOURCE as a raw stream even when it is a container");
  bool remux = false;
  app.add_flag("--remux", remux,
               "Write the repaired recording rather than the track alone: a program stream\n"
               "SOURCE to STEM_fix.mkv, a transport stream to STEM_fix.ts (.m2ts); a TARGET\n"
               "ending in .mkv does the same without it");
  bool listOnly = false;
  app.add_flag("--list-tracks", listOnly,
               "Print the audio tracks of a container SOURCE (number, stream or PID and\n"
               "program, codec, sample rate, layout, bitrate, first timestamp), then every\n"
               "stream it carries, and exit");
  app.add_flag("--yes", answerYes, "Replace an existing TARGET without asking");
  std::string reportPath;
  CLI::Option* reportOption =
      app.add_option("--report", reportPath,
                     "Also write a JSON report of the run to FILE (\"-\": standard output,\n"
                     "which then carries the report alone)")
          ->type_name("FILE");
  std::string mapPath;
  CLI::Option* mapOption =
      app.add_option("--map", mapPath,
                     "Also write the damage map (an SVG picture: the stream as a time line,\n"
                     "a mark per bad stretch) to FILE, once TARGET is in place")
          ->type_name("FILE");
  std::string outDir;
  CLI::Option* outDirOption =
      app.add_option("--out-dir", outDir,
                     "Repair every SOURCE (files, and folders searched for AC-3 streams, VOBs\n"
                     "and transport streams) into DIR")
          ->type_name("DIR");
  std::string glob;
  CLI::Option* globOption =
      app.add_option("--glob", glob,
                     "With --out-dir: only files found in folders whose name\n"
                     "matches PATTERN")
          ->type_name("PATTERN");
  bool logEach = false;
  app.add_flag("--log-each", logEach, "With --out-dir: save each run's log beside its target");
  bool mapEach = false;
  app.add_flag("--map-each", mapEach,
               "With --out-dir: write each run's damage map beside its target (NAME_fix.svg)");
  // It stays 0 unless --jobs is given; only then is it read, and a value below 1 is refused.
  int jobs = 0;
  CLI::Option* jobsOption =
      app.add_option("--jobs", jobs, "With --out-dir: repairs at once (default: one per core)")
          ->type_name("N");
  // Required, so paths holds at least one word once parsing succeeds, and the later paths[0] is
  // always valid.
  app.add_option("SOURCE", paths,
                 "The damaged stream, then TARGET, the repaired copy (default: SOURCE's stem +\n"
                 "\"_fix.\" + extension, \"_fix.ac3\" for a container); with --out-dir, any\n"
                 "number of sources")
      ->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    // Any other parse error prints CLI11's message followed by our usage text, and ends with
    // status 64.
    return usageError(e.what());
  }

  // An empty folder would put the library at /silence, which nobody means: more likely a
  // script's variable that was never set. The current folder is ".".
  if (libraryOption->count() > 0 && library.empty())
    return usageError("--library needs a folder name (. for the current folder)");

  RunOptions options;
  options.previousFrame = mode != "silence";
  options.precise = precise;
  // 0 means no --track (the first AC-3 track), kAllTracks means "all", and otherwise it is the
  // validated number.
  const int track = trackOption->count() == 0 ? 0
                    : trackWord == "all"      ? engine::kAllTracks
                                              : trackNumber(trackWord);
  options.track = track;
  options.raw = raw;
  if (libraryOption->count() > 0) options.library = library;
  options.answerYes = answerYes;

  // Checked before --out-dir, so --list-tracks together with --out-dir is refused here instead of
  // turning into a batch.
  if (listOnly) {
    if (paths.size() > 1 || outDirOption->count() > 0)
      return usageError("--list-tracks takes one SOURCE");
    return listTracks(paths[0]);
  }
  // The batch branch refuses options that name a single output, since each source gets its own run
  // and outputs beside its own target.
  if (outDirOption->count() > 0) {
    if (outDir.empty()) return usageError("--out-dir needs a folder name");
    if (logOption->count() > 0)
      return usageError("--log names one file; with --out-dir use --log-each");
    if (mapOption->count() > 0)
      return usageError("--map names one file; with --out-dir use --map-each");
    if (reportOption->count() > 0 && reportPath.empty())
      return usageError("--report needs a file name");
    if (jobsOption->count() > 0 && jobs < 1)
      return usageError("--jobs needs a number of 1 or more");
    if (remux) return usageError("--remux takes one SOURCE; it cannot be used with --out-dir");
    BatchRequest batch;
    batch.options = options;
    batch.sources = paths;
    batch.outDir = outDir;
    if (globOption->count() > 0) batch.glob = glob;
    batch.logEach = logEach;
    batch.mapEach = mapEach;
    // Without --jobs, the batch gets defaultJobs(), one run per core.
    batch.jobs = jobsOption->count() > 0 ? jobs : defaultJobs();
    if (reportOption->count() > 0) batch.reportPath = reportPath;
    return batch;
  }
  // Reached only without --out-dir, so options that mean something only to a batch are refused
  // here rather than ignored.
  if (globOption->count() > 0 || logEach || mapEach || jobsOption->count() > 0)
    return usageError("--glob, --log-each, --map-each and --jobs need --out-dir");
  if (paths.size() > 2) return usageError("more than one SOURCE needs --out-dir");
  const std::string source = paths[0];
  const bool targetGiven = paths.size() == 2;
  const std::string target = targetGiven ? paths[1] : std::string();
  // An empty name would only fail later, after the run has read the whole source.
  if (targetGiven && target.empty()) return usageError("TARGET is empty");
  if (logOption->count() > 0 && logPath.empty()) return usageError("--log needs a file name");
  if (reportOption->count() > 0 && reportPath.empty())
    return usageError("--report needs a file name");
  // Unlike --report, --map has no standard-output form, so "-" is refused along with an empty
  // name.
  if (mapOption->count() > 0 && (mapPath.empty() || mapPath == "-"))
    return usageError("--map needs a file name");
  // A name that ends in a folder ("out/", "out/.") cannot be a file: the repair would be
  // written as a file named after the folder, or fail after a whole scan.
  if (targetGiven && endsInAFolderName(target))
    return usageError(quotedName(target) + ": TARGET names a folder; give the file to write");

  TerminalRunRequest request;
  request.options = options;
  engine::RunInputs& inputs = request.inputs;
  inputs.sourcePath = source;
  // What the target is follows from its extension; a source that is not there is left to
  // the run, which says so as it always has.
  const bool sourceThere = engine::probeFile(source) == engine::FileKind::Regular;
  // --raw forces a raw reading; a missing source is also taken as raw, so probeSourceFile is
  // called only on a regular file.
  const engine::SourceKind kind =
      raw || !sourceThere ? engine::SourceKind::Raw : engine::probeSourceFile(source).kind;
  if (targetGiven) {
    inputs.targetPath = target;
    // --remux with a TARGET whose extension means a raw track would contradict itself; .mkv or the
    // source's own recording extension is needed.
    if (remux && outputKindOf(target) == OutputKind::Track)
      return usageError("--remux writes the recording, and TARGET " + quotedName(target) +
                        " is a raw track; give .mkv (or the source's own extension)");
  } else if (remux) {
    std::string problem;
    // The --remux name depends on the source's kind, so a missing source is refused here instead
    // of being left to the run.
    if (!sourceThere) return usageError(quotedName(source) + ": Source file does not exist");
    const std::optional<std::string> named = remuxTarget(source, kind, &problem);
    if (!named) return usageError(problem);
    inputs.targetPath = *named;
  } else if (auto proposed = proposedTarget(source, raw, track)) {
    inputs.targetPath = *proposed;
  } else {
    return usageError("SOURCE has no extension to derive TARGET from; give TARGET");
  }
  // A proposed name is the source's own and stays as it always was; one given or asked for
  // says what to write, and must fit.
  if (sourceThere && (targetGiven || remux)) {
    // targetMismatch returns nothing for a raw-track target, so only recording targets can be
    // refused at this step.
    if (const auto mismatch = targetMismatch(source, kind, inputs.targetPath))
      return usageError(*mismatch);
  }
  if (track == engine::kAllTracks) {
    // A recording holds every track in the one TARGET, checked as a single run's is.
    if (sourceThere && !raw && outputKindOf(inputs.targetPath) == OutputKind::Track) {
      // The other outputs a per-track target could overwrite: the log and the report. A report of
      // "-" goes to standard output and is no file, so it is left out; empty entries are skipped
      // by allTracksClash.
      const std::vector<std::string> others = {
          logOption->count() > 0 ? logPath : std::string(),
          reportOption->count() > 0 && reportPath != "-" ? reportPath : std::string()};
      if (const auto clash = allTracksClash(source, kind, inputs.targetPath, others))
        return usageError(*clash);
    }
  }
  // With --raw, inputs.output keeps its default; otherwise it is read from the target's extension,
  // the same reading targetMismatch checked.
  if (!raw) inputs.output = outputKindOf(inputs.targetPath);
  // The log is saved only when --log was given; logPath is otherwise empty.
  inputs.autoSave = logOption->count() > 0;
  inputs.logPath = logPath;
  if (reportOption->count() > 0) request.reportPath = reportPath;
  if (mapOption->count() > 0) request.mapPath = mapPath;
  return request;
}

}  // namespace tolvane::cli
