// The recording around a repaired track. A front end that writes the whole recording (the
// source's other streams beside the repaired track, in another container) gives the run a
// RecordingWriter; the run then keeps the repaired track in a file without a name instead of
// placing it at the target path, and once the track is whole hands it to the writer, whose
// output becomes the target. The engine never knows which container that is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/byte_file.h"
#include "engine/run/track_info.h"

namespace tolvane::engine {

// The repaired track as the writer reads it: unit i (an AC-3 frame, an E-AC-3 time slot)
// plays at startPts + i * unitSamples / sampleRate seconds, exactly; the track has no gap.
struct RepairedTrack {
  int descriptor = -1;  // its bytes, read with pread from offset 0; the run owns it
  std::int64_t bytes = 0;
  TrackInfo track;            // where it lives in the source, its codec and format
  std::int64_t startPts = 0;  // 90 kHz, on the source's clock
  std::int64_t unitSamples = 0;
  std::uint32_t sampleRate = 0;
};

class RecordingWriter {
 public:
  virtual ~RecordingWriter() = default;
  // Writes the recording into target (from position 0; the run gives it its name once it is
  // whole). source is the run's own descriptor of the source. progress takes positions in
  // the source and may throw RunInterrupted; it is called between packets, never from inside
  // the container library. Returns lines for the log (streams left out, and why). A failure
  // raises IoError naming the file.
  virtual std::vector<std::string> write(ByteFile& source, const RepairedTrack& track,
                                         ByteFile& target,
                                         const std::function<void(std::int64_t)>& progress) = 0;
};

// The repaired track on its way to the writer: written through one descriptor, read back
// through another, removed with this object however the run ends.
class TrackSpill {
 public:
  // folder: where the file goes; failures while writing name displayPath.
  TrackSpill(const std::string& folder, const std::string& displayPath);
  ByteFile& writer() { return writer_; }
  int reader() const { return ::fileno(handle_.get()); }

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> handle_;
  ByteFile writer_;
};

}  // namespace tolvane::engine
