// Many sources in one command: each repaired into one output folder by a run of its own, a
// few at a time, with a line per file as it ends, a summary at the end, one report for all,
// and the worst file's status as the command's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/run_options.h"

namespace tolvane::cli {

struct BatchRequest {
  RunOptions options;                // every run's
  std::vector<std::string> sources;  // files, and folders searched recursively
  std::string outDir;
  std::optional<std::string> glob;        // narrows the files found in folders, by file name
  bool logEach = false;                   // a log beside each target
  bool mapEach = false;                   // a damage map (SVG) beside each target
  int jobs = 1;                           // runs at once
  std::optional<std::string> reportPath;  // "-": standard output
  // The program each source's run is; empty: this program itself (/proc/self/exe).
  std::string program;
};

// The number of runs at once when none is asked for: one per core.
int defaultJobs();

// Runs the batch and returns the exit status: the worst of the runs (0, else the highest of
// 1, 2 and 70). An interrupt ends the process by that signal once the runs under way have
// stopped and the summary and report are out.
int runBatch(const BatchRequest& request);

}  // namespace tolvane::cli
