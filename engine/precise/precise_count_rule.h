// The precise rules' count rule: how many frames take the place of each bad stretch. It is
// the default count rule's counterpart (classic/replacement_count_rule) and shares its carry
// for stretches that no number of lost sectors explains.
#pragma once

#include <cstdint>

#include "engine/format/ac3_frame.h"
#include "engine/format/eac3_frame.h"
#include "engine/precise/precise_scan.h"

namespace tolvane::engine {

// How many frames take the place of one bad stretch between two good frames.
struct PreciseCount {
  bool fitting = false;          // false: accidental, the caller applies the classic carry
  std::int64_t count = 0;        // frames; 0 when accidental
  std::int64_t lostSectors = 0;  // 2,016-byte sectors taken to be missing from the stretch
};

// The stretch plus the fewest lost sectors s >= 0 that make whole frames gives the count.
// At 48 and 32 kHz whole frames means an exact multiple of the one frame size. At 44.1 kHz
// frames are U or U + 2 bytes and an encoder pads so that every run of n frames stays
// within one padding word of n mean frames (bitrate * 1000 / 8 * 1536 / 44100 bytes); so a
// byte count is n whole frames when it is even and less than 2 bytes from n mean frames.
// Since that test lets almost any even count through for some s, s at 44.1 kHz also stays
// below the first sector count that is itself within 4 bytes of whole mean frames (17 at
// 192 kbit/s, 387 at 448): from there on one stretch has two readings, as at the other
// rates it has from the exact period on (at most 80 sectors). Either way s stays below the
// sectors one minute of audio fills at the bitrate, which a longer loss would pass; when
// none fits, or the format is not AC-3's, it is accidental.
PreciseCount countPreciseReplacement(std::int64_t stretchBytes, const StreamFormat& format);

// Gives each stretch of one run its frames: whole frames for the stretch plus the fewest
// lost sectors that make whole frames; the default rules' carry for a stretch that no sector
// count explains; at the end, the whole frames of a damaged last stretch (at least one, for a
// frame cut short) and none for junk after the last frame.
class PreciseCountRule {
 public:
  // frameLength: the unpadded frame size of the format, in bytes.
  PreciseCountRule(const StreamFormat& format, std::int64_t frameLength)
      : format_(format), L_(frameLength) {}

  // Sets s.frames, and s.accidental when no sector count explains the stretch.
  void count(PreciseStretch& s);
  // A section in another format: the stretches after it count in its frames. The carry of
  // accidental stretches is in the old frames' bytes, and goes.
  void setFormat(const StreamFormat& format, std::int64_t frameLength) {
    format_ = format;
    L_ = frameLength;
    carry_ = 0;
  }
  // Frames written beyond one per stretch, over the stretches counted so far.
  std::int64_t addedFrames() const { return addedFrames_; }

 private:
  StreamFormat format_;
  std::int64_t L_;
  std::int64_t carry_ = 0;
  std::int64_t addedFrames_ = 0;
};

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

}  // namespace tolvane::engine
