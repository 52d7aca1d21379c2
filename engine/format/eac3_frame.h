// E-AC-3 frame unit: the header of an enhanced AC-3 frame, its one CRC word, and the time
// slots its frames make up. An E-AC-3 frame carries its own size, so sizes may change from
// frame to frame; a program's moment in time is the independent substream 0 frame and every
// frame that follows it up to the next one (dependent substreams with more channels, further
// independent programs). Like ac3_frame, everything here reads only the bytes it is handed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvane::engine {

// bsid 11 to 16: the enhanced syntax (16 is the one encoders write; decoders take the rest
// as the same syntax, as they take AC-3's 0 to 8).
inline constexpr std::uint8_t kMinEac3Bsid = 11;
inline constexpr std::uint8_t kMaxEac3Bsid = 16;

// Sync word to bsid: strmtyp, substreamid, frmsiz, fscod, numblkscod or fscod2, acmod,
// lfeon, bsid.
inline constexpr std::size_t kEac3HeaderBytes = 6;
// frmsiz is 11 bits of 16-bit words, less one.
inline constexpr std::size_t kLargestEac3Frame = 4096;
// The smallest size a frame can claim and still hold its header and its CRC word.
inline constexpr std::size_t kSmallestEac3Frame = 8;

inline constexpr int kSamplesPerBlock = 256;

// The stream types of the header's first field; 3 is reserved.
enum class Eac3StreamType : std::uint8_t {
  Independent = 0,  // a program of its own
  Dependent = 1,    // more channels for the independent substream before it
  Converted = 2,    // an independent substream converted from AC-3
};

struct Eac3Header {
  Eac3StreamType type = Eac3StreamType::Independent;
  std::uint8_t substreamId = 0;  // 0 to 7
  std::uint16_t frameBytes = 0;  // bytes, sync word and CRC word included
  std::uint8_t fscod = 0;
  std::uint8_t fscod2 = 0;  // the half rates, read only when fscod is 3
  std::uint32_t sampleRate = 0;
  std::uint8_t blocks = 0;  // 1, 2, 3 or 6 blocks of 256 samples
  std::uint8_t acmod = 0;
  bool lfeon = false;
  std::uint8_t bsid = 0;
  // A dependent substream's channel map: which channels of the program its own replace or
  // add; 0 when the frame carries none (the dependent's acmod then maps them).
  std::uint16_t chanmap = 0;

  bool independent() const { return type != Eac3StreamType::Dependent; }
  // The first frame of a time slot.
  bool opensSlot() const { return independent() && substreamId == 0; }
  std::uint32_t samples() const { return std::uint32_t{blocks} * kSamplesPerBlock; }
};

// Reads the header of a frame whose first byte is at bytes, without looking at the sync word
// or the CRC word. Empty when the bytes end before the header (or before a dependent frame's
// channel map), or when the header is impossible: reserved stream type or rate, a bsid that
// is not the enhanced syntax's, or a frame too small to hold its own header.
std::optional<Eac3Header> parseEac3Header(const std::uint8_t* bytes, std::size_t available);

// Whether the frame's CRC word, its last, checks over everything after the sync word.
bool eac3CrcChecks(const std::uint8_t* frame, std::size_t frameBytes);

// Writes the frame's CRC word so that it checks.
void sealEac3Frame(std::uint8_t* frame, std::size_t frameBytes);

// The frame made bytes long (even, from the frame's own size up to kLargestEac3Frame): zero
// bytes go in before the CRC word, the size field says the new size and the CRC word is
// computed again. The zeros sit where a decoder expects auxiliary data, and the last bits
// before the CRC word, which say whether there is any, say there is none.
std::vector<std::uint8_t> padEac3Frame(const std::uint8_t* frame, std::size_t frameBytes,
                                       std::size_t bytes);

// kbit/s of a slot of slotBytes lasting samples at sampleRate, rounded to the nearest.
std::uint32_t eac3Bitrate(std::int64_t slotBytes, std::uint32_t sampleRate, std::uint32_t samples);

// The frames one time slot is made of, in order: each frame's stream type, substream and
// layout. A stream keeps one shape throughout; a slot of another shape is damage, which is
// what lets a lost dependent frame be told from a lost slot.
inline constexpr std::size_t kMaxSlotFrames = 4;
struct SlotFrameShape {
  Eac3StreamType type = Eac3StreamType::Independent;
  std::uint8_t substreamId = 0;
  std::uint8_t acmod = 0;
  bool lfeon = false;
  std::uint16_t chanmap = 0;
  friend bool operator==(const SlotFrameShape&, const SlotFrameShape&) = default;
};
struct SlotShape {
  std::uint32_t sampleRate = 0;
  std::uint8_t blocks = 0;
  std::uint8_t frames = 0;
  std::array<SlotFrameShape, kMaxSlotFrames> frame{};
  friend bool operator==(const SlotShape&, const SlotShape&) = default;
};

