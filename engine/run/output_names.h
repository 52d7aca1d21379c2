// Output names: the target and log names proposed for a source, kept in one place so that
// every front end proposes the same names for the same source.
#pragma once

#include <optional>
#include <string>

namespace tolvane::engine {

struct OutputNames {
  std::string targetPath;  // the source's stem + "_fix." + its extension
  std::string logPath;     // the source's stem + "_fix.log"
};

// The names beside the source. The extension is what follows the last "." of the last path
// component; a source whose last component has no "." gets no proposal.
std::optional<OutputNames> proposeOutputNames(const std::string& sourcePath);

}  // namespace tolvane::engine
