// The target a command line proposes when none is given: a single run's and each run of a
// batch, so that both name a container's repaired track alike.
#pragma once

#include <optional>
#include <string>

namespace tolvane::cli {

// The target proposed for source: its stem + "_fix." + its extension, or for a program or
// transport stream (unless raw reads it as a raw stream) the name of the repaired track, a
// raw stream: "_fix.ac3", "_fix.eac3" for an E-AC-3 track (track numbered as --track numbers
// it, 0 for the first); empty when the source has no extension.
std::optional<std::string> proposedTarget(const std::string& source, bool raw, int track = 0);

}  // namespace tolvane::cli
