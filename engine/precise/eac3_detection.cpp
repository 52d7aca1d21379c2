#include "engine/precise/eac3_detection.h"

#include "engine/format/eac3_frame.h"
#include "engine/precise/precise_detection.h"

namespace tolvane::engine {

bool looksLikeEac3(const std::uint8_t* data, std::size_t size, bool wholeSource) {
  const Eac3Detection enhanced = detectEac3Format(data, size, wholeSource);
  return enhanced.validSlots > 0 &&
         enhanced.validFrames > formatOfGoodFrames(data, size).validFrames;
}

}  // namespace tolvane::engine
