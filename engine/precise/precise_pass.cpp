#include "engine/precise/precise_pass.h"

#include <string>

#include "engine/io/source_reader.h"
#include "engine/precise/precise_replacement.h"
#include "engine/precise/precise_writer.h"
#include "engine/precise/unit_policy.h"
#include "engine/precise/unit_scan.h"
#include "engine/run/audio_time.h"
#include "engine/run/one_pass.h"

namespace tolvane::engine {
namespace {

// A raw stream's bytes for the scan: all of them are there from the start.
class SourceBytes {
 public:
  explicit SourceBytes(SourceReader& reader) : reader_(reader) {}
  std::int64_t end() const { return reader_.size(); }
  static bool whole() { return true; }
  const std::uint8_t* look(std::int64_t at, std::int64_t n, std::int64_t* available) {
    return reader_.look(at, n, available);
  }
  std::int64_t findSyncWord(std::int64_t from) { return reader_.findSyncWord(from); }

 private:
  SourceReader& reader_;
};

// A stretch's line: how it was counted is said only where it was by its bytes because unit
// sizes vary.
std::string stretchLine(const PreciseStretch& s, bool sizesVary, const FrameClock& clock) {
  return preciseStretchLine(s, clock, sizesVary ? "bytes, sizes vary" : "");
}

// Collects the report's lines: one per stretch, saying where, how long, why, and what
// takes its place.
class PreciseReport : public PassReport {
 public:
  void goodFrame(std::int64_t index) {
    if (index == 1) firstEntryGood();
  }
  void stretch(std::string line) { lines_.append(std::move(line)); }
  void note(std::string line) { lines_.append(std::move(line)); }
};

// Counts each stretch once, then hands units and stretches to everyone in turn.
template <typename Units>
class Pipeline {
 public:
  Pipeline(RunContext& context, PreciseReport& report, PreciseWriter<Units>& writer)
      : context_(context),
        report_(report),
        writer_(writer),
        units_(writer.units()),
        clock_(frameClockOf(context.state)) {}

  void goodUnit(std::int64_t index, std::int64_t offset, std::int64_t length) {
    units_.placed(length);
    report_.goodFrame(index);
    writer_.goodFrame(index, offset, length);
  }
  void stretchBegins(std::int64_t /*offset*/) {}
  void stretch(const PreciseStretch& s) {
    ++context_.state.badCount;
    PreciseStretch counted = s;
    // Every entry before it is one unit, each earlier stretch the units put in its place.
    counted.position = s.index - 1 + units_.addedFrames();
    const bool sizesVary = units_.count(counted);
    damagedFrames_ += counted.frames;
    std::string line = stretchLine(counted, sizesVary, clock_);
    context_.tellStretch(stretchRecordOf(counted),
                         context_.inputs.damage != nullptr ? line : std::string());
    report_.stretch(std::move(line));
    writer_.stretch(counted);
  }
  void sectionChange(std::int64_t index, const typename Units::Section& section) {
    units_.enter(section);
    // Every entry before it is one unit, each stretch the units put in its place.
    if (index > 0)
      report_.note(formatChangeLine(index, clock_.text(index - 1 + units_.addedFrames()),
                                    Units::formatOf(section)));
  }
  void stepped(std::int64_t index, std::int64_t position) {
    if ((index + 1) % kProgressEvery == 0) context_.progress.setPosition(position);
  }
  std::int64_t damagedFrames() const { return damagedFrames_; }

 private:
  RunContext& context_;
  PreciseReport& report_;
  PreciseWriter<Units>& writer_;
  Units& units_;
  const FrameClock clock_;
  std::int64_t damagedFrames_ = 0;  // units written in place of bad stretches
};

template <typename Units>
PhaseResult scanReportAndWrite(RunContext& context) {
  std::int64_t damagedFrames = 0;
  std::int64_t addedFrames = 0;
  const PhaseResult result = runOnePass<PreciseReport, PreciseWriter<Units>>(
      context, [&](SourceReader& reader, PreciseReport& report, PreciseWriter<Units>& writer) {
        context.progress.setMaximum(reader.size());
        context.state.badCount = 0;
        Pipeline<Units> pipeline(context, report, writer);
        UnitScan<Units, Pipeline<Units>> scan(pipeline, writer.units().detected());
        SourceBytes bytes(reader);
        scan.run(bytes);
        context.state.totalFrames = scan.entries();
        damagedFrames = pipeline.damagedFrames();
        addedFrames = writer.units().addedFrames();
        return addedFrames;
      });
  if (result == PhaseResult::Continue) logDamagedTime(context, damagedFrames, addedFrames);
  return result;
}

}  // namespace

PhaseResult preciseScanReportAndWrite(RunContext& context) {
  return context.state.eac3.active ? scanReportAndWrite<Eac3Units>(context)
                                   : scanReportAndWrite<Ac3Units>(context);
}

}  // namespace tolvane::engine
