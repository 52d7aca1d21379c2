#include "engine/container/container_repair.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <tuple>

#include "engine/classic/replacement_count_rule.h"
#include "engine/container/container_reader.h"
#include "engine/container/demux.h"
#include "engine/container/track_timeline.h"
#include "engine/container/ts_output.h"
#include "engine/format/ac3_frame.h"
#include "engine/format/eac3_frame.h"
#include "engine/io/byte_file.h"
#include "engine/io/io_error.h"
#include "engine/io/source_reader.h"
#include "engine/precise/eac3_pass.h"
#include "engine/precise/eac3_replacement.h"
#include "engine/precise/precise_count_rule.h"
#include "engine/precise/precise_detection.h"
#include "engine/precise/precise_replacement.h"
#include "engine/precise/precise_scan.h"
#include "engine/run/audio_time.h"
#include "engine/run/held_lines.h"
#include "engine/run/one_pass.h"
#include "engine/run/track_output.h"

namespace tolvane::engine {
namespace {

// A track's first bytes the survey looks through for its first good frame.
constexpr std::size_t kSurveyTrackBytes = 256 << 10;
// The survey reads at least this much before it trusts that it has seen every track.
constexpr std::int64_t kSurveyMinimum = 4 << 20;
constexpr std::int64_t kProgressStep = 4 << 20;

// ---------------------------------------------------------------------------------------
// The survey: each track's first frame that passes every check.

class SurveySink : public TrackSink {
 public:
  SurveySink(std::vector<TrackInfo>& tracks, std::size_t index) : tracks_(tracks), index_(index) {}

  void pesStart(std::optional<std::int64_t>, std::int64_t, bool, std::int64_t) override {
    started_ = true;
  }
  void payload(const std::uint8_t* bytes, std::size_t n, std::int64_t) override {
    if (!started_ || done()) return;
    const std::size_t take = std::min(n, kSurveyTrackBytes - bytes_.size());
    bytes_.insert(bytes_.end(), bytes, bytes + take);
    // E-AC-3 slots are told by how they follow each other, so they are looked for once, in
    // all the bytes the survey takes.
    if (tracks_[index_].codec != AudioCodec::EAc3) findAc3Frame();
    if (bytes_.size() >= kSurveyTrackBytes) findEac3Slots();
  }
  void lost(std::int64_t) override {}

  // The walk has ended: a track with fewer bytes than the survey takes is looked at as it is.
  void finish() { findEac3Slots(); }

  bool done() const {
    const TrackInfo& track = tracks_[index_];
    if (track.formatKnown || track.scrambled || eac3Tried_) return true;
    if (track.codec != AudioCodec::Ac3 && track.codec != AudioCodec::EAc3 &&
        track.codec != AudioCodec::Unknown)
      return true;
    return bytes_.size() >= kSurveyTrackBytes;
  }

 private:
  void findAc3Frame() {
    for (; from_ + 1 < bytes_.size(); ++from_) {
      const std::size_t available = bytes_.size() - from_;
      Ac3Header h;
      const FrameCheck c = checkAnyFrame(bytes_.data() + from_, available, &h);
      if (c.fault == FrameFault::Truncated && bytes_.size() < kSurveyTrackBytes) break;
      if (c.fault != FrameFault::None) continue;
      TrackInfo& track = tracks_[index_];
      track.formatKnown = true;
      track.sampleRate = h.sampleRate;
      track.bitrate = h.bitrate;
      track.acmod = h.acmod;
      track.lfeon = h.lfeon;
      // Without a table, the frames say what the track is.
      if (track.codec == AudioCodec::Unknown) track.codec = AudioCodec::Ac3;
      bytes_.clear();
      bytes_.shrink_to_fit();
      return;
    }
  }

  void findEac3Slots() {
    TrackInfo& track = tracks_[index_];
    if (eac3Tried_ || track.formatKnown || track.scrambled) return;
    if (track.codec != AudioCodec::EAc3 && track.codec != AudioCodec::Unknown) return;
    eac3Tried_ = true;
    const Eac3Detection found = detectEac3Format(bytes_.data(), bytes_.size(), false);
    bytes_.clear();
    bytes_.shrink_to_fit();
    if (found.shapeSlots == 0) return;
    track.formatKnown = true;
    track.codec = AudioCodec::EAc3;
    track.sampleRate = found.shape.sampleRate;
    track.bitrate = static_cast<std::uint16_t>(eac3Bitrate(
        found.typicalSlotBytes, found.shape.sampleRate, found.shape.blocks * kSamplesPerBlock));
    track.acmod = found.shape.frame[0].acmod;
    track.lfeon = found.shape.frame[0].lfeon;
    track.eac3Shape = found.shape;
    track.eac3SlotBytes = found.typicalSlotBytes;
    track.eac3SizesVary = found.sizesVary;
  }

