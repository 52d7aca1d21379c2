/*
 * Picks out the recorded progress positions in call order, skipping minimum and maximum calls.
 */
#include "tests/support/recording_sinks.h"

namespace tolvane::test {

std::vector<std::int32_t> RecordingSinks::positions() const {
  std::vector<std::int32_t> out;
  for (const auto& [call, value] : progress)
    if (call == Call::Position) out.push_back(value);
  return out;
}

}  // namespace tolvane::test
