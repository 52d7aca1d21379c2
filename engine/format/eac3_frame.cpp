// E-AC-3 frame unit: header parse, the CRC word, slot checks and detection.
#include "engine/format/eac3_frame.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/format/ac3_crc.h"
#include "engine/format/ac3_tables.h"

namespace tolvane::engine {
namespace {

// A dependent frame's header, up to its channel map, with every optional field present.
constexpr std::size_t kLongestEac3Header = 12;

constexpr std::array<std::uint32_t, 3> kHalfRateByFscod2 = {24000, 22050, 16000};
constexpr std::array<std::uint8_t, 4> kBlocksByNumblkscod = {1, 2, 3, 6};

// Reads the header's fields most significant bit first, as they are written.
class BitReader {
 public:
  BitReader(const std::uint8_t* bytes, std::size_t available)
      : bytes_(bytes), bits_(available * 8) {}
  bool has(std::size_t n) const { return at_ + n <= bits_; }
  std::uint32_t take(std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i, ++at_) {
      v = (v << 1) | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1U);
    }
    return v;
  }

 private:
  const std::uint8_t* bytes_;
  std::size_t bits_;
  std::size_t at_ = 0;
};

SlotFrameShape frameShapeOf(const Eac3Header& h) {
  return {h.type, h.substreamId, h.acmod, h.lfeon, h.chanmap};
}

// A good frame, sync word to CRC, that fits in the bytes; empty otherwise.
std::optional<Eac3Header> goodFrameAt(const std::uint8_t* at, std::size_t available) {
  if (available < kEac3HeaderBytes || at[0] != kSyncByte0 || at[1] != kSyncByte1) return {};
  const std::optional<Eac3Header> h = parseEac3Header(at, available);
  if (!h || h->frameBytes > available || !eac3CrcChecks(at, h->frameBytes)) return {};
  return h;
}

}  // namespace

std::optional<Eac3Header> parseEac3Header(const std::uint8_t* bytes, std::size_t available) {
  if (available < kEac3HeaderBytes) return std::nullopt;
  BitReader r(bytes, available);
  r.take(16);  // the sync word
  Eac3Header h;
  const std::uint32_t strmtyp = r.take(2);
  if (strmtyp == 3) return std::nullopt;
  h.type = static_cast<Eac3StreamType>(strmtyp);
  h.substreamId = static_cast<std::uint8_t>(r.take(3));
  h.frameBytes = static_cast<std::uint16_t>((r.take(11) + 1) * 2);
  h.fscod = static_cast<std::uint8_t>(r.take(2));
  if (h.fscod == 3) {
    h.fscod2 = static_cast<std::uint8_t>(r.take(2));
    if (h.fscod2 == 3) return std::nullopt;
    h.sampleRate = kHalfRateByFscod2[h.fscod2];
    h.blocks = 6;  // half-rate frames always hold six blocks
  } else {
    h.sampleRate = kSampleRateByFscod[h.fscod];
    h.blocks = kBlocksByNumblkscod[r.take(2)];
  }
  h.acmod = static_cast<std::uint8_t>(r.take(3));
  h.lfeon = r.take(1) != 0;
  h.bsid = static_cast<std::uint8_t>(r.take(5));
  if (h.bsid < kMinEac3Bsid || h.bsid > kMaxEac3Bsid) return std::nullopt;
  if (h.frameBytes < kSmallestEac3Frame) return std::nullopt;
  if (h.type != Eac3StreamType::Dependent) return h;

  // A dependent frame's channel map sits behind the dialogue levels and compression gains,
  // which are there or not by their own flags.
  const auto skipLevelAndGain = [&r] {
    if (!r.has(6)) return false;
    r.take(5);  // dialnorm
    if (r.take(1) != 0) {
      if (!r.has(8)) return false;
      r.take(8);  // compr
    }
    return true;
  };
  if (!skipLevelAndGain()) return std::nullopt;
  if (h.acmod == 0 && !skipLevelAndGain()) return std::nullopt;  // the second mono channel's
  if (!r.has(1)) return std::nullopt;
  if (r.take(1) != 0) {
    if (!r.has(16)) return std::nullopt;
    h.chanmap = static_cast<std::uint16_t>(r.take(16));
  }
  return h;
}

bool eac3CrcChecks(const std::uint8_t* frame, std::size_t frameBytes) {
  return frameBytes >= kSmallestEac3Frame && crc16(frame + 2, frameBytes - 2) == 0;
}