  std::vector<TrackInfo>& tracks_;
  std::size_t index_;
  bool started_ = false;
  std::vector<std::uint8_t> bytes_;
  std::size_t from_ = 0;
  bool eac3Tried_ = false;
};

class Survey : public DemuxObserver {
 public:
  Survey(std::int64_t size, const std::atomic<bool>* stop) : size_(size), stop_(stop) {}
  TrackSink* trackFound(const std::vector<TrackInfo>& tracks, std::size_t index) override {
    sinks_.emplace_back(const_cast<std::vector<TrackInfo>&>(tracks), index);
    return &sinks_.back();
  }
  bool enough(std::int64_t position) override {
    // Asked at every step of the walk: a survey reads up to 64 MiB, which an optical drive
    // takes seconds over, and nobody waits for tracks of a file they have left.
    stopIfAsked(stop_);
    if (position >= kSurveyLimit) return true;
    if (position < std::min(size_, kSurveyMinimum) || sinks_.empty()) return false;
    return std::all_of(sinks_.begin(), sinks_.end(), [](const SurveySink& s) { return s.done(); });
  }
  void videoFound(std::int64_t pts) override { firstVideoPts = pts; }
  void finish() {
    for (SurveySink& s : sinks_) s.finish();
  }

  std::optional<std::int64_t> firstVideoPts;

 private:
  std::int64_t size_;
  const std::atomic<bool>* stop_;
  std::deque<SurveySink> sinks_;
};

void demux(SourceReader& reader, const SourceProbe& probe, std::vector<TrackInfo>& tracks,
           DemuxObserver& observer) {
  tracks.clear();
  if (const ContainerReader* container = containerReader(probe.kind))
    container->walk(reader, probe, tracks, observer);
}

// ---------------------------------------------------------------------------------------
// The pass.

using Format = FrameFormat;

using Item = TrackPiece;
using Count = StretchCount;

// The sections the scan has entered and the timeline has not yet left, numbered from 0 in the
// order the scan met them: the scan runs ahead of the timeline by the frames that wait for a
// timestamp, and each side checks, counts and silences in its own.
template <typename Section>
class Sections {
 public:
  explicit Sections(Section first) : queue_{std::move(first)} {}
  const Section& scanned() const { return queue_.back(); }
  std::size_t scannedNumber() const { return base_ + queue_.size() - 1; }
  void open(Section section) { queue_.push_back(std::move(section)); }
  // The timeline has reached section number: those before it are done with.
  const Section& enter(std::size_t number) {
    while (base_ < number && queue_.size() > 1) {
      queue_.pop_front();
      ++base_;
    }
    return queue_.front();
  }
  const Section& placed() const { return queue_.front(); }

 private:
  std::deque<Section> queue_;
  std::size_t base_ = 0;
};

// What the pass needs of the track's codec: the unit it keeps or replaces whole (an AC-3
// frame, an E-AC-3 time slot), how long one lasts, what makes a section (a rate, bitrate or
// layout; a slot shape), how many units a stretch stands for when only its bytes can say, and
// the silence that stands in for one. Each asks the raw stream's precise pass for the answer,
// so that the same damage gets the same count, section and silence in either. The timeline,
// the log and the target are the same for both.
class TrackUnits {
 public:
  virtual ~TrackUnits() = default;
  // The most bytes the scan waits for before it checks a unit.
  virtual std::int64_t largest() const = 0;
  virtual std::int64_t samples() const = 0;
  // A unit that passes every check begins at at, of the scan's section or of one it opens
  // there: its size, and its format in *format.
  virtual FrameCheck check(const std::uint8_t* at, std::size_t available, Format* format) = 0;
  // The unit check() last passed is the scan's next: the number of its section.
  virtual std::size_t accept() = 0;
  // Whether a damaged unit of the scan's section began at at (fault is what check found
  // there), so that a stretch at the track's end is a unit cut short rather than junk.
  virtual bool began(const std::uint8_t* at, std::size_t available, FrameFault fault) const = 0;
  // The timeline has reached section number: stretches from here on are counted and silenced
  // in it.
  virtual void enter(std::size_t section) = 0;
  // A good unit of length bytes was placed.
  virtual void placed(std::int64_t /*length*/) {}
  // The units a stretch of length bytes stands for, counted by its bytes alone.
  virtual Count countByBytes(std::int64_t length, StretchEnd end) = 0;
  // The silence for a unit of the timeline's section; empty when there is none. nothingBefore:
  // no unit was placed before it, so the detected format's silence keeps its place in time
  // where the section's own is missing.
  virtual const std::vector<std::uint8_t>& silence(bool nothingBefore) = 0;
};

class Ac3Units : public TrackUnits {
 public:
  Ac3Units(const RunState& state, const std::string& startDirectory,
           std::function<void(std::string)> warn)
      : detected_{state.sampleRate, state.bitrate, state.channelMode, state.lfeOn},
        sections_(detected_),
        counter_(detected_.stream(), frameBytesOf(state.sampleRate, state.bitrate)),
        silence_(startDirectory, std::move(warn)) {
    // Without silence its warning has been logged; the entry stays empty.
    std::vector<std::uint8_t> frame;
    if (state.silenceLoaded)
      frame.assign(
          state.ReplacementFrameBuffer.begin(),
          state.ReplacementFrameBuffer.begin() + frameBytesOf(state.sampleRate, state.bitrate));
    silence_.seed(detected_, std::move(frame));
  }

