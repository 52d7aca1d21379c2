// A program started with standard input, output or error closed hands those numbers to
// the first files it opens: the run log meant for standard output would then be written
// into the target or the log file. Both programs call this first thing in main.
#pragma once

namespace tolvane::engine {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that the run's own
// files always get higher numbers and what goes to a closed stream goes nowhere. Returns
// false when one could not be opened; the program must then not run.
bool openClosedStandardDescriptors();

}  // namespace tolvane::engine
