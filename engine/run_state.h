// All working data of one repair run: the detected frame length, the frame table,
// the pending fragments, the length histogram, two one-frame buffers and the three
// lookup tables that tie a frame length to its bitrate and a code byte to its rate.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tolvane::engine {

// Offsets and lengths are 64-bit so that sources of any size, and damaged stretches of
// any length, are described exactly rather than wrapped.
struct FrameEntry {
  std::int64_t offset = 0;  // bytes, from offset 0 of the source
  std::int64_t length = 0;  // bytes covered by the entry, never negative
  // The scan has read a sync word at offset in this run, so the writer need not read the
  // entry's first byte again to know that it is 0x0B.
  bool syncSeen = false;
  // Two entries are equal when they cover the same bytes.
  friend bool operator==(const FrameEntry& a, const FrameEntry& b) {
    return a.offset == b.offset && a.length == b.length;
  }
};

struct HistogramPair {
  std::int32_t count = 0;
  std::uint16_t length = 0;
};

// The AC-3 sync word that begins every frame.
inline constexpr std::uint8_t kSyncByte0 = 0x0B;
inline constexpr std::uint8_t kSyncByte1 = 0x77;
// Entries between two moves of the progress display: repainting per frame would cost
// more than the file work itself.
inline constexpr std::int64_t kProgressEvery = 5000;

inline constexpr int kMaxFrameLength = 2560;
inline constexpr int kMaxBitrate = 2560;
inline constexpr int kMaxSampleRateIndex = 144;
inline constexpr std::size_t kPreviousFrameBufferSize = 50000;
inline constexpr std::size_t kReplacementFrameBufferSize = 2560;

struct LengthHistogram {
  std::array<HistogramPair, 256> pairs{};  // used from index 1
  std::uint8_t nextFree = 1;
};

class RunState {
 public:
  RunState();

  // Back to the state every run starts from; the lookup tables are left alone.
  void clear();
  void fillTables();

  // Lookups; every index outside a table or without an entry reads 0.
  std::uint16_t bitrateOfLength(std::int64_t length) const;
  std::int32_t codeOffsetOfBitrate(std::int64_t bitrate) const;
  std::uint16_t sampleRateOfIndex(std::int64_t index) const;
  std::uint16_t sampleRateOf(std::uint8_t codeByte, std::int64_t bitrate) const;

  // FrameTable access. Entry 0 always reads (0, 0); entries never written read (0, 0).
  FrameEntry entry(std::int64_t index) const {
    if (index < 1 || index >= static_cast<std::int64_t>(FrameTable.size())) return FrameEntry{};
    return FrameTable[static_cast<std::size_t>(index)];
  }
  void setEntry(std::int64_t index, FrameEntry e) {
    if (index >= 1 && index == static_cast<std::int64_t>(FrameTable.size())) {
      FrameTable.push_back(e);  // the common case: entries come in file order
      return;
    }
    setEntrySlow(index, e);
  }
  // Makes room for entries 1 to count without allocating again as they are written.
  void reserveEntries(std::int64_t count);
  // Drops every entry after totalFrames, so the table holds exactly 0 to totalFrames.
  void trimEntries();

  std::int32_t frameLength = 0;  // bytes; 0 until detection sets it
  std::uint16_t sampleRate = 0;  // Hz; 0 when detection found none
  bool silenceLoaded = false;
  std::int64_t badCount = 0;     // bad stretches formed by the frame map scan
  std::int64_t totalFrames = 0;  // FrameTable holds entries 1 to totalFrames

  std::vector<FrameEntry> FrameTable;    // index 0 is the never-written entry 0
  std::vector<FrameEntry> FragmentList;  // used from index 1; size() - 1 is the count
  LengthHistogram Histogram;
  std::array<std::uint8_t, kPreviousFrameBufferSize> PreviousFrameBuffer{};
  std::array<std::uint8_t, kReplacementFrameBufferSize> ReplacementFrameBuffer{};

  std::int64_t fragmentCount() const { return static_cast<std::int64_t>(FragmentList.size()) - 1; }

  std::array<std::uint16_t, kMaxFrameLength + 1> BitrateByLength{};
  std::array<std::int32_t, kMaxBitrate + 1> CodeOffsetByBitrate{};
  std::array<std::uint16_t, kMaxSampleRateIndex + 1> SampleRateByIndex{};

 private:
  void setEntrySlow(std::int64_t index, FrameEntry e);
};

}  // namespace tolvane::engine