  std::int64_t largest() const override { return 3840; }  // 640 kbit/s at 32 kHz
  std::int64_t samples() const override { return kSamplesPerFrame; }
  FrameCheck check(const std::uint8_t* at, std::size_t available, Format* format) override {
    Ac3Header h;
    const FrameCheck c = checkAnyFrame(at, available, &h);
    *format = frameFormatOf(h);
    checked_ = *format;
    return c;
  }
  std::size_t accept() override {
    if (!(checked_ == sections_.scanned())) sections_.open(checked_);
    return sections_.scannedNumber();
  }
  // Its header was good, or only its sync word is gone and its code byte is the current
  // format's.
  bool began(const std::uint8_t* at, std::size_t available, FrameFault fault) const override {
    if (fault == FrameFault::Crc || fault == FrameFault::Truncated) return true;
    if (fault != FrameFault::Sync || available <= kCodeByteOffset) return false;
    const Format& current = sections_.scanned();
    const std::uint8_t code = at[kCodeByteOffset];
    const std::size_t fscod = code >> 6;
    const std::size_t pair = (code & 0x3F) / 2;
    return fscod < kSampleRateByFscod.size() && pair < kBitrateByCodePair.size() &&
           kSampleRateByFscod[fscod] == current.sampleRate &&
           kBitrateByCodePair[pair] == current.bitrate;
  }
  void enter(std::size_t section) override {
    if (section == entered_) return;
    entered_ = section;
    const Format& format = sections_.enter(section);
    counter_.setFormat(format.stream(), frameBytesOf(format.sampleRate, format.bitrate));
  }
  // The raw stream's precise count: the fewest lost sectors that make whole frames, else the
  // carry of the remainder; a frame cut short at the end is one frame (more when more of it is
  // there), junk none.
  Count countByBytes(std::int64_t length, StretchEnd end) override {
    PreciseStretch s;
    s.length = length;
    s.end = end;
    counter_.count(s);
    Count c(s.frames);
    c.accidental = s.accidental;
    return c;
  }
  const std::vector<std::uint8_t>& silence(bool nothingBefore) override {
    const std::vector<std::uint8_t>& own = silence_.of(sections_.placed());
    return own.empty() && nothingBefore ? silence_.of(detected_) : own;
  }

 private:
  const Format detected_;
  Sections<Format> sections_;
  Format checked_;
  std::size_t entered_ = 0;
  PreciseCountRule counter_;
  SilenceFrames silence_;
};

// The raw E-AC-3 pass's slot check, sections and count rule: a run of whole good slots of
// another shape starts a section with its own typical size and silence.
class Eac3Units : public TrackUnits {
 public:
  Eac3Units(const RunState& state, const std::string& startDirectory,
            std::function<void(std::string)> warn)
      : detected_{state.eac3.shape, state.eac3.typicalSlotBytes, state.eac3.sizesVary},
        sections_(detected_),
        counter_(detected_),
        silences_(startDirectory, std::move(warn)) {
    // Without silence its warning has been logged; the entry stays empty.
    silences_.seed(detected_.shape, state.eac3.silence);
  }

  // A slot's frames, and the window in which a section of another shape shows.
  std::int64_t largest() const override {
    return static_cast<std::int64_t>(
        std::max(kMaxSlotFrames * kLargestEac3Frame, kEac3SectionWindow));
  }
  // One clock for the whole track, as the raw stream's pass keeps.
  std::int64_t samples() const override {
    return std::int64_t{detected_.shape.blocks} * kSamplesPerBlock;
  }
  FrameCheck check(const std::uint8_t* at, std::size_t available, Format* format) override {
    const SlotCheck c = checkEac3SlotInSection(at, available, sections_.scanned(), &checked_);
    *format = eac3SectionFormat(checked_);
    return {c.slotBytes, frameFaultOf(c.fault)};
  }
  std::size_t accept() override {
    if (!(checked_.shape == sections_.scanned().shape)) sections_.open(checked_);
    return sections_.scannedNumber();
  }
  bool began(const std::uint8_t* at, std::size_t available, FrameFault) const override {
    return opensEac3Slot(at, available, sections_.scanned().shape);
  }
  void enter(std::size_t section) override {
    if (section == entered_) return;
    entered_ = section;
    counter_.setSection(sections_.enter(section));
  }
  void placed(std::int64_t length) override { counter_.goodSlot(length); }
  Count countByBytes(std::int64_t length, StretchEnd end) override {
    PreciseStretch s;
    s.length = length;
    s.end = end;
    const bool sizesVary = counter_.count(s);
    Count c(s.frames);
    c.accidental = s.accidental;
    c.sizesVary = sizesVary;
    return c;
  }
  // The time a slot stands for is known but not the bytes that went with it: each silent
  // slot gets its section's typical size, so the target's bitrate does not jump.
  const std::vector<std::uint8_t>& silence(bool nothingBefore) override {
    const Eac3Section& section = sections_.placed();
    const std::vector<std::uint8_t>& own = silences_.of(section.shape);
    const std::vector<std::uint8_t>& silent =
        own.empty() && nothingBefore ? silences_.of(detected_.shape) : own;
    if (silent.empty()) return silent;
    return silences_.padded(silent, section.typicalSlotBytes);
  }

 private:
  const Eac3Section detected_;
  Sections<Eac3Section> sections_;
  Eac3Section checked_;
  std::size_t entered_ = 0;
  Eac3CountRule counter_;
  Eac3Silences silences_;
};

// The default output: the track's elementary stream, its units back to back, the target
// created at the first of them.
class ElementaryStreamOutput : public TrackOutput {
 public:
  explicit ElementaryStreamOutput(RunContext& context) : context_(context) {}
  void units(int, const TrackUnit&, const std::uint8_t* bytes, std::int64_t n,
             std::int64_t times) override {
    if (!context_.target)
      context_.target.emplace(
          TargetFile::create(context_.inputs.targetPath, context_.replaceAllowed));
    for (std::int64_t i = 0; i < times; ++i) context_.target->file().writeBlock(bytes, n);
  }

