// The two demultiplexers: they walk a source once, front to back, through the source reader,
// find the audio tracks as the source announces them and hand each track's payload, its PES
// starts and the places where its bytes went missing to the sink the observer names.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/container/container_format.h"
#include "engine/io/source_reader.h"

namespace tolvane::engine {

class DemuxObserver {
 public:
  virtual ~DemuxObserver() = default;
  // tracks[index] has just been found: the sink its bytes go to, or null to skip them.
  virtual TrackSink* trackFound(const std::vector<TrackInfo>& tracks, std::size_t index) = 0;
  // Asked between packets: true ends the walk there.
  virtual bool enough(std::int64_t /*position*/) { return false; }
  // Whether the walk hands on every byte of the source too, for an output that copies what is
  // not the track's; asked once, before the walk, so that a walk nobody needs it for pays
  // nothing.
  virtual bool wantsSourceBytes() const { return false; }
  // Bytes [offset, offset + n) of the source, in file order, after the sinks have had what they
  // carry: a whole packet of packetSize bytes, its timestamp prefix of prefix bytes and its
  // parity included (the last one may be cut short), and the sink its PID's payload goes to
  // (null for none); or, with prefix -1 and packetSize 0, bytes that are no packet (a stretch
  // the walk skipped to find packets again, a tail too short for a packet's header).
  virtual void sourceBytes(const std::uint8_t* /*bytes*/, std::size_t /*n*/,
                           std::int64_t /*offset*/, int /*prefix*/, int /*packetSize*/,
                           const TrackSink* /*sink*/) {}
  // The first video PES packet with a timestamp (stream id 0xE0 to 0xEF), told once: where a
  // track starts against the picture is what a user needs to put it back beside it.
  virtual void videoFound(std::int64_t /*pts*/) {}
};

// Both fill tracks as they find them (numbered from 1) and keep filling firstPts and
// scrambled as they go.
void demuxProgramStream(SourceReader& reader, std::vector<TrackInfo>& tracks,
                        DemuxObserver& observer);
void demuxTransportStream(SourceReader& reader, int packetSize, std::vector<TrackInfo>& tracks,
                          DemuxObserver& observer);

}  // namespace tolvane::engine
