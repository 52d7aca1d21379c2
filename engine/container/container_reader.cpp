#include "engine/container/container_reader.h"

#include <array>

namespace tolvane::engine {

extern const ContainerReader kTransportStreamReader;  // ts_demux.cpp
extern const ContainerReader kProgramStreamReader;    // ps_demux.cpp

namespace {

// A transport stream first: its packets can hold bytes that look like a pack header, while a
// program stream's first pack does not line up sync bytes five packets apart.
constexpr std::array<const ContainerReader*, 2> kReaders = {
    &kTransportStreamReader,
    &kProgramStreamReader,
};

std::span<const ContainerReader* const> current = kReaders;

}  // namespace

std::span<const ContainerReader* const> containerReaders() { return current; }

const ContainerReader* containerReader(SourceKind kind) {
  for (const ContainerReader* reader : current)
    if (reader->kind == kind) return reader;
  return nullptr;
}

SourceContainer sourceContainerOf(const ContainerReader& reader) {
  return {.demuxerName = reader.demuxerName, .tracksByPid = reader.tracksByPid};
}

ScopedContainerReaders::ScopedContainerReaders(std::span<const ContainerReader* const> readers)
    : previous_(current) {
  current = readers;
}

ScopedContainerReaders::~ScopedContainerReaders() { current = previous_; }

}  // namespace tolvane::engine
