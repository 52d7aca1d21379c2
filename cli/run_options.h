// What the user asked of every run of one command line: the only run, each run of a batch,
// the child process a batch starts for it, and the report that states them all take these
// options from this one value, so that a new option is added once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/run/run_context.h"

namespace tolvane::cli {

struct RunOptions {
  bool previousFrame = false;  // replacement frames repeat the last good frame
  bool precise = false;
  int track = 0;     // a container's track, as --list-tracks numbers them; 0: the first AC-3,
                     // engine::kAllTracks: every AC-3 and E-AC-3 one
  bool raw = false;  // containers read as raw streams
  // The silence library's root; none: the current folder.
  std::optional<std::string> library;
  bool answerYes = false;  // an existing target is replaced without asking

  // Sets in inputs what these options decide (every input but the names of the files and
  // the silence library's root, which needs the current folder when none is given).
  void applyTo(engine::RunInputs& inputs) const;
  // The command line's words for these options, as a child run is given them.
  std::vector<std::string> words() const;
};

}  // namespace tolvane::cli