void sealEac3Frame(std::uint8_t* frame, std::size_t frameBytes) {
  // The register after the bytes before the word is the word that brings it back to 0.
  const std::uint16_t word = crc16(frame + 2, frameBytes - 4);
  frame[frameBytes - 2] = static_cast<std::uint8_t>(word >> 8);
  frame[frameBytes - 1] = static_cast<std::uint8_t>(word & 0xFF);
}

std::vector<std::uint8_t> padEac3Frame(const std::uint8_t* frame, std::size_t frameBytes,
                                       std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes, 0);
  std::memcpy(out.data(), frame, frameBytes - 2);
  const std::size_t words = bytes / 2 - 1;
  out[2] = static_cast<std::uint8_t>((out[2] & 0xF8U) | ((words >> 8) & 0x07U));
  out[3] = static_cast<std::uint8_t>(words & 0xFFU);
  sealEac3Frame(out.data(), out.size());
  return out;
}

std::uint32_t eac3Bitrate(std::int64_t slotBytes, std::uint32_t sampleRate, std::uint32_t samples) {
  if (samples == 0) return 0;
  const std::int64_t bitsPerSecond1000 = slotBytes * 8 * sampleRate;  // * samples * 1000
  const std::int64_t denominator = std::int64_t{samples} * 1000;
  return static_cast<std::uint32_t>((bitsPerSecond1000 + denominator / 2) / denominator);
}

SlotCheck checkEac3Slot(const std::uint8_t* at, std::size_t available, const SlotShape& shape) {
  if (shape.frames == 0) return {0, Eac3Fault::Header};  // no stream was found to compare with
  std::size_t pos = 0;
  for (std::size_t i = 0; i < shape.frames; ++i) {
    const std::uint8_t* frame = at + pos;
    const std::size_t left = available - pos;
    if (left < 2 || frame[0] != kSyncByte0 || frame[1] != kSyncByte1) return {0, Eac3Fault::Sync};
    const std::optional<Eac3Header> h = parseEac3Header(frame, left);
    // Too few bytes for the longest header is the end of the source, not a wrong header.
    if (!h) return {0, left < kLongestEac3Header ? Eac3Fault::Truncated : Eac3Fault::Header};
    if (h->sampleRate != shape.sampleRate || h->blocks != shape.blocks ||
        !(frameShapeOf(*h) == shape.frame[i])) {
      return {0, Eac3Fault::Header};
    }
    if (left < h->frameBytes) return {0, Eac3Fault::Truncated};
    if (!eac3CrcChecks(frame, h->frameBytes)) return {0, Eac3Fault::Crc};
    pos += h->frameBytes;
  }
  return {pos, Eac3Fault::None};
}

bool opensEac3Slot(const std::uint8_t* at, std::size_t available, const SlotShape& shape) {
  const std::optional<Eac3Header> h = parseEac3Header(at, available);
  return h && h->opensSlot() && h->sampleRate == shape.sampleRate && h->blocks == shape.blocks;
}

Eac3Detection slotRunAt(const std::uint8_t* at, std::size_t size) {
  Eac3Detection run;
  SlotShape shape;
  for (std::size_t p = 0; p < size;) {
    const std::optional<Eac3Header> h = goodFrameAt(at + p, size - p);
    if (!h || (p == 0) != h->opensSlot()) break;
    if (shape.frames == kMaxSlotFrames) return run;
    if (p == 0) shape = SlotShape{h->sampleRate, h->blocks, 0, {}};
    shape.frame[shape.frames++] = frameShapeOf(*h);
    p += h->frameBytes;
  }
  if (shape.frames == 0) return run;
  struct SizeCount {
    std::int64_t bytes = 0, count = 0;
  };
  std::vector<SizeCount> sizes;  // in the order first seen
  for (std::size_t q = 0; q < size;) {
    const SlotCheck c = checkEac3Slot(at + q, size - q, shape);
    if (c.fault != Eac3Fault::None) break;
    // Only a slot that the next one follows right away is whole: a slot of a shape with
    // fewer frames would pass on the first frames of a larger one.
    const std::optional<Eac3Header> next =
        goodFrameAt(at + q + c.slotBytes, size - q - c.slotBytes);
    if (!next || !next->opensSlot()) break;
    const auto bytes = static_cast<std::int64_t>(c.slotBytes);
    auto it = std::find_if(sizes.begin(), sizes.end(),
                           [&](const SizeCount& s) { return s.bytes == bytes; });
    if (it == sizes.end()) it = sizes.insert(sizes.end(), SizeCount{bytes, 0});
    ++it->count;
    ++run.shapeSlots;
    q += c.slotBytes;
  }
  if (run.shapeSlots == 0) return run;
  const SizeCount* typical = &sizes.front();
  for (const SizeCount& s : sizes)
    if (s.count > typical->count) typical = &s;
  run.validSlots = run.shapeSlots;
  run.firstSlotValid = true;
  run.shape = shape;
  run.typicalSlotBytes = typical->bytes;
  run.sizesVary = sizes.size() > 1;
  return run;
}

