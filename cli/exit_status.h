// How a command-line run ends for the script that started it: one status per kind of
// ending, the same for every front end built on the terminal sinks.
#pragma once

#include "engine/repair/repair_run.h"

namespace tolvane::cli {

inline constexpr int kExitCompleted = 0;
inline constexpr int kExitStopped = 1;  // the run's own checks or the data ended it
inline constexpr int kExitIoFailure = 2;
inline constexpr int kExitUsage = 64;     // EX_USAGE of sysexits.h
inline constexpr int kExitInternal = 70;  // EX_SOFTWARE: out of memory, for instance

int exitStatusOf(const engine::RunOutcome& outcome);

}  // namespace tolvane::cli
