#include "cli/proposed_target.h"

#include "engine/container/container_format.h"
#include "engine/container/container_repair.h"
#include "engine/run/output_names.h"

namespace tolvane::cli {

namespace engine = tolvane::engine;

std::optional<std::string> proposedTarget(const std::string& source, bool raw, int track) {
  // The repaired track is a raw stream: the container's extension would misname it.
  const engine::SourceProbe probe = raw ? engine::SourceProbe{} : engine::probeSourceFile(source);
  const auto names =
      probe.kind != engine::SourceKind::Raw
          ? engine::proposeTrackOutputNames(source, engine::chosenTrackCodec(source, probe, track))
          : engine::proposeOutputNames(source);
  if (!names) return std::nullopt;
  return names->targetPath;
}

}  // namespace tolvane::cli