enum class Eac3Fault {
  None,
  Sync,       // no sync word where a frame of the slot should start
  Header,     // impossible header, or a frame that does not fit the stream's slot shape
  Truncated,  // the bytes end before the slot does
  Crc,        // a frame's CRC word does not check
};

struct SlotCheck {
  std::size_t slotBytes = 0;  // the good slot's size; 0 unless fault is None
  Eac3Fault fault = Eac3Fault::Sync;
};

// Whether a good slot of the given shape starts at at, with available bytes readable from
// there: every frame in place, of the shape's rate, blocks, stream type, substream and
// layout, and its CRC right. The fault is that of the first frame that fails. A slot ends
// where its last frame ends; the next slot's first frame is not looked at.
SlotCheck checkEac3Slot(const std::uint8_t* at, std::size_t available, const SlotShape& shape);

// Whether a slot of the stream began at at, damaged or not: its first frame's header, sync
// word or not, opens a slot of the shape's rate and blocks. Junk after a stream's last slot
// does not, which is what lets a cut-short last slot be told from junk.
bool opensEac3Slot(const std::uint8_t* at, std::size_t available, const SlotShape& shape);

// The stream as its good slots show it.
struct Eac3Detection {
  std::int64_t validFrames = 0;  // E-AC-3 frames that pass every check
  std::int64_t validSlots = 0;   // slots of good frames, whatever their shape
  std::int64_t shapeSlots = 0;   // of those, the ones of the shape decided below
  bool firstSlotValid = false;   // a good slot of that shape starts at offset 0
  // The rest stays 0 when no good slot was found.
  SlotShape shape;
  std::int64_t typicalSlotBytes = 0;  // the most common size of the shape's slots
  bool sizesVary = false;             // some slot of the shape had another size
};

// Finds the good frames in the first size bytes of a source, groups them into slots and
// decides the stream's slot shape (the most frequent, ties to the first seen) and its
// typical size. A slot counts when its frames follow each other without a gap and the next
// slot starts right after it, or the source ends there (wholeSource: the bytes are all of
// it; otherwise the slot's last frames may lie beyond them); a sync word inside a good frame
// is audio data and decides nothing.
Eac3Detection detectEac3Format(const std::uint8_t* data, std::size_t size, bool wholeSource = true);

// The run of good slots that follow one another from at within size bytes, every one of the
// shape of the first (whose first frame opens a slot) and followed right away by the next
// slot's first frame: that shape, how many, their most common size (ties to the first seen)
// and whether sizes vary. shapeSlots is 0 when no such slot starts at at. Where a stream
// switches shape, this is the section the switch starts.
Eac3Detection slotRunAt(const std::uint8_t* at, std::size_t size);

// A stretch of a stream in one slot shape: a broadcast switches between 2.0 and 5.1, and
// between bitrates, at programme boundaries.
struct Eac3Section {
  SlotShape shape;
  std::int64_t typicalSlotBytes = 0;
  bool sizesVary = false;
};

// The bytes from a slot's start that decide whether a section of another shape opens there: a
// fixed number, so that the decision does not hang on how much a reader happens to hold.
inline constexpr std::size_t kEac3SectionWindow = 16 << 10;

// A good slot at at, of the current section's shape or, where a good first frame of another
// shape opens it, of the section the slots from there on make (within kEac3SectionWindow of
// at): *section says which. One slot of another shape is damage; a section has more. The
// fault, where there is none, is the one a slot of the current shape would have.
SlotCheck checkEac3SlotInSection(const std::uint8_t* at, std::size_t available,
                                 const Eac3Section& current, Eac3Section* section);

// An E-AC-3 stream as the precise rules repair it: the shape and typical size of its slots,
// and the silent frame that stands in for a slot.
struct Eac3Stream {
  bool active = false;  // the source is E-AC-3; the rest holds only then
  SlotShape shape;
  std::int64_t typicalSlotBytes = 0;
  bool sizesVary = false;             // detection saw slots of more than one size
  std::vector<std::uint8_t> silence;  // one silent substream 0 frame; empty without one
};

}  // namespace tolvane::engine
