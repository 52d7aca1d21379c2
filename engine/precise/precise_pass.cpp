#include "engine/precise/precise_pass.h"

#include <string>

#include "engine/io/source_reader.h"
#include "engine/precise/precise_count_rule.h"
#include "engine/precise/precise_replacement.h"
#include "engine/precise/precise_writer.h"
#include "engine/run/audio_time.h"
#include "engine/run/one_pass.h"

namespace tolvane::engine {
namespace {

// Collects the report's lines: one per stretch, saying where, how long, why, and what
// takes its place.
class PreciseReport : public PassReport {
 public:
  void goodFrame(std::int64_t index) {
    if (index == 1) firstEntryGood();
  }
  void stretch(const PreciseStretch& s, const FrameClock& clock) {
    lines_.append(preciseStretchLine(s, clock));
  }
  void note(std::string line) { lines_.append(std::move(line)); }
};

// Counts each stretch once, then hands frames and stretches to everyone in turn.
struct Pipeline : PreciseEvents {
  Pipeline(RunContext& context, PreciseCountRule& counter, PreciseReport& report,
           PreciseWriter& writer, PreciseEvents* observer)
      : context(context),
        counter(counter),
        report(report),
        writer(writer),
        observer(observer),
        clock(frameClockOf(context.state)) {}
  void goodFrame(std::int64_t index, std::int64_t offset, std::int64_t length) override {
    report.goodFrame(index);
    writer.goodFrame(index, offset, length);
    if (observer != nullptr) observer->goodFrame(index, offset, length);
  }
  void stretch(const PreciseStretch& s) override {
    PreciseStretch counted = s;
    // Every entry before it is one frame, each earlier stretch the frames put in its place.
    counted.position = s.index - 1 + counter.addedFrames();
    counter.count(counted);
    damagedFrames += counted.frames;
    context.tellStretch(stretchRecordOf(counted), context.inputs.damage != nullptr
                                                      ? preciseStretchLine(counted, clock)
                                                      : std::string());
    report.stretch(counted, clock);
    writer.stretch(counted);
    if (observer != nullptr) observer->stretch(counted);
  }
  void formatChange(std::int64_t index, const FrameFormat& format) override {
    counter.setFormat(format.stream(), frameBytesOf(format.sampleRate, format.bitrate));
    // Every entry before it is one frame, each stretch the frames put in its place.
    if (index > 0)
      report.note(formatChangeLine(index, clock.text(index - 1 + counter.addedFrames()), format));
    writer.formatChange(index, format);
    if (observer != nullptr) observer->formatChange(index, format);
  }
  RunContext& context;
  PreciseCountRule& counter;
  PreciseReport& report;
  PreciseWriter& writer;
  PreciseEvents* observer;
  const FrameClock clock;
  std::int64_t damagedFrames = 0;  // written in place of bad stretches
};

}  // namespace

PhaseResult preciseScanReportAndWrite(RunContext& context, PreciseEvents* observer) {
  std::int64_t damagedFrames = 0;
  std::int64_t addedFrames = 0;
  const PhaseResult result = runOnePass<PreciseReport, PreciseWriter>(
      context, [&](SourceReader& reader, PreciseReport& report, PreciseWriter& writer) {
        const RunState& state = context.state;
        PreciseCountRule counter({state.sampleRate, state.bitrate}, state.frameLength);
        Pipeline pipeline(context, counter, report, writer, observer);
        scanPrecise(context, reader, pipeline);
        damagedFrames = pipeline.damagedFrames;
        addedFrames = counter.addedFrames();
        return addedFrames;
      });
  if (result == PhaseResult::Continue) logDamagedTime(context, damagedFrames, addedFrames);
  return result;
}

}  // namespace tolvane::engine
