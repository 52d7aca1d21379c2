#include "engine/precise/eac3_pass.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "engine/classic/replacement_count_rule.h"
#include "engine/format/eac3_frame.h"
#include "engine/io/source_reader.h"
#include "engine/precise/eac3_replacement.h"
#include "engine/precise/precise_replacement.h"
#include "engine/run/audio_time.h"
#include "engine/run/one_pass.h"
#include "engine/run/target_writer.h"

namespace tolvane::engine {
namespace {

using Section = Eac3Section;

// The reader's look holds the window that decides a section wherever the source does, so a raw
// stream and a container's track decide it alike.
static_assert(SourceReader::kMaxLook == static_cast<std::int64_t>(kEac3SectionWindow));

struct SlotEvents : PreciseEvents {
  // The good slot at entry index starts a section; index 0: the section the stream starts in,
  // where it is not the one detection reported.
  virtual void sectionChange(std::int64_t index, const Section& section) = 0;
};

// Steps from one good slot to the next, every frame of each checked whole. A good slot of
// another shape starts a section, whose typical size the slots from it on decide.
class SlotScan {
 public:
  SlotScan(RunContext& context, SourceReader& reader, SlotEvents& events)
      : context_(context),
        reader_(reader),
        events_(events),
        size_(reader.size()),
        section_{context.state.eac3.shape, context.state.eac3.typicalSlotBytes,
                 context.state.eac3.sizesVary} {}

  void run() {
    while (p_ < size_) {
      Section section = section_;
      const SlotCheck here = check(p_, &section);
      if (here.fault == Eac3Fault::None) {
        enter(section, n_);
        const auto length = static_cast<std::int64_t>(here.slotBytes);
        events_.goodFrame(n_, p_, length);
        p_ += length;
        step();
        continue;
      }
      const bool slotLike = looksLikeSlotStart(p_);
      const std::int64_t next = nextGoodSlot(p_ + 1);
      if (!seenGood_ && next < size_) {
        // A stretch before the first good slot takes that slot's section, as every later one
        // takes the section of the slot before it.
        check(next, &section);
        enter(section, n_);
      }
      PreciseStretch s;
      s.index = n_;
      s.offset = p_;
      s.length = next - p_;
      s.reason = frameFaultOf(here.fault);
      if (next < size_) {
        s.end = StretchEnd::BeforeGoodFrame;
      } else if (slotLike) {
        s.end = StretchEnd::PartialLastFrame;
      } else {
        s.end = StretchEnd::TrailingJunk;
      }
      ++context_.state.badCount;
      events_.stretch(s);
      p_ = next;
      step();
    }
    context_.state.totalFrames = n_ - 1;
  }

 private:
  SlotCheck check(std::int64_t at, Section* section) {
    std::int64_t available = 0;
    const std::uint8_t* bytes = reader_.look(at, SourceReader::kMaxLook, &available);
    const auto n = static_cast<std::size_t>(std::min(available, size_ - at));
    return checkEac3SlotInSection(bytes, n, section_, section);
  }

  // The section a good slot belongs to; the stream's first good slot only says which section
  // the stream starts in.
  void enter(const Section& section, std::int64_t index) {
    if (!(section.shape == section_.shape)) {
      section_ = section;
      events_.sectionChange(seenGood_ ? index : 0, section_);
    }
    seenGood_ = true;
  }

  bool looksLikeSlotStart(std::int64_t at) {
    std::int64_t available = 0;
    const std::uint8_t* bytes = reader_.look(at, SourceReader::kMaxLook, &available);
    return opensEac3Slot(bytes, static_cast<std::size_t>(std::min(available, size_ - at)),
                         section_.shape);
  }

  // The first good slot at or after from; size_ when there is none.
  std::int64_t nextGoodSlot(std::int64_t from) {
    Section section;
    for (std::int64_t j = reader_.findSyncWord(from); j < size_; j = reader_.findSyncWord(j + 1)) {
      if (check(j, &section).fault == Eac3Fault::None) return j;
    }
    return size_;
  }

  void step() {
    ++n_;
    if (n_ % kProgressEvery == 0) context_.progress.setPosition(p_);
  }

