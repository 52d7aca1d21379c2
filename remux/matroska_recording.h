// The recording in Matroska: the source's streams as libavformat reads them, copied packet
// for packet with their timestamps unchanged, and the run's repaired track in place of the
// damaged one, each of its units dated by the track's own clock. A library of its own, so
// that the engine never meets libavformat; the front ends hand it to the run as its
// RecordingWriter.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/run/recording_output.h"

namespace tolvane::remux {

class MatroskaRecording : public engine::RecordingWriter {
 public:
  std::vector<std::string> write(engine::ByteFile& source, const engine::RepairedTrack& track,
                                 engine::ByteFile& target,
                                 const std::function<void(std::int64_t)>& progress) override;
};

// One line per stream of a recording as libavformat reads it ("PID 0x0100, video, mpeg2video
// 720x576"), in the source's order: what a Matroska output copies. A file it cannot read
// raises IoError naming it.
std::vector<std::string> listStreams(const std::string& path);

}  // namespace tolvane::remux
