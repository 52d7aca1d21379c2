/*
 * Writes precise-rule output for AC-3 frames and E-AC-3 slots: good units go through
 * TargetWriter's takeGood, and each bad stretch goes through takeReplaced. A bad stretch is filled
 * with silence from the Units policy or with a repeat of the last good unit. That unit is
 * remembered only by offset and length, and beforeDrop copies it into previous_ just before the
 * scan's buffer moves on, so a later stretch can still reach its bytes.
 */
#include "engine/precise/precise_writer.h"

#include "engine/classic/replacement_count_rule.h"
#include "engine/run/one_pass.h"

namespace tolvane::engine {

template <typename Units>
PreciseWriter<Units>::PreciseWriter(RunContext& context, SourceReader& reader)
    : TargetWriter(context, reader),
      units_(context.state, context.inputs.startDirectory,
             [this](std::string line) { lines_.append(std::move(line)); }) {}

template <typename Units>
void PreciseWriter<Units>::goodFrame(std::int64_t index, std::int64_t offset, std::int64_t length) {
  if (stopped()) return;
  previousOffset_ = offset;
  previousLength_ = length;
  // The new unit is in the scan's buffer again, so any earlier copy in previous_ is stale until
  // beforeDrop copies this one.
  previousKept_ = false;
  takeGood(offset, length, index);
}

template <typename Units>
void PreciseWriter<Units>::beforeDrop() {
  // Copies at most once per good unit; a length of 0 means no good unit came yet, so there is
  // nothing to keep.
  if (previousLength_ > 0 && !previousKept_) {
    const std::uint8_t* unit = reader_.bytes(previousOffset_);
    previous_.assign(unit, unit + previousLength_);
    previousKept_ = true;
  }
  TargetWriter::beforeDrop();
}

template <typename Units>
void PreciseWriter<Units>::stretch(const PreciseStretch& s) {
  // Without a silence frame a bad first stretch has nothing to be replaced by: the report
  // stops the run there, before anything is created.
  if (badFirstEntryStops(s.index == 1, context_.state)) return;
  if (!isOpen()) open();
  if (stopped()) return;
  if (s.accidental) lines_.append(accidentalLine(s.length, s.offset));
  const std::vector<std::uint8_t>& silence = units_.silenceInPlaceOf(s, previousLength_ == 0);
  // Silence is taken when the inputs ask for it, or when no good unit came before and there is
  // nothing to repeat.
  if (!silence.empty() && (context_.inputs.usesSilence() || previousLength_ == 0)) {
    takeReplaced(s.index, s.length, silence.data(), static_cast<std::int64_t>(silence.size()),
                 s.frames);
    return;
  }
  // previousKept_ says whether the bytes are still in the reader or already only in previous_.
  const std::uint8_t* unit = previousKept_ ? previous_.data() : reader_.bytes(previousOffset_);
  takeReplaced(s.index, s.length, unit, previousLength_, s.frames);
}

// Explicit instantiations, matching the extern declarations, so the templates are compiled only
// here.
template class PreciseWriter<Ac3Units>;
template class PreciseWriter<Eac3Units>;

}  // namespace tolvane::engine
