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

}  // namespace

std::span<const ContainerReader* const> containerReaders() { return kReaders; }

const ContainerReader* containerReader(SourceKind kind) {
  for (const ContainerReader* reader : kReaders)
    if (reader->kind == kind) return reader;
  return nullptr;
}

}  // namespace tolvane::engine
