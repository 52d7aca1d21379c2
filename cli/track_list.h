// What the command line does with a container before any run: lists its audio tracks.
#pragma once

#include <string>

namespace tolvane::cli {

// Prints one line per audio track of source on standard output; returns the exit status
// (0 when the source is a container with at least one audio track).
int listTracks(const std::string& source);

}  // namespace tolvane::cli
