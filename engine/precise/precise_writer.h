// The writer under the precise rules: good units go to the target from the scan's buffer,
// each bad stretch becomes the units the count rule gave it, from silence in the shape of the
// section it lies in or, where there is none, the previous good unit.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/precise/precise_scan.h"
#include "engine/precise/unit_policy.h"
#include "engine/run/target_writer.h"

namespace tolvane::engine {

template <typename Units>
class PreciseWriter : public TargetWriter {
 public:
  PreciseWriter(RunContext& context, SourceReader& reader);

  // The pass's units: the writer holds them, since a section's missing silence is one of
  // its lines, warned of where the first stretch of that section is written.
  Units& units() { return units_; }

  void goodFrame(std::int64_t index, std::int64_t offset, std::int64_t length);
  void stretch(const PreciseStretch& s);
  // The scan's buffer is about to move on: the last good unit is kept before it goes.
  void beforeDrop();

 private:
  Units units_;
  // The last good unit, which a bad stretch after it may have to repeat: in the scan's buffer
  // until the buffer moves on, then in previous_ (an E-AC-3 slot is larger than the run
  // state's one-frame buffer). Copying every good unit as it passed moved each byte once more.
  std::int64_t previousOffset_ = 0;
  std::int64_t previousLength_ = 0;  // bytes; 0 before the first good unit
  bool previousKept_ = false;        // it is in previous_
  std::vector<std::uint8_t> previous_;
};

extern template class PreciseWriter<Ac3Units>;
extern template class PreciseWriter<Eac3Units>;

}  // namespace tolvane::engine