 private:
  RunContext& context_;
};

class ContainerPass : public TrackSink, public DemuxObserver, private TimelineEvents {
 public:
  // writerLines: the lines the raw stream's writer logs after "Fixing..." (the warnings of
  // sections without silence, which the units give there too, and accidental stretches).
  // ownOutput: the output is this pass's alone, and finished with it; else it takes other
  // tracks too, and whoever holds it finishes it once every pass has ended.
  ContainerPass(RunContext& context, const TrackInfo& track, TrackUnits& units, TrackOutput& output,
                bool ownOutput, HeldLines& writerLines, std::int64_t sourceSize)
      : context_(context),
        track_(track),
        units_(units),
        output_(output),
        ownOutput_(ownOutput),
        writerLines_(writerLines),
        sourceSize_(sourceSize),
        timeline_(*this, units.samples(), containerReader(track.container)->lossesShow) {
    const RunState& state = context.state;
    first_ = {state.sampleRate, state.bitrate, state.channelMode, state.lfeOn};
    rate_ = first_.sampleRate;
  }

  // DemuxObserver
  TrackSink* trackFound(const std::vector<TrackInfo>& tracks, std::size_t index) override {
    const TrackInfo& t = tracks[index];
    // A track is the same where its container names it the same.
    return trackPlace(t) == trackPlace(track_) ? this : nullptr;
  }
  bool enough(std::int64_t position) override {
    if (position >= nextProgress_) {
      context_.progress.setPosition(position);
      nextProgress_ = position + kProgressStep;
    }
    return false;
  }
  bool wantsSourceBytes() const override { return output_.wantsSourceBytes(); }
  void sourceBytes(const std::uint8_t* bytes, std::size_t n, std::int64_t offset, int prefix,
                   int packetSize, const TrackSink* sink) override {
    SourcePacket packet{bytes,  n,          offset,
                        prefix, packetSize, prefix >= 0 && sink == this ? track_.number : 0};
    if (packet.ofTrack()) {
      packet.esBegin = packetEs_;
      packet.esEnd = esEnd();
      packet.pesStart = pesSincePacket_;
      packet.lossBefore = lostSincePacket_;
      packetEs_ = esEnd();
      pesSincePacket_ = false;
      lostSincePacket_ = false;
    }
    output_.sourceBytes(packet);
  }

  // TrackSink
  void pesStart(std::optional<std::int64_t> pts, std::int64_t firstUnit, bool discontinuity,
                std::int64_t) override {
    pesSincePacket_ = true;
    if (pts) timeline_.timestamp(*pts);
    marks_.push_back({esEnd(), pts, firstUnit >= 0 ? esEnd() + firstUnit : -1, discontinuity});
  }
  void payload(const std::uint8_t* bytes, std::size_t n, std::int64_t fileOffset) override {
    if (chunks_.empty() || chunks_.back().file + (esEnd() - chunks_.back().es) != fileOffset)
      chunks_.push_back({esEnd(), fileOffset});
    es_.insert(es_.end(), bytes, bytes + n);
    scan(false);
  }
  void lost(std::int64_t) override {
    lostSincePacket_ = true;
    if (losses_.empty() || losses_.back() != esEnd()) losses_.push_back(esEnd());
  }
  void scrambled(std::int64_t fileOffset) override {
    lost(fileOffset);
    if (scrambledAt_.empty() || scrambledAt_.back() != esEnd()) scrambledAt_.push_back(esEnd());
  }
  void counterRepeated(std::int64_t fileOffset) override {
    if (counterRepeated_) return;
    counterRepeated_ = true;
    context_.log.append("Packet counter repeated with new data at address " +
                        std::to_string(fileOffset) +
                        ": read as a new packet (further repeats are not logged)");
  }

  // After the demultiplexer: the rest of the track, then the report's closing lines.
  PhaseResult finish() {
    scan(true);
    timeline_.finish();
    // The first unit's timestamp dates the whole track for a recording writer.
    context_.state.writtenStartPts = timeline_.startPts();
    RunLog& log = context_.log;
    context_.state.totalFrames = written_;
    // The map's line is the repaired stream: every frame written, less those added.
    if (DamageObserver* damage = context_.inputs.damage)
      damage->streamScanned({written_ - addedFrames_, addedFrames_,
                             static_cast<std::int32_t>(first_.sampleRate),
                             static_cast<std::int32_t>(units_.samples())});
    const PhaseResult verdict = passVerdict(context_, cannotReplaceFirst_);
    if (verdict != PhaseResult::Continue) return verdict;
    if (ownOutput_) {
      output_.finish();
      if (context_.target) context_.target->file().flush();
    }
    log.append("Fixing...");
    writerLines_.replayTo(log);
    logPassTotals(log, sourceSize_, addedFrames_);
    log.append(damagedTimeLine(clock(), damagedFrames_, written_));
    if (scrambledFrames_ > 0)
      log.append("Scrambled: " + clock().text(scrambledFrames_) +
                 " of the track could not be read and is replaced");
    return PhaseResult::Continue;
  }

 private:
  struct Mark {
    std::int64_t es;
    std::optional<std::int64_t> pts;
    std::int64_t firstUnit;  // track byte where its dated frame begins; -1: the first to begin
    bool discontinuity;
    bool used = false;
  };
  struct Chunk {
    std::int64_t es;
    std::int64_t file;
  };