  RunContext& context_;
  SourceReader& reader_;
  SlotEvents& events_;
  const std::int64_t size_;
  Section section_;        // the current one
  bool seenGood_ = false;  // a good slot has been found, and with it the first section
  std::int64_t p_ = 0;     // where the slot being checked begins
  std::int64_t n_ = 1;     // its entry number
};

struct CountedStretch {
  PreciseStretch stretch;
  bool countedByBytes = false;
};

std::string stretchLine(const CountedStretch& c, const FrameClock& clock) {
  return preciseStretchLine(c.stretch, clock, c.countedByBytes ? "bytes, sizes vary" : "");
}

class Eac3Report : public PassReport {
 public:
  void goodFrame(std::int64_t index) {
    if (index == 1) firstEntryGood();
  }
  void stretch(const CountedStretch& c, const FrameClock& clock) {
    lines_.append(stretchLine(c, clock));
  }
  void note(std::string line) { lines_.append(std::move(line)); }
};

// Good slots from the scan's buffer; each stretch becomes its slots of padded silence of its
// section's shape or copies of the previous good slot.
class Eac3Writer : public TargetWriter {
 public:
  Eac3Writer(RunContext& context, SourceReader& reader)
      : TargetWriter(context, reader),
        section_{context.state.eac3.shape, context.state.eac3.typicalSlotBytes,
                 context.state.eac3.sizesVary},
        silences_(context.inputs.startDirectory,
                  [this](std::string line) { lines_.append(std::move(line)); }) {
    // The detected shape's silence was loaded, or its warning logged, before the scan.
    silences_.seed(section_.shape, context.state.eac3.silence);
  }

  void goodFrame(std::int64_t index, std::int64_t offset, std::int64_t length) {
    if (stopped()) return;
    previousOffset_ = offset;
    previousLength_ = length;
    previousKept_ = false;
    takeGood(offset, length, index);
  }

  // The scan's buffer is about to move on: the last good slot is kept before it goes.
  void beforeDrop() {
    if (previousLength_ > 0 && !previousKept_) {
      const std::uint8_t* slot = reader_.bytes(previousOffset_);
      previous_.assign(slot, slot + previousLength_);
      previousKept_ = true;
    }
    TargetWriter::beforeDrop();
  }

  void sectionChange(const Section& section) { section_ = section; }

  void stretch(const PreciseStretch& s) {
    if (badFirstEntryStops(s.index == 1, context_.state)) return;
    if (!isOpen()) open();
    if (stopped()) return;
    if (s.accidental) lines_.append(accidentalLine(s.length, s.offset));
    const std::vector<std::uint8_t>& own = silences_.of(section_.shape);
    // A stream that starts, damaged, in a shape the library has no silence for has no slot
    // before the stretch either: the detected shape's silence keeps its place in time.
    const std::vector<std::uint8_t>& silent =
        own.empty() && previousLength_ == 0 ? silences_.of(context_.state.eac3.shape) : own;
    const bool silence = !silent.empty() && (context_.inputs.usesSilence() || previousLength_ == 0);
    if (!silence) {
      const std::uint8_t* slot = previousKept_ ? previous_.data() : reader_.bytes(previousOffset_);
      takeReplaced(s.index, s.length, slot, previousLength_, s.frames);
      return;
    }
    // One replacing slot takes the place of exactly the bytes it replaces, when a frame can
    // be that size; otherwise every replacing slot has the typical size.
    const std::int64_t target =
        s.frames == 1 && fits(silent, s.length) ? s.length : section_.typicalSlotBytes;
    const std::vector<std::uint8_t>& padded = silences_.padded(silent, target);
    takeReplaced(s.index, s.length, padded.data(), static_cast<std::int64_t>(padded.size()),
                 s.frames);
  }

 private:
  static bool fits(const std::vector<std::uint8_t>& silent, std::int64_t bytes) {
    return bytes % 2 == 0 && bytes >= static_cast<std::int64_t>(silent.size()) &&
           bytes <= static_cast<std::int64_t>(kLargestEac3Frame);
  }

