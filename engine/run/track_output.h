// Where a container's repaired tracks go. Each track's pass decides, unit by unit, what its
// repaired track holds and where on the track's timeline each unit stands; an output turns
// that into the target: a track's elementary stream (the default), the recording itself with
// its tracks rebuilt in place, for which the output also sees every byte of the source as the
// demultiplexer read it, or the tracks held for a RecordingWriter that writes the recording
// once they are whole (recording_output.h). One output takes any number of tracks, each call
// naming the track it is about, so that a run on every track writes one recording; a new
// output is one unit of its own, and no pass knows which one it feeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tolvane::engine {

// One unit (an AC-3 frame, an E-AC-3 time slot) of the repaired track.
struct TrackUnit {
  std::int64_t index = 0;  // on the track's timeline: the first unit written is 0
  // Among the track's bytes as the demultiplexer handed them on: where a kept unit begins, or
  // where the damaged stretch a filled one stands in for began.
  std::int64_t es = 0;
  bool kept = false;                // from the source, else put in place of a damaged stretch
  std::optional<std::int64_t> pts;  // a kept unit's timestamp, when its PES packet dates it
  std::uint32_t sampleRate = 0;     // of the unit's own format
  std::int64_t samples = 0;         // how long one unit plays, in samples
};

// One packet of the source as a rebuilding output sees it: the packet's bytes, and where its
// payload stands among the track's bytes when it is the track's.
struct SourcePacket {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  std::int64_t offset = 0;  // in the source
  int prefix = 0;           // timestamp bytes in front of the packet; -1: bytes that are no packet
  int packetSize = 0;       // 188, 192 or 204 (whole, even when size is cut short); 0: no packet
  // The track (its number in the source) whose packet this is; 0 for any other packet.
  int track = 0;
  bool ofTrack() const { return track != 0; }
  // Of a track's packets: the track's bytes [esBegin, esEnd) its payload carried, whether a
  // PES packet of the track began in it, and whether bytes of the track went missing before it.
  std::int64_t esBegin = 0;
  std::int64_t esEnd = 0;
  bool pesStart = false;
  bool lossBefore = false;
};

class TrackOutput {
 public:
  virtual ~TrackOutput() = default;
  // times units of n bytes each of track (its number in the source), the first as first says
  // (times > 1 only for filled units, which follow each other on the timeline). bytes are the
  // pass's until the call returns.
  virtual void units(int track, const TrackUnit& first, const std::uint8_t* bytes, std::int64_t n,
                     std::int64_t times) = 0;
  // Whether the output rebuilds the recording and so needs every byte of the source.
  virtual bool wantsSourceBytes() const { return false; }
  virtual void sourceBytes(const SourcePacket& /*packet*/) {}
  // track's pass ended without a whole repaired track (it could not replace its first unit):
  // the source's own stream of it stays in the recording as it was.
  virtual void keepSourceTrack(int /*track*/) {}
  // Every unit of every track and every byte of the source has been given: the rest of the
  // target goes out.
  virtual void finish() {}
};

}  // namespace tolvane::engine
