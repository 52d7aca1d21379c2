// Output names: the target and log names proposed for a source, kept in one place so that
// every front end proposes the same names for the same source.
#pragma once

#include <optional>
#include <string>

#include "engine/container/container_format.h"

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

// A run on every track of a container writes each track's raw stream to a file of its own:
// target's name without its extension (when its last component has one), then "." and the
// track's number as --list-tracks numbers it, then ".ac3" or ".eac3" by the track's codec. So
// "rec_fix.ac3" gives "rec_fix.1.ac3", "rec_fix.2.eac3". A name that is already the pattern,
// "rec_fix.N.ac3", gives the same.
std::string trackTargetPath(const std::string& target, int number, AudioCodec codec);
// The pattern a front end shows for those names: "rec_fix.ac3" gives "rec_fix.N.ac3".
std::string trackTargetPattern(const std::string& target);

}  // namespace tolvane::engine
