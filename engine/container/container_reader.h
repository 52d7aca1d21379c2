// The containers a source may be, one reader each: how its kind is told from a source's first
// bytes, the walk that reads it, what that walk can see, and what the front ends say of it and
// may make of it, so that the pass, the command line, the window and the report ask the reader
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
#include "engine/run/output_names.h"
#include "engine/run/recording_output.h"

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
  // Whether a track is told by its PID and program, as the report gives it, rather than by
  // its stream id and substream.
  bool tracksByPid;
  // The name a recording writer's container library reads this container by ("mpegts"):
  // the writer reads the source as what we found it to be, not as its guess from a
  // damaged start.
  const char* demuxerName;

  // What a report calls a source of this kind: "TS".
  const char* reportName;
  // What a message calls it: "a transport stream".
  const char* described;
  // The recording a repair can be written into in this container's own form (a target whose
  // name outputKindOf reads as it), or OutputKind::Track when it can only become a track or
  // another container's recording (Matroska).
  OutputKind ownRecording;
  // What a file dialog calls this container's files, and the patterns its names match:
  // "MPEG transport streams", "*.ts;*.m2ts;*.mts".
  const char* filesLabel;
  const char* filePatterns;
};

// Every reader, in the order a source's first bytes are tried against them.
std::span<const ContainerReader* const> containerReaders();
// The reader of a container kind; null for a raw stream.
const ContainerReader* containerReader(SourceKind kind);
// What a recording writer is told of a source its reader reads.
SourceContainer sourceContainerOf(const ContainerReader& reader);

// Puts readers in place of the registered ones for as long as it lives, so that a test can
// show that what the front ends say of a source comes from its reader.
class ScopedContainerReaders {
 public:
  explicit ScopedContainerReaders(std::span<const ContainerReader* const> readers);
  ~ScopedContainerReaders();
  ScopedContainerReaders(const ScopedContainerReaders&) = delete;
  ScopedContainerReaders& operator=(const ScopedContainerReaders&) = delete;

 private:
  std::span<const ContainerReader* const> previous_;
};

}  // namespace tolvane::engine