  std::int64_t esEnd() const { return esBase_ + static_cast<std::int64_t>(es_.size()); }
  const std::uint8_t* at(std::int64_t es) const {
    return es_.data() + static_cast<std::size_t>(es - esBase_);
  }
  std::int64_t fileOf(std::int64_t es) const {
    auto it = std::upper_bound(chunks_.begin(), chunks_.end(), es,
                               [](std::int64_t v, const Chunk& c) { return v < c.es; });
    if (it == chunks_.begin()) return 0;
    --it;
    return it->file + (es - it->es);
  }

  // ------------------------------------------------------------------ frames and stretches

  void scan(bool atEnd) {
    for (;;) {
      if (!inStretch_) {
        if (p_ >= esEnd()) break;
        const std::int64_t available = esEnd() - p_;
        if (!atEnd && available < units_.largest()) break;
        Format format;
        const FrameCheck c = units_.check(at(p_), static_cast<std::size_t>(available), &format);
        if (c.fault == FrameFault::None) {
          goodFrame(p_, static_cast<std::int64_t>(c.frameBytes), format);
          p_ += static_cast<std::int64_t>(c.frameBytes);
          continue;
        }
        inStretch_ = true;
        stretch_ = Item{};
        stretch_.es = p_;
        stretch_.file = fileOf(p_);
        stretch_.reason = c.fault;
        stretchFrameLike_ = frameLike(p_, c.fault, available);
        searchFrom_ = p_ + 1;
      }
      if (!findNextGoodFrame(atEnd)) break;
    }
    compact();
  }

  // Moves the search on; true once the stretch has ended at a good frame or the track's end.
  bool findNextGoodFrame(bool atEnd) {
    for (;;) {
      const std::int64_t end = esEnd();
      std::int64_t j = searchFrom_;
      while (j + 1 < end) {
        const auto* hit = static_cast<const std::uint8_t*>(
            std::memchr(at(j), kSyncByte0, static_cast<std::size_t>(end - 1 - j)));
        if (hit == nullptr) {
          j = end - 1;
          break;
        }
        j += hit - at(j);
        if (at(j)[1] == kSyncByte1) break;
        ++j;
      }
      if (j + 1 >= end) {
        searchFrom_ = std::max(searchFrom_, end - 1);
        if (!atEnd) return false;
        stretch_.length = end - stretch_.es;
        stretch_.end = stretchFrameLike_ ? StretchEnd::PartialLastFrame : StretchEnd::TrailingJunk;
        inStretch_ = false;
        p_ = end;
        timeline_.stretch(stretch_);
        return false;
      }
      const std::int64_t available = end - j;
      if (!atEnd && available < units_.largest()) {
        searchFrom_ = j;
        return false;
      }
      Format format;
      if (units_.check(at(j), static_cast<std::size_t>(available), &format).fault ==
          FrameFault::None) {
        stretch_.length = j - stretch_.es;
        stretch_.end = StretchEnd::BeforeGoodFrame;
        inStretch_ = false;
        p_ = j;
        timeline_.stretch(stretch_);
        return true;
      }
      searchFrom_ = j + 1;
    }
  }

  // Whether a frame began at es, damaged. Junk after the last frame did not.
  bool frameLike(std::int64_t es, FrameFault fault, std::int64_t available) const {
    return units_.began(at(es), static_cast<std::size_t>(available), fault);
  }

  void goodFrame(std::int64_t es, std::int64_t length, const Format& format) {
    Item f;
    f.section = units_.accept();
    f.es = es;
    f.length = length;
    f.file = fileOf(es);
    f.format = format;
    while (!losses_.empty() && losses_.front() < es) losses_.pop_front();
    const bool lossHere = !losses_.empty() && losses_.front() == es;
    f.contiguous = lastGoodEnd_ == es && !lossHere;
    // The PES this frame begins in: the last one that began at or before it.
    while (marks_.size() >= 2 && marks_[1].es <= es) {
      if (!marks_.front().used && marks_.front().discontinuity) discontinuity_ = true;
      marks_.pop_front();
    }
    if (!marks_.empty() && marks_.front().es <= es && !marks_.front().used) {
      Mark& m = marks_.front();
      m.used = true;
      bool dated = false;
      if (m.firstUnit >= 0) {
        dated = es == m.firstUnit;
      } else {
        // The first frame that begins in the PES: at its start, or right after a good frame
        // that ran across it.
        dated = es == m.es || (f.contiguous && lastGoodStart_ < m.es);
      }
      if (dated) f.pts = m.pts;
      if (m.discontinuity) discontinuity_ = true;
    }
    f.discontinuity = discontinuity_;
    discontinuity_ = false;
    lastGoodStart_ = es;
    lastGoodEnd_ = es + length;
    timeline_.unit(f);
  }

  // ------------------------------------------------------------------ the target and the log

  // Units before the track's first timestamp start the target too, so the time line counts
  // from the first unit written.
  std::string frameName(std::int64_t position) const {
    // Built by appending: g++ 12 at -O2 takes "#" + std::to_string(...) for an overlapping
    // copy (-Wrestrict) and fails the Release build.
    std::string name = "#";
    name += std::to_string(position + 1);
    name += " at ";
    name += clock().text(position);
    return name;
  }
  FrameClock clock() const { return {first_.sampleRate, units_.samples()}; }

  // ------------------------------------------------------------------ sections

