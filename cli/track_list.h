// What the command line does with containers before any run: lists their audio tracks, and
// names the repaired track's target, which is a raw stream whatever the container was.
#pragma once

#include <optional>
#include <string>

namespace tolvane::cli {

// Prints one line per audio track of source on standard output; returns the exit status
// (0 when the source is a container with at least one audio track).
int listTracks(const std::string& source);

// The target proposed for source: its stem + "_fix." + its extension, or for a program or
// transport stream (unless raw reads it as a raw stream) the name of the repaired track, a
// raw stream: "_fix.ac3", "_fix.eac3" for an E-AC-3 track (track numbered as --track numbers
// it, 0 for the first); empty when the source has no extension.
std::optional<std::string> proposedTarget(const std::string& source, bool raw, int track = 0);

}  // namespace tolvane::cli
