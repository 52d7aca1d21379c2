#include "engine/precise/precise_pass.h"

#include <algorithm>
#include <string>

#include "engine/classic/replacement_count_rule.h"
#include "engine/format/ac3_frame.h"
#include "engine/io/source_reader.h"
#include "engine/precise/precise_writer.h"
#include "engine/run/held_lines.h"

namespace tolvane::engine {
namespace {

const char* reasonText(FrameFault fault) {
  switch (fault) {
    case FrameFault::Sync:
      return "no sync word";
    case FrameFault::Header:
      return "wrong header";
    case FrameFault::Truncated:
      return "cut short";
    case FrameFault::Crc:
      return "CRC error";
    case FrameFault::None:
      break;
  }
  return "";
}

// Gives each stretch its frames: whole frames for the stretch plus the fewest lost sectors
// that make whole frames; the default rules' carry for a stretch that no sector count
// explains; at the end, the whole frames of a damaged last stretch (at least one, for a frame
// cut short) and none for junk after the last frame.
class Counter {
 public:
  explicit Counter(const RunState& state)
      : format_{state.sampleRate, state.bitrate}, L_(state.frameLength) {}

  void count(PreciseStretch& s) {
    switch (s.end) {
      case StretchEnd::TrailingJunk:
        s.frames = 0;
        break;
      case StretchEnd::PartialLastFrame:
        // Whole frames by the unpadded size, at least one: a frame cut short is one frame, a
        // padded one at 44.1 kHz is not one and a bit, and junk after a damaged last frame
        // adds nothing.
        s.frames = std::max<std::int64_t>(1, s.length / L_);
        break;
      case StretchEnd::BeforeGoodFrame: {
        const PreciseCount c = countPreciseReplacement(s.length, format_);
        if (c.fitting) {
          s.frames = c.count;
          break;
        }
        s.accidental = true;
        s.frames = s.length / L_;
        carry_ += s.length - s.frames * L_;
        if (carry_ >= L_) {
          ++s.frames;
          carry_ -= L_;
        }
        break;
      }
    }
    addedFrames += s.frames - 1;
  }

  std::int64_t addedFrames = 0;

 private:
  StreamFormat format_;
  std::int64_t L_;
  std::int64_t carry_ = 0;
};

// Collects the report's lines: one per stretch, saying where, how long, why, and what
// takes its place.
class Report : public PreciseEvents {
 public:
  void goodFrame(std::int64_t index, std::int64_t, std::int64_t) override {
    if (index == 1) firstBad_ = false;
  }
  void stretch(const PreciseStretch& s) override {
    std::string line = "Bad frame #" + std::to_string(s.index) + " at address " +
                       std::to_string(s.offset) + ", " + std::to_string(s.length) + " bytes, " +
                       reasonText(s.reason);
    if (s.end == StretchEnd::TrailingJunk) {
      line += ", after the last frame: dropped";
    } else {
      line += ": replaced by " + std::to_string(s.frames) + " frames";
    }
    lines_.append(line);
  }

  PhaseResult finish(RunContext& context) {
    lines_.replayTo(context.log);
    context.log.append("Sum of the bad frames:" + std::to_string(context.state.badCount));
    if (context.state.badCount == 0) {
      context.log.append("There is no bad frames to fix.");
      context.log.append("Finished.");
      return PhaseResult::NothingToRepair;
    }
    if (firstBad_ && !context.state.silenceLoaded) {
      context.notices.showError(
          "First frame has bad length. The program can not fix it without loading silence file");
      context.log.append("Failed.");
      return PhaseResult::StoppedByCheck;
    }
    return PhaseResult::Continue;
  }

 private:
  HeldLines lines_;
  bool firstBad_ = true;
};

// Counts each stretch once, then hands frames and stretches to everyone in turn.
struct Pipeline : PreciseEvents {
  Pipeline(Counter& counter, Report& report, PreciseWriter& writer, PreciseEvents* observer)
      : counter(counter), report(report), writer(writer), observer(observer) {}
  void goodFrame(std::int64_t index, std::int64_t offset, std::int64_t length) override {
    report.goodFrame(index, offset, length);
    writer.goodFrame(index, offset, length);
    if (observer != nullptr) observer->goodFrame(index, offset, length);
  }
  void stretch(const PreciseStretch& s) override {
    PreciseStretch counted = s;
    counter.count(counted);
    report.stretch(counted);
    writer.stretch(counted);
    if (observer != nullptr) observer->stretch(counted);
  }
  Counter& counter;
  Report& report;
  PreciseWriter& writer;
  PreciseEvents* observer;
};

}  // namespace

PhaseResult preciseScanReportAndWrite(RunContext& context, PreciseEvents* observer) {
  context.log.append("Scanning...");
  context.source.emplace(ByteFile::openForReading(context.inputs.sourcePath));
  SourceReader reader(*context.source, context.source->size());
  Counter counter(context.state);
  Report report;
  PreciseWriter writer(context, reader);
  reader.onDrop([&writer] { writer.beforeDrop(); });
  Pipeline pipeline(counter, report, writer, observer);

  scanPrecise(context, reader, pipeline);
  const PhaseResult result = report.finish(context);
  if (result != PhaseResult::Continue) return result;
  writer.finish(counter.addedFrames);
  return PhaseResult::Continue;
}

}  // namespace tolvane::engine
