#include "cli/exit_status.h"

namespace tolvane::cli {

int exitStatusOf(const engine::RunOutcome& outcome) {
  switch (outcome.kind) {
    case engine::RunOutcome::Kind::Finished:
    case engine::RunOutcome::Kind::NothingToRepair:
      return kExitCompleted;
    case engine::RunOutcome::Kind::IoFailure:
      return kExitIoFailure;
    case engine::RunOutcome::Kind::Failed:
    case engine::RunOutcome::Kind::StoppedOnData:
    case engine::RunOutcome::Kind::StoppedByCheck:
    // The command line never asks a run to stop; an interrupt ends the process instead.
    case engine::RunOutcome::Kind::Interrupted:
      break;
  }
  return kExitStopped;
}

}  // namespace tolvane::cli
