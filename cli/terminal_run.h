// One repair run with the terminal as its front end: the sinks on standard output and
// standard error, the failure notice, and the exit status. Every command-line program
// (one file now, a batch of them later) runs its repairs through here.
#pragma once

#include <optional>
#include <string>

#include "cli/run_options.h"
#include "engine/run/run_context.h"

namespace tolvane::cli {

struct TerminalRunRequest {
  RunOptions options;
  // The files: what options decide and startDirectory are filled from options.
  engine::RunInputs inputs;
  // Where the JSON report goes ("-": standard output, which then carries nothing else);
  // none: no report.
  std::optional<std::string> reportPath;
  // Where the damage map goes as an SVG picture, written once the run has placed its target;
  // none: no map.
  std::optional<std::string> mapPath;
};

// True when path is a folder, or a name that can only be one ("out/", "out/."): a report or
// a map there could only fail once the whole run had been spent.
bool namesAFolder(const std::string& path);

// Runs the repair and returns the exit status; whatever went wrong has been said on
// standard error by then.
int runInTerminal(TerminalRunRequest request);

}  // namespace tolvane::cli
