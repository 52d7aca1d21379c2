/*
 * Implements the two codec policies: Ac3Units works in frames, with a section meaning a rate,
 * bitrate and layout, and Eac3Units works in time slots, with a section meaning a slot shape. Each
 * builds its detected section from the run state and seeds its silence store with what the run
 * already loaded for it. Each keeps the current section that enter sets, so that counting and
 * silence answer for the section a stretch lies in. The static check and began are what the scan
 * asks of a position; the rest is asked by the writer and the count.
 */
#include "engine/precise/unit_policy.h"

#include <utility>

namespace tolvane::engine {
namespace {

// The format the run detected before the scan, built from the run state's rate, bitrate, channel
// mode and LFE flag.
FrameFormat detectedFormat(const RunState& state) {
  return {state.sampleRate, state.bitrate, state.channelMode, state.lfeOn};
}

// The detected E-AC-3 section: slot shape, typical slot size and whether slot sizes vary.
Eac3Section detectedSection(const RunState& state) {
  return {state.eac3.shape, state.eac3.typicalSlotBytes, state.eac3.sizesVary};
}

}  // namespace

// A frame of any format passes, so a good frame of another section is found and its format
// reported for the scan to start that section. On failure, the fault comes from checking against
// the current section's stream, so the logged reason is the one its own frame would have.
UnitCheck Ac3Units::check(const std::uint8_t* at, std::size_t available, const Section& current,
                          Section* found) {
  Ac3Header h;
  const FrameCheck any = checkAnyFrame(at, available, &h);
  if (any.fault == FrameFault::None) {
    *found = frameFormatOf(h);
    return {static_cast<std::int64_t>(any.frameBytes), FrameFault::None};
  }
  // Bytes stay 0 on a fault, as UnitCheck requires.
  return {0, checkFrame(at, available, current.stream()).fault};
}

bool Ac3Units::began(const std::uint8_t* at, std::size_t available, FrameFault fault,
                     const Section& current) {
  // Crc and Truncated faults mean the header was read, so a frame did begin here; a Header fault
  // falls to false below.
  if (fault == FrameFault::Crc || fault == FrameFault::Truncated) return true;
  // A Sync fault counts only when the code byte is there to read.
  if (fault != FrameFault::Sync || available <= kCodeByteOffset) return false;
  const std::uint8_t code = at[kCodeByteOffset];
  const std::size_t fscod = code >> 6;
  // The top two bits index the rate table and the low six bits halved index the bitrate table; for
  // example, code byte 0x1C gives fscod 0 and pair 14.
  const std::size_t pair = (code & 0x3F) / 2;
  // Index bounds are checked before either table is read.
  return fscod < kSampleRateByFscod.size() && pair < kBitrateByCodePair.size() &&
         kSampleRateByFscod[fscod] == current.sampleRate &&
         kBitrateByCodePair[pair] == current.bitrate;
}

Ac3Units::Ac3Units(const RunState& state, const std::string& startDirectory,
                   std::function<void(std::string)> warn)
    : detected_(detectedFormat(state)),
      section_(detected_),
      counter_(detected_.stream(), frameBytesOf(state.sampleRate, state.bitrate)),
      silences_(startDirectory, std::move(warn)) {
  // The detected format's silence was loaded, or its warning logged, before the scan.
  std::vector<std::uint8_t> frame;
  // Only the first frameBytesOf bytes of the run's buffer are the frame; when nothing was loaded,
  // an empty entry is seeded, so the warning already logged is not given again.
  if (state.silenceLoaded)
    frame.assign(
        state.ReplacementFrameBuffer.begin(),
        state.ReplacementFrameBuffer.begin() + frameBytesOf(state.sampleRate, state.bitrate));
  silences_.seed(detected_, std::move(frame));
}

void Ac3Units::enter(const Section& section) {
  section_ = section;
  // The counter takes the new section's frame size, so later stretches are counted in it.
  counter_.setFormat(section.stream(), frameBytesOf(section.sampleRate, section.bitrate));
}

const std::vector<std::uint8_t>& Ac3Units::silence(bool nothingBefore) {
  const std::vector<std::uint8_t>& own = silences_.of(section_);
  // Falls back to the detected format only when the section has no silence and no good frame came
  // before; otherwise the empty result lets the writer repeat the previous frame.
  return own.empty() && nothingBefore ? silences_.of(detected_) : own;
}

UnitCheck Eac3Units::check(const std::uint8_t* at, std::size_t available, const Section& current,
                           Section* found) {
  const SlotCheck c = checkEac3SlotInSection(at, available, current, found);
  return {static_cast<std::int64_t>(c.slotBytes), frameFaultOf(c.fault)};
}

bool Eac3Units::began(const std::uint8_t* at, std::size_t available, FrameFault,
                      const Section& current) {
  return opensEac3Slot(at, available, current.shape);
}

FrameFormat Eac3Units::formatOf(const Section& section) {
  const SlotShape& shape = section.shape;
  // The bitrate is derived from the typical slot size at the shape's rate over blocks times
  // kSamplesPerBlock samples; the layout is that of the first frame of the shape.
  const std::uint32_t samples = shape.blocks * static_cast<std::uint32_t>(kSamplesPerBlock);
  return {
      shape.sampleRate,
      static_cast<std::uint16_t>(eac3Bitrate(section.typicalSlotBytes, shape.sampleRate, samples)),
      shape.frame[0].acmod, shape.frame[0].lfeon};
}

Eac3Units::Eac3Units(const RunState& state, const std::string& startDirectory,
                     std::function<void(std::string)> warn)
    : detected_(detectedSection(state)),
      section_(detected_),
      counter_(detected_),
      silences_(startDirectory, std::move(warn)) {
  // The detected shape's silence was loaded, or its warning logged, before the scan.
  silences_.seed(detected_.shape, state.eac3.silence);
}

const std::vector<std::uint8_t>& Eac3Units::silent(bool nothingBefore) {
  const std::vector<std::uint8_t>& own = silences_.of(section_.shape);
  // A stream that starts, damaged, in a shape the library has no silence for has no slot
  // before the stretch either: the detected shape's silence keeps its place in time.
  return own.empty() && nothingBefore ? silences_.of(detected_.shape) : own;
}

const std::vector<std::uint8_t>& Eac3Units::silence(bool nothingBefore) {
  const std::vector<std::uint8_t>& frame = silent(nothingBefore);
  if (frame.empty()) return frame;
  // Each silent slot is padded to the section's typical size, so the bitrate does not jump.
  return silences_.padded(frame, section_.typicalSlotBytes);
}

const std::vector<std::uint8_t>& Eac3Units::silenceInPlaceOf(const PreciseStretch& s,
                                                             bool nothingBefore) {
  const std::vector<std::uint8_t>& frame = silent(nothingBefore);
  if (frame.empty()) return frame;
  // Exact fit needs an even length, at least the silent frame's size and at most the largest
  // E-AC-3 frame. For example, a one-frame stretch of 1536 bytes with 1024-byte silence is padded
  // to 1536, while an odd 1535 or a two-frame stretch gets typicalSlotBytes.
  const bool fits = s.length % 2 == 0 && s.length >= static_cast<std::int64_t>(frame.size()) &&
                    s.length <= static_cast<std::int64_t>(kLargestEac3Frame);
  return silences_.padded(frame, s.frames == 1 && fits ? s.length : section_.typicalSlotBytes);
}

FrameFault frameFaultOf(Eac3Fault fault) {
  switch (fault) {
    case Eac3Fault::None:
      return FrameFault::None;
    case Eac3Fault::Sync:
      return FrameFault::Sync;
    case Eac3Fault::Header:
      return FrameFault::Header;
    case Eac3Fault::Truncated:
      return FrameFault::Truncated;
    case Eac3Fault::Crc:
      break;
  }
  // Crc, and any value the switch does not name, maps to Crc.
  return FrameFault::Crc;
}

}  // namespace tolvane::engine
