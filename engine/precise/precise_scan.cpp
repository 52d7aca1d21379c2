/*
 * Builds one stretch's log line: its place in the source and in the repaired stream's time, its
 * reason, and whether it was dropped or replaced, and by how many frames.
 */
#include "engine/precise/precise_scan.h"

namespace tolvane::engine {
std::string preciseStretchLine(const PreciseStretch& s, const FrameClock& clock,
                               std::string_view countedBy) {
  std::string line = "Bad frame #" + std::to_string(s.index) + " at " + clock.text(s.position) +
                     ", address " + std::to_string(s.offset) + ", " + std::to_string(s.length) +
                     " bytes, " + std::string(stretchReasonText(stretchRecordOf(s).reason));
  // Trailing junk is tested before beforeFirst, so a stretch that is both gets the
  // after-the-last-frame wording.
  if (s.end == StretchEnd::TrailingJunk) return line + ", after the last frame: dropped";
  if (s.beforeFirst) return line + ", before the first frame: dropped";
  line += ": replaced by " + std::to_string(s.frames) + " frames (" + clock.text(s.frames) + ")";
  if (!countedBy.empty()) line += ", counted by " + std::string(countedBy);
  return line;
}

}  // namespace tolvane::engine
