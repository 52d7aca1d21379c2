/*
 * Turns the frame map scan's events into the report's held lines: one line per bad stretch,
 * numbered lines for pending slots, and a mark once entry 1 turns out to be a good frame.
 */
#include "engine/classic/bad_frame_report.h"

#include <string>

namespace tolvane::engine {

std::string badFrameLine(std::int64_t index, std::int64_t offset) {
  return "Bad frame #" + std::to_string(index) + " at address " + std::to_string(offset);
}

void BadFrameReport::goodFrames(std::int64_t first, std::int64_t, std::int64_t) {
  // Entry 1 reads (0, 0) until the scan says otherwise.
  if (first == 1) firstEntryGood();
}

void BadFrameReport::badStretch(std::int64_t index, std::int64_t offset, std::int64_t, bool) {
  lines_.append(badFrameLine(index, offset));
}

void BadFrameReport::pendingSlots(std::int64_t first, std::int64_t count) {
  // Pending slots are listed as bad frames at address 0, the offset they keep because they are
  // never written.
  lines_.appendNumbered(HeldLines::Pattern::BadFrameAtAddressZero, first, count);
}

}  // namespace tolvane::engine
