// Output names: the target and log names proposed for a source, kept in one place so that
// every front end proposes the same names for the same source.
#pragma once

#include <optional>
#include <string>

#include "engine/run/track_info.h"

namespace tolvane::engine {

struct OutputNames {
  std::string targetPath;  // the source's stem + "_fix." + its extension
  std::string logPath;     // the source's stem + "_fix.log"
};

// What a target's name asks for: a name ending in ".ts", ".m2ts" or ".mts" (in any case) the
// recording with its track repaired in place, any other the repaired track.
bool namesTransportStream(const std::string& targetPath);

// The names beside the source. The extension is what follows the last "." of the last path
// component; a source whose last component has no "." gets no proposal.
std::optional<OutputNames> proposeOutputNames(const std::string& sourcePath);

// The names for the repaired track of a container (a VOB, a transport stream): the target is
// the track as a raw stream, so it ends in "_fix.ac3" ("_fix.eac3" for an E-AC-3 track)
// whatever the container's extension.
std::optional<OutputNames> proposeTrackOutputNames(const std::string& sourcePath,
                                                   AudioCodec codec = AudioCodec::Ac3);

}  // namespace tolvane::engine
