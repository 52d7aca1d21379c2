// The recording around the repaired tracks. A front end that writes the whole recording (the
// source's other streams beside the repaired tracks, in another container) gives the run a
// RecordingWriter; the run's output is then SpilledTracks, which keeps each repaired track in
// a file without a name instead of placing it at the target path, and once every track is
// whole the run hands them to the writer, whose output becomes the target. The engine never
// knows which container that is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/io/byte_file.h"
#include "engine/run/track_info.h"
#include "engine/run/track_output.h"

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

// What a writer needs to know of the source's container, as the container's reader states it,
// so that the writer never asks which container the source is.
struct SourceContainer {
  std::string demuxerName;   // what the writer's container library reads it by: "mpegts"
  bool tracksByPid = false;  // a track is told by its PID, else by stream id and substream
};

class RecordingWriter {
 public:
  virtual ~RecordingWriter() = default;
  // Writes the recording into target (from position 0; the run gives it its name once it is
  // whole), each of tracks in place of the source's stream it repairs, every other stream
  // copied. source is the run's own descriptor of the source, read as container. progress
  // takes positions in the source and may throw RunInterrupted; it is called between
  // packets, never from inside the container library. Returns lines for the log (streams
  // left out, and why). A failure raises IoError naming the file.
  virtual std::vector<std::string> write(ByteFile& source, const SourceContainer& container,
                                         const std::vector<RepairedTrack>& tracks, ByteFile& target,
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

// The output of a run with a RecordingWriter: each track's units back to back in a TrackSpill
// of its own, made at the track's first unit.
class SpilledTracks : public TrackOutput {
 public:
  // folder: where the files go; failures while writing name displayPath.
  SpilledTracks(std::string folder, std::string displayPath)
      : folder_(std::move(folder)), displayPath_(std::move(displayPath)) {}
  void units(int track, const TrackUnit& first, const std::uint8_t* bytes, std::int64_t n,
             std::int64_t times) override;
  void keepSourceTrack(int track) override { spills_.erase(track); }
  // The track's file, or null when no unit of it came.
  TrackSpill* spillOf(int track);
  bool empty() const { return spills_.empty(); }

 private:
  std::string folder_;
  std::string displayPath_;
  std::map<int, std::unique_ptr<TrackSpill>> spills_;
};

}  // namespace tolvane::engine
