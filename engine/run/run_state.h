// The working data one repair run shares between its phases: what detection found (frame
// length, sample rate, and for the precise rules bitrate and layout), the scan's counts, two
// one-frame buffers and the three lookup tables that tie a frame length to its bitrate and a
// code byte to its rate. The frame table and the pending fragments are not kept: the scan
// hands each entry on as it decides it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "engine/format/ac3_frame.h"
#include "engine/format/eac3_frame.h"
#include "engine/run/track_info.h"

namespace tolvane::engine {

// Entries between two moves of the progress display: repainting per frame would cost
// more than the file work itself.
inline constexpr std::int64_t kProgressEvery = 5000;

// The index ranges of the three lookup tables.
inline constexpr int kMaxFrameLength = 2560;
inline constexpr int kMaxBitrate = 2560;
inline constexpr int kMaxSampleRateIndex = 144;

// Each field says which phase writes it and which read it. The run clears the state and
// fills the tables before detection; nothing of one run reaches the next.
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

  // Written by detection; read by every later phase. 0 until detection sets it.
  std::int32_t frameLength = 0;
  // Written by detection (0 when it found none); read by the replacement frame source.
  std::uint16_t sampleRate = 0;
  // Written by the replacement frame source; read by the report (a bad first entry needs
  // it) and the writer.
  bool silenceLoaded = false;
  // Written by the scan (bad stretches it formed); read by the report.
  std::int64_t badCount = 0;
  // Written by the scan (entries 1 to totalFrames); read by the writer's progress display.
  std::int64_t totalFrames = 0;

  // The precise rules only: written by their detection; read by their replacement frame
  // source (the silence file's layout folder) and their scan (the frames' expected format).
  std::uint16_t bitrate = 0;     // kbit/s
  std::uint8_t channelMode = 0;  // acmod: the channel layout, front and rear
  bool lfeOn = false;            // the low-frequency effects channel
  // The precise rules on an E-AC-3 source: written by their detection (and the silent frame
  // by their replacement frame source); read by the E-AC-3 pass.
  Eac3Stream eac3;
  // Written by the container run once it has read the source's kind and chosen its track;
  // read by the report. Raw and no track for a raw stream.
  SourceKind sourceKind = SourceKind::Raw;
  std::optional<TrackInfo> track;
  // The recording's first video timestamp (90 kHz), when it has video; and the timestamp of
  // the repaired track's first frame as written, which can lie before the track's first
  // timestamp when frames precede it. Both written by the container run; read by the report
  // and the recording writer.
  std::optional<std::int64_t> firstVideoPts;
  std::optional<std::int64_t> writtenStartPts;

  // One AC-3 frame each, of any rate and bitrate (the default rules use the first frameLength
  // bytes, at most 2,560). Written by the writer (the last good frame, in "previous frame" mode, or
  // the frame that failed its first-byte test); read by the writer for replacement frames.
  std::array<std::uint8_t, kLargestFrameBytes> PreviousFrameBuffer{};
  // Written by the replacement frame source; read by the writer.
  std::array<std::uint8_t, kLargestFrameBytes> ReplacementFrameBuffer{};

  // Filled once by fillTables; read through the lookups above.
  std::array<std::uint16_t, kMaxFrameLength + 1> BitrateByLength{};
  std::array<std::int32_t, kMaxBitrate + 1> CodeOffsetByBitrate{};
  std::array<std::uint16_t, kMaxSampleRateIndex + 1> SampleRateByIndex{};
};

}  // namespace tolvane::engine
