// The one pass over the source, whatever the rules: "Scanning...", the source opened again
// and read once through a SourceReader, a scan that hands every frame and stretch to a report
// and a writer as it decides them, the report's verdict, then the writer's closing lines. The
// default and the precise rules each bring their own scan, report lines, count rule and
// writer; the skeleton, the summary and the stop decision are the same and live here.
#pragma once

#include <cstdint>

#include "engine/io/source_reader.h"
#include "engine/run/audio_time.h"
#include "engine/run/held_lines.h"
#include "engine/run/run_context.h"

namespace tolvane::engine {

// A bad first entry has no good frame before it to repeat: without a silence frame the report
// stops the run there, so neither writer creates the target for it.
inline bool badFirstEntryStops(bool firstEntryBad, const RunState& state) {
  return firstEntryBad && !state.silenceLoaded;
}

// What both reports share: their lines held until the scan has ended, whether entry 1 is bad,
// and the verdict.
class PassReport {
 public:
  // After the scan: the held lines, the sum of the bad frames and whether a repair follows.
  PhaseResult finish(RunContext& context);
  // Where the held lines go beyond memory.
  void spillInto(std::string folder) { lines_.spillInto(std::move(folder)); }

 protected:
  // Entry 1 is a good frame.
  void firstEntryGood() { firstEntryBad_ = false; }

  HeldLines lines_;

 private:
  bool firstEntryBad_ = true;  // until the scan says otherwise
};

// The verdict after a scan, whichever pass ran it: "Sum of the bad frames:", then the end of
// the run where there is nothing to repair, or where the first entry is bad and nothing can
// stand in for it.
PhaseResult passVerdict(RunContext& context, bool firstEntryUnreplaceable);

// The writer's closing lines after "Fixing..." and its held lines.
void logPassTotals(RunLog& log, std::int64_t sourceBytes, std::int64_t addedFrames);

// The precise rules' closing line after "Added frames: ": how much of the repaired stream's
// playing time the frames written in place of bad stretches take.
void logDamagedTime(RunContext& context, std::int64_t damagedFrames, std::int64_t addedFrames);

// scan(reader, report, writer) runs the rules' scan, hands every event to report and writer,
// and returns the frames the count rule added.
template <typename Report, typename Writer, typename Scan>
PhaseResult runOnePass(RunContext& context, Scan&& scan) {
  context.log.append("Scanning...");
  ByteFile& source = context.sourceFile();
  SourceReader reader(source, source.size());
  Report report;
  report.spillInto(context.spillFolder());
  Writer writer(context, reader);
  reader.onDrop([&writer] { writer.beforeDrop(); });
  const std::int64_t addedFrames = scan(reader, report, writer);
  if (DamageObserver* damage = context.inputs.damage) {
    const RunState& state = context.state;
    const FrameClock clock = frameClockOf(state);
    damage->streamScanned({state.totalFrames, addedFrames,
                           static_cast<std::int32_t>(clock.sampleRate),
                           static_cast<std::int32_t>(clock.samplesPerFrame)});
  }
  const PhaseResult result = report.finish(context);
  if (result != PhaseResult::Continue) return result;
  writer.finish(addedFrames);
  return PhaseResult::Continue;
}

}  // namespace tolvane::engine
