#include "cli/output_kind.h"

#include "cli/quoted_name.h"
#include "engine/run/output_names.h"

namespace tolvane::cli {
namespace {

const char* kindWords(engine::SourceKind kind) {
  switch (kind) {
    case engine::SourceKind::ProgramStream:
      return "a program stream";
    case engine::SourceKind::TransportStream:
      return "a transport stream";
    case engine::SourceKind::Raw:
      break;
  }
  return "a raw stream, not a recording";
}

}  // namespace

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
  if (output == OutputKind::Track) return std::nullopt;
  const std::string names =
      quotedName(source) + " is " + kindWords(kind) + ": TARGET " + quotedName(target);
  if (kind == engine::SourceKind::Raw)
    return names + " is a recording; give a raw stream TARGET (or none)";
  if (output == OutputKind::Matroska) {
    if (!matroskaBuilt())
      return "TARGET " + quotedName(target) +
             ": this Tolvane was built without Matroska output (TOLVANE_MATROSKA off)";
    return std::nullopt;
  }
  if (kind == engine::SourceKind::ProgramStream)
    return names + " is a transport stream; give .mkv for the recording or .ac3 for the track";
  return std::nullopt;
}

std::optional<std::string> remuxTarget(const std::string& source, engine::SourceKind kind,
                                       std::string* problem) {
  if (kind == engine::SourceKind::Raw) {
    *problem = "--remux writes a recording, and " + quotedName(source) +
               " is a raw stream, not a recording";
    return std::nullopt;
  }
  const std::optional<engine::OutputNames> names = engine::proposeOutputNames(source);
  if (!names) {
    *problem = "SOURCE has no extension to derive TARGET from; give TARGET";
    return std::nullopt;
  }
  if (kind == engine::SourceKind::TransportStream) return names->targetPath;
  return names->logPath.substr(0, names->logPath.size() - 3) + "mkv";
}

}  // namespace tolvane::cli
