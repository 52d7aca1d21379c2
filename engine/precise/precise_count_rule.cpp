#include "engine/precise/precise_count_rule.h"

#include <algorithm>
#include <numeric>

#include "engine/classic/replacement_count_rule.h"

namespace tolvane::engine {
namespace {

constexpr std::int64_t kPaddingWord = 2;  // bytes

// The mean 44.1 kHz frame, bitrate * 1000 / 8 * 1536 / 44100 = bitrate * 640 / 147 bytes,
// kept as a fraction so that no rounding decides whether a stretch fits.
class MeanFrame {
 public:
  constexpr explicit MeanFrame(std::uint32_t bitrate) : numerator_(std::int64_t{bitrate} * 640) {}
  constexpr std::int64_t nearestCount(std::int64_t bytes) const {
    return (bytes * kDenominator + numerator_ / 2) / numerator_;
  }
  // Whether bytes lies less than tolerance bytes from a whole number of mean frames.
  constexpr bool near(std::int64_t bytes, std::int64_t tolerance) const {
    const std::int64_t off = bytes * kDenominator - nearestCount(bytes) * numerator_;
    return off < tolerance * kDenominator && -off < tolerance * kDenominator;
  }

 private:
  static constexpr std::int64_t kDenominator = 147;
  std::int64_t numerator_;  // bytes * kDenominator
};

// A fixed frame size reads the same after this many sectors as after none, so a stretch
// that fits at all fits at a lower count.
constexpr std::int64_t repeatSectors(std::int64_t frameBytes) {
  return frameBytes / std::gcd(frameBytes, kCountRuleStep);
}

// At 44.1 kHz: the first sector count that is itself within two padding words of whole mean
// frames. From there on one stretch has two readings.
constexpr std::int64_t ambiguousSectors(std::uint32_t bitrate) {
  const MeanFrame mean(bitrate);
  std::int64_t s = 1;
  while (!mean.near(kCountRuleStep * s, 2 * kPaddingWord)) ++s;
  return s;
}

// A longer loss than one minute of audio at the bitrate is not a few lost sectors but a
// different stream. Both searches end before that at every bitrate and rate, so the bound
// needs no test at run time.
constexpr bool searchesEndWithinAMinute() {
  for (std::size_t pair = 0; pair < kBitrateByCodePair.size(); ++pair) {
    const std::uint32_t bitrate = kBitrateByCodePair[pair];
    const std::int64_t minuteSectors = std::int64_t{bitrate} * 1000 / 8 * 60 / kCountRuleStep;
    if (ambiguousSectors(bitrate) > minuteSectors) return false;
    for (const std::size_t fscod : {0U, 2U}) {
      if (repeatSectors(kFrameSizeTable[2 * pair][fscod]) > minuteSectors) return false;
    }
  }
  return true;
}
static_assert(searchesEndWithinAMinute());

// A stretch at the stream's end: none for junk after the last unit; whole units by the
// (unpadded) unit size, at least one, for one cut short: a unit cut short is one unit, a
// padded frame at 44.1 kHz is not one and a bit, and junk after a damaged last unit adds
// nothing. False for a stretch between two good units, which the codec's rule counts.
bool countAtTheEnd(PreciseStretch& s, std::int64_t unitBytes) {
  switch (s.end) {
    case StretchEnd::TrailingJunk:
      s.frames = 0;
      return true;
    case StretchEnd::PartialLastFrame:
      s.frames = std::max<std::int64_t>(1, s.length / unitBytes);
      return true;
    case StretchEnd::BeforeGoodFrame:
      break;
  }
  return false;
}

}  // namespace

PreciseCount countPreciseReplacement(std::int64_t stretchBytes, const StreamFormat& format) {
  const std::int64_t unpadded = frameBytesOf(format.sampleRate, format.bitrate);
  if (stretchBytes < 0 || unpadded == 0) return {};

  if (format.sampleRate != 44100) {
    for (std::int64_t s = 0; s < repeatSectors(unpadded); ++s) {
      const std::int64_t total = stretchBytes + kCountRuleStep * s;
      if (total % unpadded == 0) return {true, total / unpadded, s};
    }
    return {};
  }

  if (stretchBytes % 2 != 0) return {};  // sectors and frames are all whole words
  // Almost any even count passes the 44.1 kHz test for some s, so the search ends before the
  // count from which a second reading of the same stretch could fit as well as the first.
  const MeanFrame mean(format.bitrate);
  const std::int64_t ambiguous = ambiguousSectors(format.bitrate);
  for (std::int64_t s = 0; s < ambiguous; ++s) {
    const std::int64_t total = stretchBytes + kCountRuleStep * s;
    if (mean.near(total, kPaddingWord)) return {true, mean.nearestCount(total), s};
  }
  return {};
}

void PreciseCountRule::count(PreciseStretch& s) {
  if (!countAtTheEnd(s, L_)) {
    const PreciseCount c = countPreciseReplacement(s.length, format_);
    if (c.fitting) {
      s.frames = c.count;
    } else {
      s.accidental = true;
      s.frames = accidentalFrames(s.length, L_, carry_);
    }
  }
  addedFrames_ += s.frames - 1;
}

bool Eac3CountRule::count(PreciseStretch& s) {
  const bool between = !countAtTheEnd(s, typical_);
  if (between && sizesVary_) {
    s.frames = std::max<std::int64_t>(1, (s.length + typical_ / 2) / typical_);
  } else if (between) {
    // A minute of slots, in sectors; past it a loss is not a few lost sectors.
    const std::int64_t minuteSectors = typical_ * sampleRate_ * 60 / samples_ / kCountRuleStep;
    // From the period on, the sector counts repeat whole slots and add nothing new.
    const std::int64_t period = typical_ / std::gcd(typical_, kCountRuleStep);
    bool fitting = false;
    for (std::int64_t sectors = 0; sectors < period && sectors <= minuteSectors; ++sectors) {
      const std::int64_t total = s.length + kCountRuleStep * sectors;
      if (total % typical_ == 0) {
        s.frames = total / typical_;
        fitting = true;
        break;
      }
    }
    if (!fitting) {
      s.accidental = true;
      s.frames = accidentalFrames(s.length, typical_, carry_);
    }
  }
  addedFrames_ += s.frames - 1;
  return between && sizesVary_;
}

}  // namespace tolvane::engine