SlotCheck checkEac3SlotInSection(const std::uint8_t* at, std::size_t available,
                                 const Eac3Section& current, Eac3Section* section) {
  const SlotCheck own = checkEac3Slot(at, available, current.shape);
  *section = current;
  if (own.fault == Eac3Fault::None) {
    // A frame of the same moment right after the slot: the slot is one of a shape with more
    // frames, which the current one's first frames match.
    const std::optional<Eac3Header> next =
        parseEac3Header(at + own.slotBytes, available - own.slotBytes);
    if (!next || next->opensSlot()) return own;
  } else if (own.fault != Eac3Fault::Header) {
    return own;
  }
  const Eac3Detection run = slotRunAt(at, std::min(available, kEac3SectionWindow));
  if (run.shapeSlots < 2 || run.shape == current.shape) return own;
  *section = {run.shape, run.typicalSlotBytes, run.sizesVary};
  return checkEac3Slot(at, available, run.shape);
}

Eac3Detection detectEac3Format(const std::uint8_t* data, std::size_t size, bool wholeSource) {
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  struct SizeCount {
    std::int64_t bytes = 0, count = 0, first = kNever;
  };
  struct ShapeCount {
    SlotShape shape;
    std::int64_t count = 0, first = kNever;
    bool startsAtZero = false;
    std::vector<SizeCount> sizes;
  };
  std::vector<ShapeCount> shapes;

  Eac3Detection result;
  // The slot being put together: where it starts and ends, its shape so far.
  struct Open {
    bool active = false;
    std::size_t start = 0, end = 0;
    SlotShape shape;
  } open;
  const auto close = [&](bool complete) {
    if (!open.active) return;
    open.active = false;
    if (!complete) return;
    const auto bytes = static_cast<std::int64_t>(open.end - open.start);
    ShapeCount* entry = nullptr;
    for (ShapeCount& s : shapes) {
      if (s.shape == open.shape) entry = &s;
    }
    if (entry == nullptr)
      entry = &shapes.emplace_back(ShapeCount{open.shape, 0, result.validSlots, false, {}});
    ++entry->count;
    if (open.start == 0) entry->startsAtZero = true;
    SizeCount* sized = nullptr;
    for (SizeCount& s : entry->sizes) {
      if (s.bytes == bytes) sized = &s;
    }
    if (sized == nullptr) sized = &entry->sizes.emplace_back(SizeCount{bytes, 0, entry->count});
    ++sized->count;
    ++result.validSlots;
  };

  std::size_t at = 0;
  while (at + kEac3HeaderBytes <= size) {
    const void* found = std::memchr(data + at, kSyncByte0, size - at);
    if (found == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
    const std::optional<Eac3Header> h = goodFrameAt(data + at, size - at);
    if (!h) {
      ++at;
      continue;
    }
    ++result.validFrames;
    if (h->opensSlot()) {
      close(open.end == at);
      open.active = true;
      open.start = at;
      open.shape = SlotShape{h->sampleRate, h->blocks, 1, {frameShapeOf(*h)}};
    } else if (open.active && open.end == at && open.shape.frames < kMaxSlotFrames &&
               h->sampleRate == open.shape.sampleRate && h->blocks == open.shape.blocks) {
      open.shape.frame[open.shape.frames++] = frameShapeOf(*h);
    } else {
      close(false);  // a gap or a stranger inside the slot: damage, so the slot counts not
    }
    open.end = at + h->frameBytes;
    at = open.end;
  }
  close(wholeSource && open.end == size);
  if (shapes.empty()) return result;

  const ShapeCount* best = &shapes.front();
  for (const ShapeCount& s : shapes) {
    if (s.count > best->count || (s.count == best->count && s.first < best->first)) best = &s;
  }
  const SizeCount* typical = &best->sizes.front();
  for (const SizeCount& s : best->sizes) {
    if (s.count > typical->count || (s.count == typical->count && s.first < typical->first)) {
      typical = &s;
    }
  }
  result.shapeSlots = best->count;
  result.firstSlotValid = best->startsAtZero;
  result.shape = best->shape;
  result.typicalSlotBytes = typical->bytes;
  result.sizesVary = best->sizes.size() > 1;
  return result;
}

}  // namespace tolvane::engine