  Section section_;
  Eac3Silences silences_;
  // The last good slot, which a bad stretch after it may have to repeat: in the scan's buffer
  // until the buffer moves on, then in previous_ (a slot may be larger than the run state's
  // one-frame buffer). Copying every good slot as it passed moved each byte once more.
  std::int64_t previousOffset_ = 0;
  std::int64_t previousLength_ = 0;  // bytes; 0 before the first good slot
  bool previousKept_ = false;        // it is in previous_
  std::vector<std::uint8_t> previous_;
};

// Counts each stretch once, then hands slots and stretches to everyone in turn.
struct Pipeline : SlotEvents {
  Pipeline(RunContext& context, Eac3CountRule& counter, Eac3Report& report, Eac3Writer& writer,
           PreciseEvents* observer)
      : context(context),
        counter(counter),
        report(report),
        writer(writer),
        observer(observer),
        clock(frameClockOf(context.state)) {}
  void goodFrame(std::int64_t index, std::int64_t offset, std::int64_t length) override {
    counter.goodSlot(length);
    report.goodFrame(index);
    writer.goodFrame(index, offset, length);
    if (observer != nullptr) observer->goodFrame(index, offset, length);
  }
  void stretch(const PreciseStretch& s) override {
    CountedStretch counted{s, false};
    // Every slot before it is one slot, each earlier stretch the slots put in its place.
    counted.stretch.position = s.index - 1 + counter.addedFrames();
    counted.countedByBytes = counter.count(counted.stretch);
    damagedFrames += counted.stretch.frames;
    context.tellStretch(stretchRecordOf(counted.stretch), context.inputs.damage != nullptr
                                                              ? stretchLine(counted, clock)
                                                              : std::string());
    report.stretch(counted, clock);
    writer.stretch(counted.stretch);
    if (observer != nullptr) observer->stretch(counted.stretch);
  }
  void sectionChange(std::int64_t index, const Section& section) override {
    counter.setSection(section);
    const FrameFormat format = eac3SectionFormat(section);
    // Every slot before it is one slot, each stretch the slots put in its place.
    if (index > 0)
      report.note(formatChangeLine(index, clock.text(index - 1 + counter.addedFrames()), format));
    writer.sectionChange(section);
    if (observer != nullptr) observer->formatChange(index, format);
  }
  RunContext& context;
  Eac3CountRule& counter;
  Eac3Report& report;
  Eac3Writer& writer;
  PreciseEvents* observer;
  const FrameClock clock;
  std::int64_t damagedFrames = 0;  // slots written in place of bad stretches
};

}  // namespace

bool Eac3CountRule::count(PreciseStretch& s) {
  bool byBytes = false;
  switch (s.end) {
    case StretchEnd::TrailingJunk:
      s.frames = 0;
      break;
    case StretchEnd::PartialLastFrame:
      s.frames = std::max<std::int64_t>(1, s.length / typical_);
      break;
    case StretchEnd::BeforeGoodFrame: {
      if (sizesVary_) {
        s.frames = std::max<std::int64_t>(1, (s.length + typical_ / 2) / typical_);
        byBytes = true;
        break;
      }
      // A minute of slots, in sectors; past it a loss is not a few lost sectors.
      const std::int64_t minuteSectors = typical_ * sampleRate_ * 60 / samples_ / kCountRuleStep;
      // From the period on, the sector counts repeat whole slots and add nothing new.
      const std::int64_t period = typical_ / std::gcd(typical_, kCountRuleStep);
      bool fitting = false;
      for (std::int64_t sectors = 0; sectors < period && sectors <= minuteSectors; ++sectors) {
        const std::int64_t total = s.length + kCountRuleStep * sectors;
        if (total % typical_ == 0) {
          s.frames = total / typical_;
          fitting = true;
          break;
        }
      }
      if (!fitting) {
        s.accidental = true;
        s.frames = accidentalFrames(s.length, typical_, carry_);
      }
      break;
    }
  }
  addedFrames_ += s.frames - 1;
  return byBytes;
}

PhaseResult eac3ScanReportAndWrite(RunContext& context, PreciseEvents* observer) {
  std::int64_t damagedFrames = 0;
  std::int64_t addedFrames = 0;
  const PhaseResult result = runOnePass<Eac3Report, Eac3Writer>(
      context, [&](SourceReader& reader, Eac3Report& report, Eac3Writer& writer) {
        const Eac3Stream& stream = context.state.eac3;
        Eac3CountRule counter(Section{stream.shape, stream.typicalSlotBytes, stream.sizesVary});
        Pipeline pipeline(context, counter, report, writer, observer);
        context.progress.setMaximum(reader.size());
        context.state.badCount = 0;
        SlotScan(context, reader, pipeline).run();
        damagedFrames = pipeline.damagedFrames;
        addedFrames = counter.addedFrames();
        return addedFrames;
      });
  if (result == PhaseResult::Continue) logDamagedTime(context, damagedFrames, addedFrames);
  return result;
}

FrameFormat eac3SectionFormat(const Eac3Section& section) {
  const SlotShape& shape = section.shape;
  const std::uint32_t samples = shape.blocks * static_cast<std::uint32_t>(kSamplesPerBlock);
  return {
      shape.sampleRate,
      static_cast<std::uint16_t>(eac3Bitrate(section.typicalSlotBytes, shape.sampleRate, samples)),
      shape.frame[0].acmod, shape.frame[0].lfeon};
}

FrameFault frameFaultOf(Eac3Fault fault) {
  switch (fault) {
    case Eac3Fault::None:
      return FrameFault::None;
    case Eac3Fault::Sync:
      return FrameFault::Sync;
    case Eac3Fault::Header:
      return FrameFault::Header;
    case Eac3Fault::Truncated:
      return FrameFault::Truncated;
    case Eac3Fault::Crc:
      break;
  }
  return FrameFault::Crc;
}

}  // namespace tolvane::engine
