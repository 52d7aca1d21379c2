// Detection under the precise rules: the stream's frame length, bitrate, sample rate and
// channel layout come from frames that pass every check (sync word, header, both CRCs), so
// a sync word inside audio data decides nothing. The lines logged keep the default form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/format/ac3_frame.h"
#include "engine/io/byte_file.h"
#include "engine/io/page_buffer.h"
#include "engine/run/run_context.h"

namespace tolvane::engine {

// Bytes from the start of the source looked at: enough for hundreds of frames, so that a
// damaged start still leaves good frames to decide from.
inline constexpr std::int64_t kPreciseDetectionWindow = 4 << 20;

// The stream's format as its good frames show it.
struct PreciseDetection {
  std::int64_t validFrames = 0;   // frames that pass every check, whatever their format
  std::int64_t formatFrames = 0;  // of those, the ones with the format decided below
  bool firstFrameValid = false;   // a good frame starts at offset 0
  // The rest stays 0 when no good frame was found.
  StreamFormat format;
  std::uint16_t frameLength = 0;  // bytes; at 44.1 kHz the unpadded size
  std::uint8_t acmod = 0;
  bool lfeon = false;
};

// Finds the good frames in the first size bytes of a source and decides its format from
// them: the most frequent rate and bitrate, then the most frequent layout among frames of
// that format, ties going to whichever was seen first. A sync word inside audio data passes
// neither CRC and so decides nothing; a frame running past the end of the bytes counts as
// not seen.
PreciseDetection formatOfGoodFrames(const std::uint8_t* data, std::size_t size);

// The first bytes of a source, as both detections look at them. A run reads them once, straight
// from the file into memory that is not cleared first: clearing and faulting in a fresh window
// twice cost more than the checks of every frame in it.
struct DetectionWindow {
  PageBuffer bytes;
  std::size_t size = 0;
  bool wholeSource = false;  // the bytes are the whole source, not its first part
};

// The first kPreciseDetectionWindow bytes of source, or all of it; an empty source fails, as a
// source that has become shorter since it was opened does, with code 100 naming path.
DetectionWindow readDetectionWindow(ByteFile& source, const std::string& path);

// The phase, on the detection window of the source: logs what formatOfGoodFrames found.
PhaseResult detectPreciseFormat(RunContext& context, const DetectionWindow& window);

// The three lines every precise detection ends with, a raw stream's or a container track's:
// the run state's frame length, bitrate and sample rate.
void logDetectedFormat(RunContext& context);

}  // namespace tolvane::engine
