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

// What the target of a run on a recording holds: its repaired track (the default), the
// recording in Matroska, which a front end's RecordingWriter writes from the repaired track
// (RunInputs::recording; the engine writes the track for it as for Track), or the recording in
// its own transport stream with the track rebuilt in place, which the container pass writes.
enum class OutputKind { Track, Matroska, TransportStream };

// What a target's name asks for, by its last extension in any case: ".mkv" Matroska, ".ts",
// ".m2ts" or ".mts" the transport stream, any other the repaired track. The command line and
// the window decide by this one reading, and so accept and refuse the same names.
OutputKind outputKindOf(const std::string& targetPath);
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
// Each track's damage map beside them, named the same way but keeping the map's own
// extension: "map.svg" gives "map.1.svg", "map.2.svg"; "map.N.svg" gives the same.
std::string trackMapPath(const std::string& map, int number);
// The pattern a front end shows for those names: "rec_fix.ac3" gives "rec_fix.N.ac3".
std::string trackTargetPattern(const std::string& target);

}  // namespace tolvane::engine
