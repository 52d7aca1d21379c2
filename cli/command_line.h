// tolvane-cli's command line: what it asks for, or, when it cannot be run, the status to
// exit with (the usage error or --help has been printed by then).
#pragma once

#include <variant>

#include "cli/batch_run.h"
#include "cli/terminal_run.h"

namespace tolvane::cli {

// One source, many (with --out-dir), or the status to exit with.
using ParsedCommandLine = std::variant<TerminalRunRequest, BatchRequest, int>;

ParsedCommandLine parseCommandLine(int argc, char** argv);

}  // namespace tolvane::cli