  // A stretch takes the section of the unit before it; one before the first unit placed, the
  // section of the first unit after it, as in a raw stream.
  void enterStretchSection() {
    const Item* waiting = timeline_.firstWaiting();
    if (!timeline_.placedAny() && waiting != nullptr) enterSection(waiting->section);
  }
  void enterSection(std::size_t section) {
    if (section == section_) return;
    units_.enter(section);
    section_ = section;
  }

  // ------------------------------------------------------------------ the timeline's decisions

  Count countByBytes(std::int64_t length, StretchEnd end) override {
    enterStretchSection();
    return units_.countByBytes(length, end);
  }

  void clockBroken(std::int64_t position) override {
    context_.log.append("Timestamp discontinuity at frame " + frameName(position) +
                        ": counted by bytes");
  }

  void uncounted(const Item& s, std::int64_t position) override {
    ++context_.state.badCount;
    const StretchReason reason = reasonOf(s);
    const std::string line = "Bad frame " + frameName(position) + ", address " +
                             std::to_string(s.file) + ", 0 bytes, " +
                             std::string(stretchReasonText(reason)) +
                             ": not counted, no timestamp or byte to count it by";
    context_.log.append(line);
    // It stands for no frame number of the target: "Added frames" stays as it was.
    context_.tellStretch({.index = position + 1,
                          .entries = 0,
                          .offset = s.file,
                          .length = 0,
                          .reason = reason,
                          .frames = 0,
                          .taken = !cannotReplaceFirst_,
                          .countedBy = StretchCounting::NotCounted,
                          .position = position},
                         line);
  }

  void placed(const Item& f, std::int64_t position) override {
    if (timeline_.placedAny() && f.section != section_)
      context_.log.append(formatChangeLine(position + 1, clock().text(position), f.format));
    enterSection(f.section);
    units_.placed(f.length);
    previous_.assign(at(f.es), at(f.es) + f.length);
    if (f.format.sampleRate != 0) rate_ = f.format.sampleRate;
    write(at(f.es), f.length, 1, {position, f.es, true, f.pts, rate_, units_.samples()});
  }

  // Why a stretch is bad: scrambled when a scrambled packet's bytes are missing in it, else
  // what its bytes show.
  StretchReason reasonOf(const Item& s) {
    while (!scrambledAt_.empty() && scrambledAt_.front() < s.es) scrambledAt_.pop_front();
    if (!scrambledAt_.empty() && scrambledAt_.front() <= s.es + s.length)
      return StretchReason::Scrambled;
    PreciseStretch stretch;
    stretch.reason = s.reason;
    return stretchRecordOf(stretch).reason;
  }

  void counted(const Item& s, const Count& count, CountedBy how, std::int64_t position) override {
    const std::int64_t frames = count.frames;
    // The rest of a frame whose start was lost before the track's first good frame: the
    // clock has no place for it, so it stands for no frame and nothing takes its place.
    const bool leading =
        !timeline_.placedAny() && frames == 0 && s.end == StretchEnd::BeforeGoodFrame;
    enterStretchSection();
    ++context_.state.badCount;
    const StretchReason reason = reasonOf(s);
    if (reason == StretchReason::Scrambled) scrambledFrames_ += frames;
    PreciseStretch stretch;
    stretch.index = position + 1;
    stretch.position = position;
    stretch.offset = s.file;
    stretch.length = s.length;
    stretch.reason = s.reason;
    stretch.end = s.end;
    stretch.frames = frames;
    stretch.accidental = count.accidental;
    stretch.scrambled = reason == StretchReason::Scrambled;
    stretch.beforeFirst = leading;
    std::string countedBy = how == CountedBy::Timestamps ? "timestamps"
                            : how == CountedBy::Bytes    ? "bytes"
                                                         : "bytes at a timestamp discontinuity";
    if (count.sizesVary) countedBy += ", sizes vary";
    const std::string line = preciseStretchLine(stretch, clock(), countedBy);
    context_.log.append(line);
    if (count.accidental) writerLines_.append(accidentalLine(s.length, s.file));
    const std::int64_t entries = leading ? 0 : 1;
    StretchRecord record = stretchRecordOf(stretch);
    record.entries = entries;
    record.dropped = leading || s.end == StretchEnd::TrailingJunk;
    record.taken = !cannotReplaceFirst_;
    record.countedBy =
        how == CountedBy::Timestamps ? StretchCounting::Clock : StretchCounting::Bytes;
    context_.tellStretch(record, line);
    addedFrames_ += frames - entries;
    damagedFrames_ += frames;
    if (frames == 0) return;
    const std::vector<std::uint8_t>& silence = units_.silence(previous_.empty());
    const bool useSilence =
        !silence.empty() && (context_.inputs.usesSilence() || previous_.empty());
    const TrackUnit filled{position, s.es, false, std::nullopt, rate_, units_.samples()};
    if (useSilence) {
      write(silence.data(), static_cast<std::int64_t>(silence.size()), frames, filled);
    } else if (!previous_.empty()) {
      write(previous_.data(), static_cast<std::int64_t>(previous_.size()), frames, filled);
    } else {
      cannotReplaceFirst_ = true;
    }
  }

  void write(const std::uint8_t* bytes, std::int64_t n, std::int64_t times,
             const TrackUnit& first) {
    written_ += times;
    if (cannotReplaceFirst_) return;
    output_.units(track_.number, first, bytes, n, times);
  }

