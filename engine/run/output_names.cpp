// Output names: the target and log names proposed for a source.
#include "engine/run/output_names.h"

#include <algorithm>
#include <cctype>

namespace tolvane::engine {

OutputKind outputKindOf(const std::string& targetPath) {
  const std::size_t slash = targetPath.find_last_of('/');
  const std::size_t dot = targetPath.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return OutputKind::Track;
  std::string extension = targetPath.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "mkv") return OutputKind::Matroska;
  if (extension == "ts" || extension == "m2ts" || extension == "mts")
    return OutputKind::TransportStream;
  return OutputKind::Track;
}

bool namesTransportStream(const std::string& targetPath) {
  return outputKindOf(targetPath) == OutputKind::TransportStream;
}

std::optional<OutputNames> proposeOutputNames(const std::string& sourcePath) {
  // Searching back from the end and stopping at the last "/" keeps a "." in a folder name
  // from ever counting as the start of an extension.
  for (std::size_t i = sourcePath.size(); i-- > 0;) {
    if (sourcePath[i] == '/') break;
    if (sourcePath[i] != '.') continue;
    const std::string stem = sourcePath.substr(0, i);
    return OutputNames{stem + "_fix." + sourcePath.substr(i + 1), stem + "_fix.log"};
  }
  return std::nullopt;
}

std::optional<OutputNames> proposeTrackOutputNames(const std::string& sourcePath,
                                                   AudioCodec codec) {
  std::optional<OutputNames> names = proposeOutputNames(sourcePath);
  if (names) {
    names->targetPath = names->logPath.substr(0, names->logPath.size() - 3) +
                        (codec == AudioCodec::EAc3 ? "eac3" : "ac3");
  }
  return names;
}

namespace {

// Where the extension of path's last component begins; path's size when it has none.
std::size_t extensionAt(const std::string& path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    // A leading dot names a hidden file; it is no extension.
    if (path[i] == '.' && i > 0 && path[i - 1] != '/') return i;
  }
  return path.size();
}

// target without the extension of its last component, and without the pattern's ".N".
std::string trackStem(const std::string& target) {
  std::string stem = target.substr(0, extensionAt(target));
  if (stem.size() > 2 && stem.compare(stem.size() - 2, 2, ".N") == 0 &&
      stem[stem.size() - 3] != '/')
    stem.resize(stem.size() - 2);
  return stem;
}

}  // namespace

std::string trackTargetPath(const std::string& target, int number, AudioCodec codec) {
  return trackStem(target) + "." + std::to_string(number) +
         (codec == AudioCodec::EAc3 ? ".eac3" : ".ac3");
}

std::string trackMapPath(const std::string& map, int number) {
  return trackStem(map) + "." + std::to_string(number) + map.substr(extensionAt(map));
}

std::string trackTargetPattern(const std::string& target) { return trackStem(target) + ".N.ac3"; }

}  // namespace tolvane::engine
