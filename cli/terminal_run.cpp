#include "cli/terminal_run.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>

#include "cli/exit_status.h"
#include "cli/terminal_sinks.h"
#include "engine/io/io_error.h"
#include "engine/io/target_file.h"
#include "engine/precise/eac3_detection.h"
#include "engine/run/repair_run.h"
#include "engine/run/sinks.h"

namespace tolvane::cli {

int runInTerminal(TerminalRunRequest request) {
  namespace engine = tolvane::engine;

  TerminalProgress progress(isatty(STDERR_FILENO) == 1);
  StdoutLog log(progress);
  const QuestionPolicy policy = request.answerYes           ? QuestionPolicy::AnswerYes
                                : isatty(STDIN_FILENO) == 1 ? QuestionPolicy::AskTerminal
                                                            : QuestionPolicy::AnswerNo;
  StderrNotices notices(policy, progress);
  engine::RunSinks sinks{log, progress, notices};

  engine::installTemporaryFileCleanup();
  engine::RunOutcome outcome;
  try {
    engine::RunInputs& inputs = request.inputs;
    inputs.startDirectory =
        request.library ? *request.library : std::filesystem::current_path().string();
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
    return exitStatusOf(outcome);
  }

  // A log that could not be written out completely is a failed run for a script that
  // reads it, whatever the run itself did.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    printNoticeLine("Cannot write the run log to standard output.");
    return kExitIoFailure;
  }
  // The default rules read an E-AC-3 frame's size field as an AC-3 code byte and log
  // nonsense that is theirs to log; the user still needs to hear what the stream is.
  if (!request.inputs.precise && engine::sourceLooksLikeEac3(request.inputs.sourcePath)) {
    printNoticeLine(request.inputs.sourcePath + " looks like E-AC-3; repair it with --precise");
  }
  return exitStatusOf(outcome);
}

}  // namespace tolvane::cli
