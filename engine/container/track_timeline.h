// A container track's timeline: where each unit the scan finds sits on the repaired stream.
// Units dated by their PES packet place themselves by the clock, so the number of units a
// damaged or missing stretch stood for is the distance between the units on both sides of it.
// Units after a loss wait, undated, for a timestamp to count back from; where the clock cannot
// be trusted (a break the container flags, a clock that steps back or jumps too far, no
// timestamp within the waiting bytes' bound) the stretch is counted by its bytes instead.
// It knows nothing of bytes, checks or targets: it hands its decisions to TimelineEvents.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/format/ac3_frame.h"
#include "engine/precise/precise_scan.h"

namespace tolvane::engine {

// A good unit or a bad stretch of the track, in track bytes, as the scan found it.
struct TrackPiece {
  std::int64_t es = 0;      // where it begins among the track's bytes
  std::int64_t length = 0;  // bytes; 0 for a stretch of which nothing reached us
  std::int64_t file = 0;    // where its first byte lies in the source
  // Good units.
  FrameFormat format;
  std::optional<std::int64_t> pts;  // the timestamp of its PES, when it is the unit it dates
  bool contiguous = false;          // it starts where the previous good unit ended, no loss
  bool discontinuity = false;       // the container breaks its clock before it
  std::size_t section = 0;          // the scan's number of its section
  // Stretches.
  FrameFault reason = FrameFault::None;
  StretchEnd end = StretchEnd::BeforeGoodFrame;
};

enum class CountedBy { Timestamps, Bytes, BytesAtDiscontinuity };

// A stretch's units; where its bytes counted them, whether the count needed the carry
// (accidental) or could only take the typical size (sizes vary).
struct StretchCount {
  // A count by the clock: units and nothing else.
  StretchCount(std::int64_t frames = 0) : frames(frames) {}  // NOLINT(google-explicit-constructor)
  std::int64_t frames;
  bool accidental = false;
  bool sizesVary = false;
};

// A position is a unit's place on the repaired stream, counted from 0 at its first unit: the
// units before it there, good and filled.
class TimelineEvents {
 public:
  virtual ~TimelineEvents() = default;
  // A good unit takes its place.
  virtual void placed(const TrackPiece& unit, std::int64_t position) = 0;
  // A stretch stands for count.frames units from position on (none for bytes that hold no
  // unit a clock could place).
  virtual void counted(const TrackPiece& stretch, const StretchCount& count, CountedBy how,
                       std::int64_t position) = 0;
  // Bytes went missing before position with no timestamp or byte left to count them by.
  virtual void uncounted(const TrackPiece& stretch, std::int64_t position) = 0;
  // The clock broke before position: what lies there is counted by bytes.
  virtual void clockBroken(std::int64_t position) = 0;
  // The units a stretch of length bytes stands for, by its bytes alone.
  virtual StretchCount countByBytes(std::int64_t length, StretchEnd end) = 0;
};

class TrackTimeline {
 public:
  // samplesPerUnit: one unit's samples (an AC-3 frame's, an E-AC-3 slot's). lossesVisible: the
  // container shows every lost packet (a transport stream's counters), so a clock that jumps by
  // part of a unit has been broken rather than lost units.
  TrackTimeline(TimelineEvents& events, std::int64_t samplesPerUnit, bool lossesVisible);

  // A PES timestamp of the track went by, dating a unit or not.
  void timestamp(std::int64_t pts);
  // The scan's next good unit, its pts set when it is the unit its PES dates.
  void unit(const TrackPiece& unit);
  // The scan's next bad stretch: its bytes and why its first unit failed.
  void stretch(const TrackPiece& stretch);
  // The track has ended: what still waits is counted by bytes.
  void finish();

  bool placedAny() const { return placed_; }
  // The first unit that waits for a timestamp, if any.
  const TrackPiece* firstWaiting() const { return chain_.empty() ? nullptr : &chain_.front(); }
  // The timestamp on the source's clock at which the first unit written plays, once both are
  // known: taken from the first clock base, before any later splice moves the base.
  std::optional<std::int64_t> startPts() const { return startPts_; }

 private:
  std::int64_t unitTicks(std::uint32_t rate) const;
  std::int64_t indexOf(std::int64_t pts) const;
  void rebase(std::int64_t pts, std::int64_t index, std::uint32_t rate);
  bool wholeUnits(std::int64_t pts) const;
  bool tooLong(std::int64_t units, std::uint32_t rate) const;
  void settleByTimestamps();
  void settleByBytes(CountedBy how);
  void placeChain();
  void place(const TrackPiece& unit, std::int64_t index);
  void emit(const TrackPiece& stretch, const StretchCount& count, CountedBy how);
  void noteStart(std::int64_t index);
  void settleStart();

  TimelineEvents& events_;
  const std::int64_t samples_;
  const bool lossesVisible_;
  std::optional<std::int64_t> firstPts_;

  // Indexes count from the track's first timestamp; positions from the first unit written.
  bool placed_ = false;
  std::int64_t last_ = -1;  // the index of the last unit placed or filled
  std::int64_t origin_ = 0;
  bool hasBase_ = false;
  bool clockBroken_ = false;  // the container broke the clock and no unit has dated it since
  std::int64_t basePts_ = 0;
  std::int64_t baseIndex_ = 0;
  std::uint32_t baseRate_ = 48000;
  std::optional<std::int64_t> startIndex_;  // where the first unit written sits
  std::optional<std::int64_t> startPts_;
  bool hasStretch_ = false;
  TrackPiece pendingStretch_;
  std::vector<TrackPiece> chain_;
  std::int64_t chainBytes_ = 0;
};

}  // namespace tolvane::engine
