// tolvane-cli: runs one repair from the command line. The run log goes to standard
// output, everything meant for a person to standard error, and the exit status says
// how the run ended, so scripts can repair whole folders without a window.
#include <utility>
#include <variant>

#include "cli/command_line.h"
#include "cli/exit_status.h"
#include "cli/terminal_run.h"
#include "engine/io/standard_descriptors.h"

int main(int argc, char** argv) {
  namespace cli = tolvane::cli;
  if (!tolvane::engine::openClosedStandardDescriptors()) return cli::kExitIoFailure;
  cli::ParsedCommandLine parsed = cli::parseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  if (const auto* batch = std::get_if<cli::BatchRequest>(&parsed)) return cli::runBatch(*batch);
  return cli::runInTerminal(std::get<cli::TerminalRunRequest>(std::move(parsed)));
}
