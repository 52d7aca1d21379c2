// Shared scaffolding for the engine's tests: a run context over a fresh run state,
// recording sinks and a temporary folder, plus the silence frames the tests plant.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/classic/repair_pass.h"
#include "engine/io/byte_file.h"
#include "engine/io/source_reader.h"
#include "engine/repair/repair_run.h"
#include "engine/run/run_state.h"
#include "tests/support/classic_model.h"
#include "tests/support/engine_printers.h"
#include "tests/support/recording_sinks.h"
#include "tests/support/stream_builder.h"

namespace tolvane::test {

// A silent frame that can never be mistaken for a frame of Stream(): its body is 0xEE,
// a value makeFrame never uses.
inline Bytes silenceFrame(int length) {
  Bytes f(static_cast<std::size_t>(length), 0xEE);
  const std::uint8_t head[] = {0x0B, 0x77, 0x5A, 0xA5, 0x1C};
  for (int i = 0; i < length && i < 5; ++i) f[static_cast<std::size_t>(i)] = head[i];
  return f;
}

// Plants a silence file below root as the library expects it: silence/<rate>/sil<kbps>.dat.
inline std::filesystem::path plantSilence(const std::filesystem::path& root, int rate, int kbps,
                                          const Bytes& contents) {
  auto dir = root / "silence" / std::to_string(rate);
  std::filesystem::create_directories(dir);
  auto file = dir / ("sil" + std::to_string(kbps) + ".dat");
  writeFile(file, contents);
  return file;
}

// A damaged place that kept only its header: a sync word and code byte, then zeros.
inline Bytes syncThenZeros(std::size_t length) {
  Bytes b(length, 0x00);
  b[0] = 0x0B;
  b[1] = 0x77;
  b[4] = 0x1C;
  return b;
}

inline Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes repeat(const Bytes& frame, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// Frames first..last (inclusive) as Stream().frames() numbers and builds them.
inline Bytes framesOf(int length, std::uint32_t first, std::uint32_t last,
                      std::uint8_t codeByte = 0x1C) {
  Bytes out;
  for (std::uint32_t n = first; n <= last; ++n) {
    Bytes f = makeFrame(length, codeByte, n);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// The 1,536-byte frames most tests build and expect: frames first..last (inclusive) as
// Stream().frames() numbers them, and n copies of silenceFrame(1536).
inline Bytes sourceFrames(std::uint32_t first, std::uint32_t last) {
  return framesOf(1536, first, last);
}
inline Bytes silenceFrames(int n) { return repeat(silenceFrame(1536), n); }

// A frame table written in file order: the table a test expects the scan to hand on, or hands
// to a consumer of the scan's events as the scan would.
class Table {
 public:
  // count good frames of length bytes; length must be the run's frame length.
  Table& good(int count, int length = 1536) {
    for (int i = 0; i < count; ++i) put(Kind::Good, at, length);
    return *this;
  }
  // A bad stretch that counts towards the run's bad frames.
  Table& bad(std::int64_t length) { return put(Kind::Counted, at, length); }
  // The end's frame that keeps the file's last byte: listed as bad, not counted.
  Table& lastByte(std::int64_t length) { return put(Kind::Uncounted, at, length); }
  // A counted bad stretch anywhere, for offsets no generated file reaches.
  Table& badAt(std::int64_t offset, std::int64_t length) {
    return put(Kind::Counted, offset, length);
  }
  // Slots of fragments still pending when the scan ends: never written, so (0, 0).
  Table& pending(int count = 1) {
    for (int i = 0; i < count; ++i) {
      entries.push_back(FrameEntry{0, 0});
      kinds_.push_back(Kind::Pending);
    }
    return *this;
  }

  // The counted bad stretches: the badCount the scan would leave.
  std::int64_t badCount() const { return std::count(kinds_.begin(), kinds_.end(), Kind::Counted); }

  // Hands the entries on in index order as the scan does: a run of adjacent good frames as
  // one event, a run of pending slots as one.
  void feed(engine::ScanEvents& events) const {
    const auto n = static_cast<std::int64_t>(entries.size());
    for (std::int64_t i = 0; i < n;) {
      const Kind kind = kinds_[static_cast<std::size_t>(i)];
      const FrameEntry e = entries[static_cast<std::size_t>(i)];
      std::int64_t run = 1;
      while (i + run < n && kinds_[static_cast<std::size_t>(i + run)] == kind &&
             (kind == Kind::Pending ||
              (kind == Kind::Good &&
               entries[static_cast<std::size_t>(i + run)].offset == e.offset + run * e.length)))
        ++run;
      switch (kind) {
        case Kind::Good:
          events.goodFrames(i + 1, e.offset, run);
          break;
        case Kind::Pending:
          events.pendingSlots(i + 1, run);
          break;
        case Kind::Counted:
        case Kind::Uncounted:
          run = 1;
          events.badStretch(i + 1, e.offset, e.length, kind == Kind::Counted);
          break;
      }
      i += run;
    }
  }

  std::vector<FrameEntry> entries;  // entry 1 first
  std::int64_t at = 0;              // where the next entry begins

 private:
  enum class Kind { Good, Counted, Uncounted, Pending };
  Table& put(Kind kind, std::int64_t offset, std::int64_t length) {
    entries.push_back(FrameEntry{offset, length});
    kinds_.push_back(kind);
    at = offset + length;
    return *this;
  }
  std::vector<Kind> kinds_;
};

// The frame table as the scan hands it on, written out entry by entry (entry 1 first), for
// tests to compare with the table they expect.
struct TableCollector : engine::ScanEvents {
  void goodFrames(std::int64_t first, std::int64_t offset, std::int64_t count) override {
    expect(first);
    for (std::int64_t i = 0; i < count; ++i)
      entries.push_back({offset + i * frameLength, frameLength});
  }
  void badStretch(std::int64_t index, std::int64_t offset, std::int64_t length,
                  bool counted) override {
    expect(index);
    entries.push_back({offset, length});
    if (counted) ++countedStretches;
  }
  void pendingSlots(std::int64_t first, std::int64_t count) override {
    expect(first);
    entries.insert(entries.end(), static_cast<std::size_t>(count), FrameEntry{});
  }
  // Entries must come in index order, each once.
  void expect(std::int64_t index) {
    if (index != static_cast<std::int64_t>(entries.size()) + 1) inOrder = false;
  }
  std::int64_t frameLength = 0;
  std::vector<FrameEntry> entries;
  std::int64_t countedStretches = 0;  // bad stretches handed on as counted
  bool inOrder = true;
};

// One phase's world: the run state as the run leaves it before detection (cleared,
// tables filled), recording sinks, and a context over both.
struct PhaseHarness {
  PhaseHarness() {
    state.clear();
    state.fillTables();
    inputs.sourcePath = dir.file("source.ac3");
    inputs.targetPath = dir.file("target.ac3");
    inputs.logPath = dir.file("target.log");
    inputs.startDirectory = dir.path().string();
  }

  void writeSource(const Bytes& bytes) { writeFile(inputs.sourcePath, bytes); }

  // The scan alone over the source with state.frameLength, as the pass runs it; the table it
  // made is in table.entries.
  void scan() {
    table = TableCollector{};
    table.frameLength = state.frameLength;
    engine::ByteFile file = engine::ByteFile::openForReading(inputs.sourcePath);
    engine::SourceReader reader(file, file.size());
    engine::scanFrameMap(context, reader, table);
  }

  // Plants frame as the loaded silence frame of the run.
  void loadSilence(const Bytes& frame) {
    std::copy(frame.begin(), frame.end(), state.ReplacementFrameBuffer.begin());
    state.silenceLoaded = true;
  }

  // The scan, the report and the writer over the source with state.frameLength, as the run
  // does them after detection; then the target is put in place and "Finished." logged as the
  // run's end would.
  // The table the scan made is in table.entries.
  engine::PhaseResult runPass() {
    table = TableCollector{};
    table.frameLength = state.frameLength;
    const engine::PhaseResult result = engine::scanReportAndWrite(context, &table);
    closeFiles();
    if (result == engine::PhaseResult::Continue) context.log.append("Finished.");
    return result;
  }

  // Closes what the phases left open, as the run's epilogue would, so the target's
  // bytes can be read back.
  void closeFiles() {
    if (context.target) context.target->commit([] { return true; });
    context.target.reset();
    if (context.source && context.source->isOpen()) context.source->close();
    context.source.reset();
  }

  TempDir dir;
  RecordingSinks rec;
  engine::RunSinks sinks = rec.sinks();
  engine::RunState state;
  engine::RunInputs inputs;
  engine::RunContext context{inputs, state, sinks};
  TableCollector table;
};

}  // namespace tolvane::test
