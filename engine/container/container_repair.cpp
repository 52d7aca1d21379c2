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
#include "engine/precise/eac3_replacement.h"
#include "engine/precise/precise_count_rule.h"
#include "engine/precise/precise_detection.h"
#include "engine/precise/precise_replacement.h"
#include "engine/precise/precise_scan.h"
#include "engine/precise/unit_policy.h"
#include "engine/precise/unit_scan.h"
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
// timestamp, and the scan checks in its own while the policy counts and silences in the
// timeline's.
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

 private:
  std::deque<Section> queue_;
  std::size_t base_ = 0;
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

// The pass over a track: the precise scan (unit_scan.h) fed with the track's bytes as the
// demultiplexer hands them on, each good unit dated by its PES packet and handed with every
// stretch to the timeline, whose decisions are counted, logged and written here. Units is the
// codec's policy (unit_policy.h), the same the raw stream's pass asks, so a section, a count
// and a silence are decided alike; the scan runs ahead of the timeline by the units that wait
// for a timestamp, so the sections it has entered wait in Sections until the timeline has
// placed them, and a stretch is counted and silenced in the section of the unit before it.
template <typename Units>
class ContainerPass : public TrackSink, public DemuxObserver, private TimelineEvents {
 public:
  using Section = typename Units::Section;

  // writerLines: the lines the raw stream's writer logs after "Fixing..." (the warnings of
  // sections without silence, which the units give there too, and accidental stretches).
  // ownOutput: the output is this pass's alone, and finished with it; else it takes other
  // tracks too, and whoever holds it finishes it once every pass has ended.
  ContainerPass(RunContext& context, const TrackInfo& track, TrackOutput& output, bool ownOutput,
                HeldLines& writerLines, std::int64_t sourceSize)
      : context_(context),
        track_(track),
        units_(context.state, context.inputs.startDirectory,
               [&writerLines](std::string line) { writerLines.append(std::move(line)); }),
        sections_(units_.detected()),
        scan_(*this, units_.detected()),
        output_(output),
        ownOutput_(ownOutput),
        writerLines_(writerLines),
        sourceSize_(sourceSize),
        timeline_(*this, units_.samples(), containerReader(track.container)->lossesShow) {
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

  // ------------------------------------------------------------------ units and stretches

  // The track's bytes as the scan reads them: those handed on so far, and no more to come once
  // the walk has ended.
  class Bytes {
   public:
    Bytes(const ContainerPass& pass, bool whole) : pass_(pass), whole_(whole) {}
    std::int64_t end() const { return pass_.esEnd(); }
    bool whole() const { return whole_; }
    const std::uint8_t* look(std::int64_t from, std::int64_t, std::int64_t* available) const {
      *available = end() - from;
      return pass_.at(from);
    }
    std::int64_t findSyncWord(std::int64_t from) const {
      const std::int64_t last = end() - 1;  // a sync word needs the byte after it
      for (std::int64_t j = from; j < last; ++j) {
        const auto* hit = static_cast<const std::uint8_t*>(
            std::memchr(pass_.at(j), kSyncByte0, static_cast<std::size_t>(last - j)));
        if (hit == nullptr) break;
        j += hit - pass_.at(j);
        if (pass_.at(j)[1] == kSyncByte1) return j;
      }
      return end();
    }

   private:
    const ContainerPass& pass_;
    const bool whole_;
  };

  void scan(bool atEnd) {
    Bytes bytes(*this, atEnd);
    scan_.run(bytes);
    compact();
  }

  // The scan's events.
  friend class UnitScan<Units, ContainerPass>;

  void sectionChange(std::int64_t, const Section& section) { sections_.open(section); }
  void stretchBegins(std::int64_t es) { stretchFile_ = fileOf(es); }
  void stretch(const PreciseStretch& s) {
    Item item;
    item.es = s.offset;
    item.length = s.length;
    item.file = stretchFile_;
    item.reason = s.reason;
    item.end = s.end;
    timeline_.stretch(item);
  }
  // The container's walk moves the progress display.
  void stepped(std::int64_t, std::int64_t) {}

  void goodUnit(std::int64_t, std::int64_t es, std::int64_t length) {
    Item f;
    f.section = sections_.scannedNumber();
    f.es = es;
    f.length = length;
    f.file = fileOf(es);
    f.format = Units::formatOf(sections_.scanned());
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
    units_.enter(sections_.enter(section));
    section_ = section;
  }

  // ------------------------------------------------------------------ the timeline's decisions

  Count countByBytes(std::int64_t length, StretchEnd end) override {
    enterStretchSection();
    PreciseStretch s;
    s.length = length;
    s.end = end;
    const bool sizesVary = units_.count(s);
    Count count(s.frames);
    count.accidental = s.accidental;
    count.sizesVary = sizesVary;
    return count;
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
    std::int64_t keep = scan_.needsFrom();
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
  Units units_;
  Sections<Section> sections_;
  UnitScan<Units, ContainerPass> scan_;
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
  std::int64_t stretchFile_ = 0;  // where the stretch being scanned begins in the source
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
  ElementaryStreamOutput elementary;
  std::optional<TransportStreamOutput> recording;
  std::optional<ContainerPass<Ac3Units>> ac3;
  std::optional<ContainerPass<Eac3Units>> eac3;
  DemuxObserver& observer() {
    return ac3 ? static_cast<DemuxObserver&>(*ac3) : static_cast<DemuxObserver&>(*eac3);
  }
  PhaseResult finish() { return ac3 ? ac3->finish() : eac3->finish(); }
};

PreparedTrack::PreparedTrack(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
PreparedTrack::~PreparedTrack() = default;
DemuxObserver& PreparedTrack::observer() { return parts_->observer(); }
PhaseResult PreparedTrack::finish() { return parts_->finish(); }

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
  TrackOutput* output = shared;
  if (output == nullptr && context.inputs.output == OutputKind::TransportStream)
    output = &parts->recording.emplace(context);
  if (output == nullptr && context.inputs.recording != nullptr)
    output = &context.trackSpill.emplace(context.spillFolder(), context.inputs.targetPath);
  if (output == nullptr) output = &parts->elementary;
  if (enhanced) {
    parts->eac3.emplace(context, *state.track, *output, shared == nullptr, writerLines, sourceSize);
  } else {
    parts->ac3.emplace(context, *state.track, *output, shared == nullptr, writerLines, sourceSize);
  }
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
