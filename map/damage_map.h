// The damage map: a repaired stream as a time line with a mark where each bad stretch lies and
// the totals below. Laying it out is a plain function of the stretches, the stream and a size,
// and gives plain shapes, so the window paints the same picture the SVG writer writes, and a
// program without Qt can write it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/run/damage_observer.h"

namespace tolvane::map {

struct Totals {
  std::int64_t stretches = 0;
  std::int64_t framesReplaced = 0;
  std::int64_t framesAdded = 0;
  double damagedSeconds = 0;  // the replacement frames' playing time; 0 without a rate
};

Totals totalsOf(const std::vector<engine::DamagedStretch>& stretches,
                const engine::DamagedStream& stream);

// "hh:mm:ss", hours not limited to two digits.
std::string clockText(double seconds);

struct Mark {
  double x = 0;
  double width = 0;         // at least one pixel, however short the stretch
  std::size_t stretch = 0;  // its index in the stretches laid out
};

struct Tick {
  double x = 0;
  std::string label;
};

struct Picture {
  double width = 0;
  double height = 0;
  // The time line's box; marks and ticks stand on it.
  double lineLeft = 0;
  double lineTop = 0;
  double lineWidth = 0;
  double lineHeight = 0;
  std::vector<Mark> marks;
  std::vector<Tick> ticks;
  double tickLabelTop = 0;          // baseline of the tick labels
  std::vector<std::string> totals;  // one line each, below the ticks
  double totalsTop = 0;             // baseline of the first totals line
  double totalsSpacing = 0;
};

// The picture's size as the map window opens, which a program without a window draws too.
inline constexpr int kOpeningWidth = 560;
inline constexpr int kOpeningHeight = 159;

// Stretches in stream order. Each sits where its replacement frames sit in the repaired stream,
// so a stretch after a long loss is drawn where a player will reach it.
Picture layOut(const std::vector<engine::DamagedStretch>& stretches,
               const engine::DamagedStream& stream, int width, int height);

// The picture as an SVG document; each mark carries its stretch's log line as its title.
std::string toSvg(const Picture& picture, const std::vector<engine::DamagedStretch>& stretches);

}  // namespace tolvane::map
