/*
 * Runs the classic repair in one pass: runOnePass supplies the source reader, a BadFrameReport and
 * a RepairWriter, and the frame map scan sends each entry through a Fanout to the report, then the
 * writer, then the optional observer.
 */
#include "engine/classic/repair_pass.h"

#include <array>

#include "engine/classic/bad_frame_report.h"
#include "engine/classic/repair_writer.h"
#include "engine/io/source_reader.h"
#include "engine/run/one_pass.h"

namespace tolvane::engine {
namespace {

// Hands each entry to every consumer in turn.
struct Fanout : ScanEvents {
  // Three slots for report, writer and observer; a null slot, as when no observer is given, is
  // skipped in every call.
  explicit Fanout(std::array<ScanEvents*, 3> to) : to(to) {}
  void goodFrames(std::int64_t first, std::int64_t offset, std::int64_t count) override {
    for (ScanEvents* e : to)
      if (e != nullptr) e->goodFrames(first, offset, count);
  }
  void badStretch(std::int64_t index, std::int64_t offset, std::int64_t length,
                  bool counted) override {
    for (ScanEvents* e : to)
      if (e != nullptr) e->badStretch(index, offset, length, counted);
  }
  void pendingSlots(std::int64_t first, std::int64_t count) override {
    for (ScanEvents* e : to)
      if (e != nullptr) e->pendingSlots(first, count);
  }
  std::array<ScanEvents*, 3> to;
};

}  // namespace

PhaseResult scanReportAndWrite(RunContext& context, ScanEvents* observer) {
  return runOnePass<BadFrameReport, RepairWriter>(
      context, [&](SourceReader& reader, BadFrameReport& report, RepairWriter& writer) {
        Fanout all{{&report, &writer, observer}};
        scanFrameMap(context, reader, all);
        // The frames written beyond one per stretch go back to runOnePass for the closing lines.
        return writer.addedFrames();
      });
}

}  // namespace tolvane::engine
