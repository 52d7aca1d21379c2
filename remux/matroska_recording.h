// The recording in Matroska: the source's streams as libavformat reads them, copied packet
// for packet with their timestamps unchanged, and each of the run's repaired tracks in place
// of the damaged one, each of its units dated by the track's own clock. The front ends hand it to
// the run as its RecordingWriter. The writing itself is done by a module (matroska_module.h)
// loaded at the first call that needs it, so that the front ends link no part of libavformat.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/run/recording_output.h"

namespace tolvane::remux {

class MatroskaRecording : public engine::RecordingWriter {
 public:
  std::vector<std::string> write(engine::ByteFile& source, const engine::SourceContainer& container,
                                 const std::vector<engine::RepairedTrack>& tracks,
                                 engine::ByteFile& target,
                                 const std::function<void(std::int64_t)>& progress) override;
};

// One line per stream of a recording read as container ("PID 0x0100, video, mpeg2video
// 720x576"), in the source's order: what a Matroska output copies. A file it cannot read
// raises IoError naming it. Where the module cannot be loaded, this and write raise IoError
// with matroskaMissing's message.
std::vector<std::string> listStreams(const std::string& path,
                                     const engine::SourceContainer& container);

// Why the Matroska module cannot be loaded (the path tried and the loader's reason), or
// nothing when it is loaded. It is looked for beside the program (a build folder), then in
// the installed library folder; the first call loads it, and it stays for the process.
std::optional<std::string> matroskaMissing();

}  // namespace tolvane::remux
