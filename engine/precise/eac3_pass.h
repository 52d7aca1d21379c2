// The one pass under the precise rules on an E-AC-3 source. The unit of repair is the time
// slot: a slot is good when every frame of the stream's slot shape is in place and checks,
// and a slot with any failing frame is replaced whole, so a decoder never meets half a
// program. The bytes between two good slots are one bad stretch, counted, reported and
// written as the AC-3 pass does with frames; replacement silence is the library's small
// silent frame padded to the slot's size.
#pragma once

#include <cstdint>

#include "engine/format/eac3_frame.h"
#include "engine/precise/precise_scan.h"
#include "engine/run/run_context.h"

namespace tolvane::engine {

// How many slots take the place of a bad stretch. Where the stream's slots all have one size
// (detection saw one, and so has the scan so far), the precise sector rule: the stretch plus
// the fewest lost 2,016-byte sectors that make whole slots, up to one minute of audio;
// a stretch no sector count explains keeps the default rules' carry and is accidental.
// Where sizes vary, no sector count can be told from the bytes, so the stretch gets the
// slots its bytes hold at the typical size, rounded to the nearest and at least one.
class Eac3CountRule {
 public:
  Eac3CountRule(std::int64_t typicalSlotBytes, bool sizesVary, std::uint32_t sampleRate,
                std::uint32_t samplesPerSlot)
      : typical_(typicalSlotBytes),
        sizesVary_(sizesVary),
        sampleRate_(sampleRate),
        samples_(samplesPerSlot) {}

  explicit Eac3CountRule(const Eac3Section& section)
      : Eac3CountRule(section.typicalSlotBytes, section.sizesVary, section.shape.sampleRate,
                      section.shape.blocks * static_cast<std::uint32_t>(kSamplesPerBlock)) {}

  // A good slot of this size was seen.
  void goodSlot(std::int64_t bytes) {
    if (bytes != typical_) sizesVary_ = true;
  }
  // Sets s.frames, and s.accidental when no sector count explains the stretch; true when the
  // stretch was counted by bytes because sizes vary.
  bool count(PreciseStretch& s);
  std::int64_t addedFrames() const { return addedFrames_; }
  // A section of another slot shape: stretches after it count in its slots. The carry of
  // accidental stretches is in the old slots' bytes, and goes.
  void setSection(const Eac3Section& section) {
    typical_ = section.typicalSlotBytes;
    sizesVary_ = section.sizesVary;
    sampleRate_ = section.shape.sampleRate;
    samples_ = section.shape.blocks * static_cast<std::uint32_t>(kSamplesPerBlock);
    carry_ = 0;
  }

 private:
  std::int64_t typical_;
  bool sizesVary_;
  std::uint32_t sampleRate_;
  std::uint32_t samples_;
  std::int64_t carry_ = 0;
  std::int64_t addedFrames_ = 0;
};

// What the log and the report say of a section: its rate, its typical slot's bitrate and its
// substream 0 layout.
FrameFormat eac3SectionFormat(const Eac3Section& section);

// observer, when given, sees every slot and stretch as well, counted.
PhaseResult eac3ScanReportAndWrite(RunContext& context, PreciseEvents* observer = nullptr);

// A slot check's fault in the words the precise stretches use.
FrameFault frameFaultOf(Eac3Fault fault);

}  // namespace tolvane::engine
