// What a precise repair needs of one codec: the unit it keeps or replaces whole (an AC-3
// frame, an E-AC-3 time slot), the check of one, what makes a section (a rate, bitrate or
// layout; a slot shape), how long a unit lasts, how many units a stretch stands for when only
// its bytes can say, and the silence that stands in for one. The scan, the count, the log and
// the writers are the same for both codecs and ask these hooks where the codecs differ, so a
// raw stream and a container's track get the same answer for the same damage.
//
// A policy has two sides. The scan's side is static: it is handed the section the scan is in,
// since a container's scan runs ahead of the units placed on its timeline. The count's side
// holds the section stretches are counted and silenced in, the count rule with its carry,
// and each section's silence, loaded the first time a stretch needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/format/ac3_frame.h"
#include "engine/format/ac3_tables.h"
#include "engine/format/eac3_frame.h"
#include "engine/precise/eac3_replacement.h"
#include "engine/precise/precise_count_rule.h"
#include "engine/precise/precise_replacement.h"
#include "engine/precise/precise_scan.h"
#include "engine/run/run_state.h"

namespace tolvane::engine {

struct UnitCheck {
  std::int64_t bytes = 0;  // the good unit's size; 0 unless fault is None
  FrameFault fault = FrameFault::Sync;
};

class Ac3Units {
 public:
  using Section = FrameFormat;
  // The bytes a check may need: the largest frame (640 kbit/s at 32 kHz).
  static constexpr std::int64_t kLook = static_cast<std::int64_t>(kLargestFrameBytes);

  // A good frame of any format at at, its format in *found. The fault, where there is none, is
  // the one a frame of the current section would have.
  static UnitCheck check(const std::uint8_t* at, std::size_t available, const Section& current,
                         Section* found);
  // Whether a damaged frame of the current section began at at: its header was good, or only
  // its sync word is gone and its code byte still has the section's rate and bitrate. Junk
  // after the last frame is neither, and is dropped rather than made into frames.
  static bool began(const std::uint8_t* at, std::size_t available, FrameFault fault,
                    const Section& current);
  static bool sameSection(const Section& a, const Section& b) { return a == b; }
  static FrameFormat formatOf(const Section& section) { return section; }

  // warn gets the warning of a section the library has no silence for, once.
  Ac3Units(const RunState& state, const std::string& startDirectory,
           std::function<void(std::string)> warn);
  const Section& detected() const { return detected_; }
  std::int64_t samples() const { return kSamplesPerFrame; }
  // Stretches from here on are counted and silenced in section.
  void enter(const Section& section);
  // A good frame of bytes was kept.
  void placed(std::int64_t /*bytes*/) {}
  // Sets s.frames, and s.accidental when no sector count explains the stretch; true when it
  // was counted by bytes because unit sizes vary, which AC-3's never do.
  bool count(PreciseStretch& s) {
    counter_.count(s);
    return false;
  }
  std::int64_t addedFrames() const { return counter_.addedFrames(); }
  // The silent frame of the current section; nothingBefore: no good frame came before, so the
  // detected format's silence keeps its place in time where the section's own is missing.
  // Empty where there is none.
  const std::vector<std::uint8_t>& silence(bool nothingBefore);
  // What is written for each of s.frames: a frame's size never depends on the bytes lost.
  const std::vector<std::uint8_t>& silenceInPlaceOf(const PreciseStretch& /*s*/,
                                                    bool nothingBefore) {
    return silence(nothingBefore);
  }

 private:
  const Section detected_;
  Section section_;
  PreciseCountRule counter_;
  SilenceFrames silences_;
};

class Eac3Units {
 public:
  using Section = Eac3Section;
  // A slot's frames, and the window in which a section of another shape shows.
  static constexpr std::int64_t kLook = static_cast<std::int64_t>(kEac3SectionWindow);
  static_assert(kMaxSlotFrames * kLargestEac3Frame <= kEac3SectionWindow);

  // A good slot at at, of the current section's shape or of a section it opens; *found says
  // which. The fault, where there is none, is the one a slot of the current shape would have.
  static UnitCheck check(const std::uint8_t* at, std::size_t available, const Section& current,
                         Section* found);
  static bool began(const std::uint8_t* at, std::size_t available, FrameFault fault,
                    const Section& current);
  static bool sameSection(const Section& a, const Section& b) { return a.shape == b.shape; }
  // What the log and the report say of a section: its rate, its typical slot's bitrate and
  // its substream 0 layout.
  static FrameFormat formatOf(const Section& section);

  Eac3Units(const RunState& state, const std::string& startDirectory,
            std::function<void(std::string)> warn);
  const Section& detected() const { return detected_; }
  // One clock for the whole stream: the detected shape's blocks.
  std::int64_t samples() const {
    return std::int64_t{detected_.shape.blocks} * static_cast<std::int64_t>(kSamplesPerBlock);
  }
  void enter(const Section& section) {
    section_ = section;
    counter_.setSection(section);
  }
  void placed(std::int64_t bytes) { counter_.goodSlot(bytes); }
  bool count(PreciseStretch& s) { return counter_.count(s); }
  std::int64_t addedFrames() const { return counter_.addedFrames(); }
  // The time a slot stands for is known but not the bytes that went with it: each silent slot
  // gets its section's typical size, so the bitrate does not jump. Empty where there is none.
  const std::vector<std::uint8_t>& silence(bool nothingBefore);
  // One replacing slot takes the place of exactly the bytes it replaces, when a frame can be
  // that size; otherwise every replacing slot has the typical size.
  const std::vector<std::uint8_t>& silenceInPlaceOf(const PreciseStretch& s, bool nothingBefore);

 private:
  const std::vector<std::uint8_t>& silent(bool nothingBefore);

  const Section detected_;
  Section section_;
  Eac3CountRule counter_;
  Eac3Silences silences_;
};

// A slot check's fault in the words the precise stretches use.
FrameFault frameFaultOf(Eac3Fault fault);

}  // namespace tolvane::engine