  // Drops the track bytes nothing needs any more.
  void compact() {
    std::int64_t keep = inStretch_ ? searchFrom_ : p_;
    if (const Item* waiting = timeline_.firstWaiting()) keep = std::min(keep, waiting->es);
    keep = std::min(keep, esEnd());
    while (chunks_.size() >= 2 && chunks_[1].es <= keep) chunks_.pop_front();
    const std::int64_t dead = keep - esBase_;
    if (dead < (1 << 20) || dead * 2 < static_cast<std::int64_t>(es_.size())) return;
    es_.erase(es_.begin(), es_.begin() + dead);
    esBase_ = keep;
  }

  RunContext& context_;
  const TrackInfo& track_;
  TrackUnits& units_;
  TrackOutput& output_;
  const bool ownOutput_;
  HeldLines& writerLines_;
  // The rate of the last unit placed: filled units play at it.
  std::uint32_t rate_ = 0;
  const std::int64_t sourceSize_;
  // Whether the container's counters show every lost packet is the reader's to say.
  TrackTimeline timeline_;
  bool counterRepeated_ = false;
  std::int64_t nextProgress_ = 0;

  // The track's bytes not yet done with: [esBase_, esEnd()).
  std::vector<std::uint8_t> es_;
  std::int64_t esBase_ = 0;
  std::deque<Chunk> chunks_;
  std::deque<Mark> marks_;
  std::deque<std::int64_t> losses_;
  std::deque<std::int64_t> scrambledAt_;  // losses that were scrambled packets
  // For an output that sees the source's packets: the track's bytes before the packet to come,
  // and what the demultiplexer said since the last packet.
  std::int64_t packetEs_ = 0;
  bool pesSincePacket_ = false;
  bool lostSincePacket_ = false;

  // The scan.
  std::int64_t p_ = 0;
  bool inStretch_ = false;
  Item stretch_;
  bool stretchFrameLike_ = false;
  std::int64_t searchFrom_ = 0;
  std::int64_t lastGoodStart_ = -1;
  std::int64_t lastGoodEnd_ = -1;
  bool discontinuity_ = false;

