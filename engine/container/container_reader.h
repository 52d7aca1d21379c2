// The containers a source may be, one reader each: how its kind is told from a source's first
// bytes, the walk that reads it, and what that walk can see, so that the pass asks the reader
// instead of asking which container it is. A container is added as a file that defines its
// reader and a line in the list in container_reader.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/container/container_format.h"
#include "engine/container/demux.h"
#include "engine/io/source_reader.h"

namespace tolvane::engine {

struct ContainerReader {
  SourceKind kind;
  // Whether the size bytes at data, a source's first, are this container's; if so, fills in
  // what the walk needs to know of it (a packet size, say).
  bool (*recognises)(const std::uint8_t* data, std::size_t size, SourceProbe& probe);
  void (*walk)(SourceReader& reader, const SourceProbe& probe, std::vector<TrackInfo>& tracks,
               DemuxObserver& observer);
  // Whether each lost packet of a track shows (where its counter skips): where it does, a
  // loss the clock cannot place is not guessed at.
  bool lossesShow;
  // Whether tracks belong to numbered programs, which --list-tracks names.
  bool namesPrograms;
  // How a log line names where a track lives: "PID 0x1100", "stream 0xBD/0x80".
  std::string (*place)(const TrackInfo& track);
};

// Every reader, in the order a source's first bytes are tried against them.
std::span<const ContainerReader* const> containerReaders();
// The reader of a container kind; null for a raw stream.
const ContainerReader* containerReader(SourceKind kind);

}  // namespace tolvane::engine
