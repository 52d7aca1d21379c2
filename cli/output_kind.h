// What a run writes, told by its TARGET's extension: the repaired track alone (the default),
// or the whole recording around it, in Matroska or in the source's own transport stream.
// The command line and the window decide it here, so that both accept and refuse the same
// names with the same words.
#pragma once

#include <optional>
#include <string>

#include "engine/container/container_format.h"
#include "engine/run/output_names.h"

namespace tolvane::cli {

// The engine's reading of a target's name, so that the run is given what was checked here.
using engine::OutputKind;
using engine::outputKindOf;

// Whether this build can write Matroska.
bool matroskaBuilt();

// Why target cannot be written from a source of the given kind (a usage error naming
// both), or nothing when it can.
std::optional<std::string> targetMismatch(const std::string& source, engine::SourceKind kind,
                                          const std::string& target);

// The recording's name for --remux: STEM_fix + the source's own extension for a container
// that holds its own recording (a transport stream), else STEM_fix.mkv (a program stream). Empty
// with *problem set when there is none (a raw stream, a source without an extension).
std::optional<std::string> remuxTarget(const std::string& source, engine::SourceKind kind,
                                       std::string* problem);

}  // namespace tolvane::cli
