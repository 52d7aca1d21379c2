/*
 * Checks whether a target's kind fits its source's kind, and names the recording that --remux
 * writes, wording each refusal with both file names quoted through quotedName. A null
 * containerReader(kind) marks a raw source, and a reader's ownRecording tells which recording kind
 * a container can be written back as.
 */
#include "cli/output_kind.h"

#include "cli/quoted_name.h"
#include "engine/container/container_reader.h"
#include "engine/run/output_names.h"

namespace tolvane::cli {
namespace {

std::string kindWords(engine::SourceKind kind) {
  const engine::ContainerReader* reader = engine::containerReader(kind);
  // A null reader means the source is raw, which has no description of its own.
  return reader != nullptr ? reader->described : "a raw stream, not a recording";
}

// A target's kind in a message's words; only a recording in a container of its own can fail to
// fit a source.
const char* outputWords(OutputKind output) {
  return output == OutputKind::TransportStream ? "a transport stream" : "a recording";
}

}  // namespace

// Decided when the program is built: TOLVANE_MATROSKA defined means Matroska output is compiled
// in.
bool matroskaBuilt() {
#ifdef TOLVANE_MATROSKA
  return true;
#else
  return false;
#endif
}

std::optional<std::string> targetMismatch(const std::string& source, engine::SourceKind kind,
                                          const std::string& target) {
  const OutputKind output = outputKindOf(target);
  // A raw-track target fits every source kind, so no message is built for it.
  if (output == OutputKind::Track) return std::nullopt;
  const std::string names =
      quotedName(source) + " is " + kindWords(kind) + ": TARGET " + quotedName(target);
  const engine::ContainerReader* reader = engine::containerReader(kind);
  if (reader == nullptr) return names + " is a recording; give a raw stream TARGET (or none)";
  // Matroska fits any container source, but only in a build that can write it.
  if (output == OutputKind::Matroska) {
    if (!matroskaBuilt())
      return "TARGET " + quotedName(target) +
             ": this Tolvane was built without Matroska output (TOLVANE_MATROSKA off)";
    return std::nullopt;
  }
  // Any other recording kind must be the container's own; for example, a transport-stream target
  // from a source whose ownRecording differs is refused.
  if (output != reader->ownRecording)
    return names + " is " + outputWords(output) +
           "; give .mkv for the recording or .ac3 for the track";
  return std::nullopt;
}

std::optional<std::string> remuxTarget(const std::string& source, engine::SourceKind kind,
                                       std::string* problem) {
  const engine::ContainerReader* reader = engine::containerReader(kind);
  if (reader == nullptr) {
    *problem = "--remux writes a recording, and " + quotedName(source) +
               " is a raw stream, not a recording";
    return std::nullopt;
  }
  const std::optional<engine::OutputNames> names = engine::proposeOutputNames(source);
  if (!names) {
    *problem = "SOURCE has no extension to derive TARGET from; give TARGET";
    return std::nullopt;
  }
  // A container that holds its own recording keeps the source's extension.
  if (reader->ownRecording != OutputKind::Track) return names->targetPath;
  // Otherwise the recording is Matroska: the proposed log name loses its last three characters and
  // gets "mkv" in their place, keeping the same stem.
  return names->logPath.substr(0, names->logPath.size() - 3) + "mkv";
}

}  // namespace tolvane::cli
