// The one stretch record of the precise rules, raw or in a container: where a bad stretch lies
// in the source, why its first unit failed, how it ends, and what the count rule gave it;
// and its line in the log. The scan that finds stretches is unit_scan.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/format/ac3_frame.h"
#include "engine/run/audio_time.h"
#include "engine/run/run_context.h"

namespace tolvane::engine {

enum class StretchEnd {
  BeforeGoodFrame,   // a good frame follows
  PartialLastFrame,  // the source ends inside a frame whose header was good
  TrailingJunk,      // the source ends in bytes that hold no frame
};

struct PreciseStretch {
  std::int64_t index = 0;                // entry number, as in the default rules
  std::int64_t offset = 0;               // bytes, in the source
  std::int64_t length = 0;               // bytes
  FrameFault reason = FrameFault::Sync;  // why the first frame of the stretch failed
  StretchEnd end = StretchEnd::BeforeGoodFrame;
  // Set by the count rule before the report and the writer see the stretch.
  std::int64_t frames = 0;  // replacement frames
  bool accidental = false;  // no whole number of lost sectors explains the length
  // A container's packets of the track were scrambled where it lies: no byte could be read.
  bool scrambled = false;
  // The rest of a frame before a container track's first good frame: dropped, standing for no
  // frame, since the track's clock gives it no place.
  bool beforeFirst = false;
  // Set by the pass with the count: frames of the repaired stream before the stretch's first.
  std::int64_t position = 0;
};

// The record a stretch sink gets for a stretch the count rule has given its frames.
inline StretchRecord stretchRecordOf(const PreciseStretch& s) {
  StretchReason reason = StretchReason::NoSyncWord;
  switch (s.reason) {
    case FrameFault::Header:
      reason = StretchReason::WrongHeader;
      break;
    case FrameFault::Truncated:
      reason = StretchReason::CutShort;
      break;
    case FrameFault::Crc:
      reason = StretchReason::CrcError;
      break;
    case FrameFault::None:
      // No byte of it reached the pass: a container's track lost them.
      reason = StretchReason::Lost;
      break;
    case FrameFault::Sync:
      break;
  }
  if (s.scrambled) reason = StretchReason::Scrambled;
  return StretchRecord{.index = s.index,
                       .offset = s.offset,
                       .length = s.length,
                       .reason = reason,
                       .frames = s.frames,
                       .accidental = s.accidental,
                       .dropped = s.end == StretchEnd::TrailingJunk,
                       .position = s.position};
}

// A stretch's line in the log: where it lies in the source and in the repaired stream's time,
// why its first frame failed, and what takes its place, with how it was counted after that
// where a pass has more than one way to count.
std::string preciseStretchLine(const PreciseStretch& s, const FrameClock& clock,
                               std::string_view countedBy = {});

}  // namespace tolvane::engine
