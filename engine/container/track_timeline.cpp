#include "engine/container/track_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/container/container_format.h"

namespace tolvane::engine {
namespace {

// Units after a loss wait for a timestamp to count back from; beyond this many bytes of them
// the bytes decide instead, so that a track without timestamps costs no more memory.
constexpr std::int64_t kPendingLimit = 16 << 20;
// A jump of the clock beyond this is a splice, not a loss.
constexpr std::int64_t kLongestLossTicks = 60 * kPtsClock;

}  // namespace

TrackTimeline::TrackTimeline(TimelineEvents& events, std::int64_t samplesPerUnit,
                             bool lossesVisible)
    : events_(events), samples_(samplesPerUnit), lossesVisible_(lossesVisible) {}

void TrackTimeline::timestamp(std::int64_t pts) {
  if (!firstPts_) firstPts_ = pts;
}

std::int64_t TrackTimeline::unitTicks(std::uint32_t rate) const {
  return rate == 0 ? 0 : samples_ * kPtsClock / rate;
}

std::int64_t TrackTimeline::indexOf(std::int64_t pts) const {
  const double units = static_cast<double>(ptsDistance(basePts_, pts)) * baseRate_ /
                       (static_cast<double>(samples_) * kPtsClock);
  return baseIndex_ + std::llround(units);
}

void TrackTimeline::rebase(std::int64_t pts, std::int64_t index, std::uint32_t rate) {
  hasBase_ = true;
  clockBroken_ = false;
  basePts_ = pts;
  baseIndex_ = index;
  baseRate_ = rate;
  settleStart();
}

// Whether pts lies a whole number of units from the clock's base, give or take the muxer's
// rounding and a little jitter.
bool TrackTimeline::wholeUnits(std::int64_t pts) const {
  const std::int64_t ticks = ptsDistance(basePts_, pts);
  const std::int64_t samples = (indexOf(pts) - baseIndex_) * samples_;
  const std::int64_t exact = samples * kPtsClock / std::max<std::uint32_t>(baseRate_, 1);
  return std::abs(ticks - exact) * 8 <= unitTicks(baseRate_);
}

bool TrackTimeline::tooLong(std::int64_t units, std::uint32_t rate) const {
  return units * samples_ * kPtsClock > kLongestLossTicks * static_cast<std::int64_t>(rate);
}

void TrackTimeline::unit(const TrackPiece& f) {
  // A unit right after a stretch follows it: its bytes are what lies between them.
  bool follows = f.contiguous;
  if (f.discontinuity) {
    follows = follows || (hasStretch_ && chain_.empty());
    settleByBytes(CountedBy::BytesAtDiscontinuity);
    hasBase_ = false;
    clockBroken_ = true;
  }
  if (!hasStretch_ && chain_.empty() && placed_ && follows) {
    std::int64_t index = last_ + 1;
    if (f.pts) {
      if (!hasBase_) rebase(*f.pts, index, f.format.sampleRate);
      const std::int64_t dated = indexOf(*f.pts);
      if (dated != index) {
        const std::int64_t missing = dated - index;
        if (missing > 0 && !tooLong(missing, f.format.sampleRate) &&
            (!lossesVisible_ || wholeUnits(*f.pts))) {
          // A program stream cannot show a lost pack whose bytes were whole units, nor a
          // transport stream 16 lost packets (its counter comes round to where it was); the
          // clock can. A transport stream's clock that jumps by a part of a unit has been
          // broken instead.
          TrackPiece gap;
          gap.es = f.es;
          gap.file = f.file;
          emit(gap, missing, CountedBy::Timestamps);
          index = dated;
        } else {
          events_.clockBroken(index - origin_);
        }
      }
      rebase(*f.pts, index, f.format.sampleRate);
    }
    place(f, index);
    return;
  }
  if (!f.contiguous && !chain_.empty()) settleByBytes(CountedBy::Bytes);
  if (!f.contiguous && !hasStretch_) {
    // Bytes went missing between two good units without leaving any behind.
    pendingStretch_ = TrackPiece{};
    pendingStretch_.es = f.es;
    pendingStretch_.file = f.file;
    hasStretch_ = true;
  }
  chain_.push_back(f);
  chainBytes_ += f.length;
  if (f.pts) {
    settleByTimestamps();
  } else if (chainBytes_ > kPendingLimit) {
    settleByBytes(CountedBy::Bytes);
  }
}

void TrackTimeline::stretch(const TrackPiece& s) {
  if (!chain_.empty()) settleByBytes(CountedBy::Bytes);
  if (s.end != StretchEnd::BeforeGoodFrame) {
    // The end of the track: a unit cut short is one unit (more when more of it is there),
    // junk is dropped.
    if (hasStretch_) settleByBytes(CountedBy::Bytes);
    const StretchCount count = events_.countByBytes(s.length, s.end);
    emit(s, count, CountedBy::Bytes);
    return;
  }
  if (hasStretch_) {
    // A loss with nothing left of it, then bad bytes: one stretch.
    pendingStretch_.length = s.es + s.length - pendingStretch_.es;
    if (pendingStretch_.reason == FrameFault::None) pendingStretch_.reason = s.reason;
    return;
  }
  pendingStretch_ = s;
  hasStretch_ = true;
}

void TrackTimeline::finish() { settleByBytes(CountedBy::Bytes); }

// The last unit of the chain is dated: the chain sits just before it, the stretch fills the
// units between the last placed unit and the chain.
void TrackTimeline::settleByTimestamps() {
  const TrackPiece& dated = chain_.back();
  if (!hasBase_ && clockBroken_) {
    // The new clock has no unit placed on it yet to count back to: the track's first
    // timestamp is on the old one.
    settleByBytes(CountedBy::BytesAtDiscontinuity);
    return;
  }
  if (!hasBase_) rebase(firstPts_ ? *firstPts_ : *dated.pts, 0, dated.format.sampleRate);
  const std::int64_t index = indexOf(*dated.pts);
  const std::int64_t first = index - static_cast<std::int64_t>(chain_.size()) + 1;
  if (!placed_ && first <= 0) {
    // Units before the track's first timestamp: the target starts with them.
    origin_ = first;
    last_ = first - 1;
  }
  const std::int64_t missing = first - (last_ + 1);
  if (missing < 0 || tooLong(missing, dated.format.sampleRate)) {
    settleByBytes(CountedBy::BytesAtDiscontinuity);
    return;
  }
  const std::uint32_t rate = dated.format.sampleRate;
  const std::int64_t pts = *dated.pts;
  if (hasStretch_) emit(pendingStretch_, missing, CountedBy::Timestamps);
  hasStretch_ = false;
  placeChain();
  rebase(pts, last_, rate);
}

// No timestamp to count by: the precise rules' byte count.
void TrackTimeline::settleByBytes(CountedBy how) {
  if (hasStretch_) {
    StretchCount count;
    if (pendingStretch_.length > 0)
      count = events_.countByBytes(pendingStretch_.length, StretchEnd::BeforeGoodFrame);
    if (!placed_) last_ = -1;
    if (pendingStretch_.length == 0 && placed_) {
      // Whole units went and no byte is left to count them by: still a loss.
      events_.uncounted(pendingStretch_, last_ + 1 - origin_);
      if (how == CountedBy::BytesAtDiscontinuity) events_.clockBroken(last_ + 1 - origin_);
    } else {
      emit(pendingStretch_, count, how);
    }
    hasStretch_ = false;
  }
  const bool hadChain = !chain_.empty();
  std::optional<std::int64_t> pts;
  std::uint32_t rate = 0;
  if (hadChain) {
    pts = chain_.back().pts;
    rate = chain_.back().format.sampleRate;
  }
  if (!placed_ && hadChain) last_ = -1;
  placeChain();
  // A dated unit that the bytes placed starts the clock afresh.
  if (pts) rebase(*pts, last_, rate);
}

void TrackTimeline::placeChain() {
  for (const TrackPiece& f : chain_) place(f, last_ + 1);
  chain_.clear();
  chainBytes_ = 0;
}

void TrackTimeline::place(const TrackPiece& f, std::int64_t index) {
  events_.placed(f, index - origin_);
  placed_ = true;
  last_ = index;
  noteStart(index);
}

void TrackTimeline::emit(const TrackPiece& s, const StretchCount& count, CountedBy how) {
  if (count.frames == 0 && s.length == 0) return;  // nothing lost, nothing to say
  const std::int64_t index = last_ + 1;
  events_.counted(s, count, how, index - origin_);
  last_ += count.frames;
  if (count.frames > 0) noteStart(index);
}

void TrackTimeline::noteStart(std::int64_t index) {
  if (startIndex_) return;
  startIndex_ = index;
  settleStart();
}

void TrackTimeline::settleStart() {
  if (!startIndex_ || !hasBase_ || startPts_ || baseRate_ == 0) return;
  const double units = static_cast<double>(*startIndex_ - baseIndex_);
  const double ticks = units * static_cast<double>(samples_) * kPtsClock / baseRate_;
  std::int64_t pts = (basePts_ + std::llround(ticks)) % kPtsWrap;
  if (pts < 0) pts += kPtsWrap;
  startPts_ = pts;
}

}  // namespace tolvane::engine