  // The output.
  Format first_;
  std::size_t section_ = 0;  // the timeline's, numbered as the units number them
  std::vector<std::uint8_t> previous_;
  bool cannotReplaceFirst_ = false;
  std::int64_t written_ = 0;
  std::int64_t addedFrames_ = 0;
  std::int64_t damagedFrames_ = 0;    // written in place of bad stretches
  std::int64_t scrambledFrames_ = 0;  // of them, in place of scrambled stretches
};

}  // namespace

TrackSurvey surveyTracks(ByteFile& file, const SourceProbe& probe, const std::atomic<bool>* stop) {
  TrackSurvey survey;
  survey.probe = probe;
  SourceReader reader(file, file.size());
  Survey observer(file.size(), stop);
  demux(reader, probe, survey.tracks, observer);
  observer.finish();
  survey.firstVideoPts = observer.firstVideoPts;
  return survey;
}

TrackSurvey surveyTracks(const std::string& path, const SourceProbe& probe,
                         const std::atomic<bool>* stop) {
  ByteFile file = ByteFile::openForReading(path);
  TrackSurvey survey = surveyTracks(file, probe, stop);
  file.close();
  return survey;
}

const TrackInfo* chooseTrack(const TrackSurvey& survey, int number, std::string* problem) {
  const std::vector<TrackInfo>& tracks = survey.tracks;
  const TrackInfo* chosen = nullptr;
  if (number == 0) {
    // AC-3 first: a broadcast that carries both has its main sound there.
    for (const AudioCodec codec : {AudioCodec::Ac3, AudioCodec::EAc3}) {
      for (const TrackInfo& t : tracks) {
        if (chosen == nullptr && t.codec == codec) chosen = &t;
      }
    }
    if (chosen == nullptr) {
      *problem = tracks.empty() ? "No audio track found" : "No AC-3 or E-AC-3 track found";
      return nullptr;
    }
  } else if (number < 0 || static_cast<std::size_t>(number) > tracks.size()) {
    *problem = "No track " + std::to_string(number) + " (the source has " +
               std::to_string(tracks.size()) + " audio track" + (tracks.size() == 1 ? "" : "s") +
               ")";
    return nullptr;
  } else {
    chosen = &tracks[static_cast<std::size_t>(number) - 1];
    if (chosen->codec != AudioCodec::Ac3 && chosen->codec != AudioCodec::EAc3) {
      *problem = "Track " + std::to_string(number) + " is " + codecName(chosen->codec) +
                 ", not AC-3 or E-AC-3";
      return nullptr;
    }
  }
  // A track scrambled only for a while has its stretches replaced; one scrambled from its
  // start has nothing to repair by.
  if (chosen->scrambled && !chosen->formatKnown) {
    *problem =
        "Track " + std::to_string(chosen->number) + " (" + trackPlace(*chosen) + ") is scrambled";
    return nullptr;
  }
  return chosen;
}

AudioCodec chosenTrackCodec(const std::string& path, const SourceProbe& probe, int number) {
  try {
    const TrackSurvey survey = surveyTracks(path, probe);
    std::string problem;
    const TrackInfo* chosen = chooseTrack(survey, number, &problem);
    return chosen != nullptr ? chosen->codec : AudioCodec::Ac3;
  } catch (const IoError&) {
    return AudioCodec::Ac3;
  }
}

// What one track's pass holds from its preparation to its end.
struct PreparedTrack::Parts {
  explicit Parts(RunContext& context) : elementary(context) {}
  HeldLines writerLines;
  std::optional<Ac3Units> ac3;
  std::optional<Eac3Units> eac3;
  ElementaryStreamOutput elementary;
  std::optional<TransportStreamOutput> recording;
  std::optional<ContainerPass> pass;
};

PreparedTrack::PreparedTrack(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
PreparedTrack::~PreparedTrack() = default;
DemuxObserver& PreparedTrack::observer() { return *parts_->pass; }
PhaseResult PreparedTrack::finish() { return parts_->pass->finish(); }

std::unique_ptr<PreparedTrack> prepareTrack(RunContext& context, const TrackInfo& track,
                                            std::optional<std::int64_t> firstVideoPts,
                                            std::int64_t sourceSize, PhaseResult* stopped,
                                            TrackOutput* shared) {
  const std::string& path = context.inputs.sourcePath;
  context.state.track = track;
  context.state.firstVideoPts = firstVideoPts;
  RunLog& log = context.log;
  const bool enhanced = track.codec == AudioCodec::EAc3;
  // An E-AC-3 track whose first bytes read as AC-3 frames has no slot shape to repair by.
  if (!track.formatKnown || (enhanced && track.eac3SlotBytes == 0)) {
    // A table may call another stream AC-3 (a video PID, say): say so, not only the length.
    context.notices.showError(path + ": Track " + std::to_string(track.number) + " (" +
                              trackPlace(track) + ") holds no " + codecName(track.codec) +
                              " frames");
    log.append("Error: wrong framelength: 0 bytes");
    *stopped = PhaseResult::StoppedOnData;
    return nullptr;
  }
  RunState& state = context.state;
  state.sampleRate = static_cast<std::uint16_t>(track.sampleRate);
  state.bitrate = track.bitrate;
  state.frameLength = enhanced ? static_cast<std::int32_t>(track.eac3SlotBytes)
                               : frameBytesOf(track.sampleRate, track.bitrate);
  state.channelMode = track.acmod;
  state.lfeOn = track.lfeon;
  if (enhanced) {
    state.eac3.active = true;
    state.eac3.shape = track.eac3Shape;
    state.eac3.typicalSlotBytes = track.eac3SlotBytes;
    state.eac3.sizesVary = track.eac3SizesVary;
  }
  log.append("Track: " + std::to_string(track.number) + " (" + trackPlace(track) + "), " +
             codecName(track.codec) + " " + layoutText(track.acmod, track.lfeon) + " " +
             std::to_string(track.bitrate) + " kbps, starts at " +
             (track.firstPts ? ptsClockText(*track.firstPts) : std::string("unknown")) +
             (track.firstPts && firstVideoPts
                  ? ", " + videoOffsetText(*track.firstPts, *firstVideoPts)
                  : std::string()));
  logDetectedFormat(context);
  // The same silence, warnings and fallbacks as the raw stream's precise repair.
  const PhaseResult loaded = loadPreciseStreamReplacement(context);
  if (loaded != PhaseResult::Continue) {
    *stopped = loaded;
    return nullptr;
  }

  log.append("Scanning...");
  context.progress.setMaximum(sourceSize);
  state.badCount = 0;
  auto parts = std::make_unique<PreparedTrack::Parts>(context);
  HeldLines& writerLines = parts->writerLines;
  writerLines.spillInto(context.spillFolder());
  const auto warn = [&writerLines](std::string line) { writerLines.append(line); };
  if (enhanced) {
    parts->eac3.emplace(state, context.inputs.startDirectory, warn);
  } else {
    parts->ac3.emplace(state, context.inputs.startDirectory, warn);
  }
  TrackUnits& units = parts->eac3 ? static_cast<TrackUnits&>(*parts->eac3) : *parts->ac3;
  TrackOutput* output = shared;
  if (output == nullptr && context.inputs.output == OutputKind::TransportStream)
    output = &parts->recording.emplace(context);
  if (output == nullptr && context.inputs.recording != nullptr)
    output = &context.trackSpill.emplace(context.spillFolder(), context.inputs.targetPath);
  if (output == nullptr) output = &parts->elementary;
  parts->pass.emplace(context, *state.track, units, *output, shared == nullptr, writerLines,
                      sourceSize);
  return std::unique_ptr<PreparedTrack>(new PreparedTrack(std::move(parts)));
}

void walkSource(ByteFile& source, const SourceProbe& probe, DemuxObserver& observer) {
  SourceReader reader(source, source.size());
  std::vector<TrackInfo> tracks;
  demux(reader, probe, tracks, observer);
}

PhaseResult repairContainer(RunContext& context, const SourceProbe& probe) {
  const std::string& path = context.inputs.sourcePath;
  context.state.sourceKind = probe.kind;
  const TrackSurvey survey = surveyTracks(context.sourceFile(), probe, context.inputs.stop);
  std::string problem;
  const TrackInfo* chosen = chooseTrack(survey, context.inputs.track, &problem);
  if (chosen == nullptr) {
    context.notices.showError(path + ": " + problem);
    return PhaseResult::StoppedByCheck;
  }
  PhaseResult stopped = PhaseResult::Continue;
  const std::unique_ptr<PreparedTrack> prepared =
      prepareTrack(context, *chosen, survey.firstVideoPts, context.sourceFile().size(), &stopped);
  if (!prepared) return stopped;
  walkSource(context.sourceFile(), probe, prepared->observer());
  return prepared->finish();
}

}  // namespace tolvane::engine
