#include "engine/frame_map_scan.h"

#include <algorithm>

namespace tolvane::engine {
namespace {

constexpr std::int64_t kBatch = 64;  // boundaries looked at together in an intact run

// How many of the boundaries o + L, o + 2L, ... (at most kBatch, each with both of its
// bytes inside the file) carry a sync word, counted from the first until one does not.
// Each look gives what a seek and two one-byte reads at that boundary would give, without
// three calls per frame; the bytes between the boundaries are not looked at.
std::int64_t intactBoundaries(ByteFile& source, std::int64_t o, std::int64_t L, std::int64_t size) {
  const std::int64_t room = (size - 2 - o) / L;  // boundaries b with b + 2 <= size
  const std::int64_t count = std::min(room, kBatch);
  if (count <= 0) return 0;
  const std::uint8_t* p = source.view(o + L, (count - 1) * L + 2);
  std::int64_t k = 0;
  while (k < count && p[k * L] == kSyncByte0 && p[k * L + 1] == kSyncByte1) ++k;
  return k;
}

}  // namespace

PhaseResult scanFrameMap(RunContext& context) {
  RunState& state = context.state;
  context.log.append("Scanning...");

  context.source.emplace(ByteFile::openForReading(context.inputs.sourcePath));
  ByteFile& source = *context.source;
  const std::int64_t size = source.size();
  context.progress.setMaximum(size);

  const std::int64_t L = state.frameLength;
  // Reserved once from the source size, so writing entries allocates nothing in practice.
  state.reserveEntries(size / L + 2);
  state.FragmentList.assign(1, FrameEntry{});
  state.FragmentList.reserve(512);
  state.badCount = 0;

  std::int64_t o = 0;    // where the entry being decided begins
  std::int64_t n = 1;    // its FrameTable index
  bool syncAtO = false;  // a sync word has been read at o (never at offset 0)

  auto progressStep = [&] {
    ++n;
    if (n % kProgressEvery == 0) context.progress.setPosition(n * L);
  };

  while (!source.atEnd()) {
    if (state.fragmentCount() == 0) {
      // Intact frames, each a step D with nothing pending, taken a batch at a time.
      const std::int64_t run = intactBoundaries(source, o, L, size);
      for (std::int64_t j = 0; j < run; ++j) {
        state.setEntry(n, {o, L, syncAtO});
        o += L;
        syncAtO = true;
        progressStep();
      }
      if (run > 0) {
        source.seek(o + 2);  // just after the last sync word, as its step D leaves it
        continue;
      }
    }
    const std::int64_t b = o + L;  // the expected boundary
    if (b > size) {
      state.setEntry(n, {o, size - o});
      ++state.badCount;
      source.seek(size);
      progressStep();
      continue;
    }
    if (b == size) {
      state.setEntry(n, {o, L, syncAtO});
      source.seek(size);
      progressStep();
      continue;
    }
    source.seek(b);
    const std::uint8_t first = source.readByte();
    if (source.atEnd()) {
      // The boundary was the file's last byte: the frame keeps it.
      state.setEntry(n, {o, size - o});
      ++n;
      break;
    }
    const std::uint8_t second = source.readByte();

    if (first == kSyncByte0 && second == kSyncByte1) {
      const std::int64_t m = state.fragmentCount();
      if (m > 0) {
        // The pending fragments become one bad stretch in the slot of the first of them.
        std::int64_t sum = 0;
        for (std::int64_t i = 1; i <= m; ++i)
          sum += state.FragmentList[static_cast<std::size_t>(i)].length;
        state.setEntry(n - m, {o - sum, sum});
        ++state.badCount;
        n = n - m + 1;
        state.FragmentList.resize(1);
      }
      state.setEntry(n, {o, L, syncAtO});
      o += L;
      syncAtO = true;
      progressStep();
      continue;
    }

    // No sync word where one must be: search byte by byte from just past the
    // entry's own sync word position for the next one.
    source.seek(o + 2);
    std::int64_t k = 0;
    std::uint8_t older = 0;
    while (!source.atEnd()) {
      const std::uint8_t newer = source.readByte();
      ++k;
      if (k >= 2 && older == kSyncByte0 && newer == kSyncByte1) break;
      older = newer;
    }
    state.FragmentList.push_back({o, k});
    o += k;
    syncAtO = true;  // the search stopped on a sync word, or at the end of the file
    progressStep();
  }

  state.totalFrames = n - 1;
  state.trimEntries();
  return PhaseResult::Continue;
}

}  // namespace tolvane::engine
