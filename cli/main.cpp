// tolvane-cli: runs one repair from the command line. The run log goes to standard
// output, everything meant for a person to standard error, and the exit status says
// how the run ended, so scripts can repair whole folders without a window.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/terminal_sinks.h"
#include "engine/io/io_error.h"
#include "engine/io/target_file.h"
#include "engine/run/output_names.h"
#include "engine/run/repair_run.h"
#include "engine/run/sinks.h"

namespace {

using tolvane::cli::printNoticeLine;

constexpr int kExitCompleted = 0;
constexpr int kExitStopped = 1;  // the run's own checks or the data ended it
constexpr int kExitIoFailure = 2;
constexpr int kExitUsage = 64;  // EX_USAGE of sysexits.h
constexpr int kExitInternal =
    70;  // EX_SOFTWARE: an unexpected failure, such as running out of memory

constexpr const char* kUsage =
    "tolvane-cli [--mode silence|previous] [--precise] [--library DIR] [--log FILE] [--yes] "
    "SOURCE [TARGET]";

// CLI11 builds its usage line from the options; ours names each option's argument, which
// tells a reader more than "[OPTIONS]".
class UsageFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string("Usage: ") + kUsage + "\n";
  }
};

int usageError(const std::string& message) {
  printNoticeLine(message);
  std::fprintf(stderr, "Usage: %s\nRun with --help for more information.\n", kUsage);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  namespace engine = tolvane::engine;
  namespace cli = tolvane::cli;

  CLI::App app{
      "Repairs a damaged AC-3 (Dolby Digital) raw stream: every damaged stretch of SOURCE\n"
      "becomes whole frames of silence or copies of the previous good frame in TARGET.\n"
      "The run log goes to standard output.",
      std::string(cli::kProgramName)};
  app.formatter(std::make_shared<UsageFormatter>());
  app.footer(
      "Exit status: 0 the run finished, 1 it stopped on its own checks or on the data,\n"
      "2 an input/output failure, 64 a usage error, 70 an internal failure (out of memory,\n"
      "for instance).");

  std::string mode = "silence";
  std::string library;
  std::string logPath;
  bool answerYes = false;
  std::string source;
  std::string target;
  app.add_option("--mode", mode, "Replacement frames: silence (default) or previous good frame")
      ->check(CLI::IsMember({"silence", "previous"}))
      ->type_name("MODE");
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
  app.add_flag("--yes", answerYes, "Replace an existing TARGET without asking");
  app.add_option("SOURCE", source, "The damaged stream")->required();
  app.add_option("TARGET", target,
                 "The repaired copy (default: SOURCE's stem + \"_fix.\" + extension)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    return usageError(e.what());
  }

  // An empty name would only fail later, after the run has read the whole source.
  if (app.count("TARGET") > 0 && target.empty()) return usageError("TARGET is empty");
  if (logOption->count() > 0 && logPath.empty()) return usageError("--log needs a file name");

  engine::RunInputs inputs;
  inputs.sourcePath = source;
  if (app.count("TARGET") > 0) {
    inputs.targetPath = target;
  } else if (auto proposed = engine::proposeOutputNames(source)) {
    inputs.targetPath = proposed->targetPath;
  } else {
    return usageError("SOURCE has no extension to derive TARGET from; give TARGET");
  }
  inputs.ReplaceMode = mode == "silence" ? 0 : 1;
  inputs.precise = precise;
  inputs.autoSave = logOption->count() > 0;
  inputs.logPath = logPath;

  cli::TerminalProgress progress(isatty(STDERR_FILENO) == 1);
  cli::StdoutLog log(progress);
  const cli::QuestionPolicy policy = answerYes                   ? cli::QuestionPolicy::AnswerYes
                                     : isatty(STDIN_FILENO) == 1 ? cli::QuestionPolicy::AskTerminal
                                                                 : cli::QuestionPolicy::AnswerNo;
  cli::StderrNotices notices(policy, progress);
  engine::RunSinks sinks{log, progress, notices};

  engine::installTemporaryFileCleanup();
  engine::RunOutcome outcome;
  try {
    inputs.startDirectory =
        libraryOption->count() > 0 ? library : std::filesystem::current_path().string();
    outcome = engine::repairRun(inputs, sinks);
  } catch (const std::bad_alloc&) {
    progress.erase();
    printNoticeLine("Out of memory.");
    return kExitInternal;
  } catch (const std::filesystem::filesystem_error& e) {
    // Only the current folder query throws this: the folder has gone or is unreadable.
    progress.erase();
    printNoticeLine(e.what());
    return kExitIoFailure;
  } catch (const std::exception& e) {
    progress.erase();
    printNoticeLine(e.what());
    return kExitInternal;
  }
  progress.erase();
  if (outcome.kind == engine::RunOutcome::Kind::IoFailure) {
    // A script repairing many files needs to know which one failed.
    const std::string text = engine::failureNoticeText(outcome.message);
    notices.showFailure(outcome.path.empty() ? text : outcome.path + ": " + text);
    return kExitIoFailure;
  }

  // A log that could not be written out completely is a failed run for a script that
  // reads it, whatever the run itself did.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    printNoticeLine("Cannot write the run log to standard output.");
    return kExitIoFailure;
  }
  switch (outcome.kind) {
    case engine::RunOutcome::Kind::Finished:
    case engine::RunOutcome::Kind::NothingToRepair:
      return kExitCompleted;
    default:
      return kExitStopped;
  }
}
