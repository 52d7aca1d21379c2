#include "cli/output_kind.h"

#include <algorithm>
#include <cctype>

#include "cli/quoted_name.h"
#include "engine/run/output_names.h"

namespace tolvane::cli {
namespace {

std::string lowerExtension(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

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

OutputKind outputKindOf(const std::string& target) {
  const std::string extension = lowerExtension(target);
  if (extension == "mkv") return OutputKind::Matroska;
  if (extension == "ts" || extension == "m2ts" || extension == "mts")
    return OutputKind::TransportStream;
  return OutputKind::RawTrack;
}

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
  if (output == OutputKind::RawTrack) return std::nullopt;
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
