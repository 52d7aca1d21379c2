#include "engine/container/container_repair.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <tuple>

#include "engine/container/demux.h"
#include "engine/format/ac3_frame.h"
#include "engine/format/eac3_frame.h"
#include "engine/io/byte_file.h"
#include "engine/io/io_error.h"
#include "engine/io/source_reader.h"
#include "engine/precise/eac3_pass.h"
#include "engine/precise/eac3_replacement.h"
#include "engine/precise/precise_count_rule.h"
#include "engine/precise/precise_replacement.h"
#include "engine/precise/precise_scan.h"
#include "engine/run/audio_time.h"

namespace tolvane::engine {
namespace {

// A track's first bytes the survey looks through for its first good frame.
constexpr std::size_t kSurveyTrackBytes = 256 << 10;
// The survey reads at least this much before it trusts that it has seen every track.
constexpr std::int64_t kSurveyMinimum = 4 << 20;
// Frames after a loss wait for a timestamp to count back from; beyond this many bytes of them
// the bytes decide instead, so that a track without timestamps costs no more memory.
constexpr std::int64_t kPendingLimit = 16 << 20;
// A jump of the clock beyond this is a splice, not a loss.
constexpr std::int64_t kLongestLossTicks = 60 * kPtsClock;
constexpr std::int64_t kProgressStep = 4 << 20;

StretchReason stretchReasonOf(FrameFault fault) {
  switch (fault) {
    case FrameFault::Sync:
      return StretchReason::NoSyncWord;
    case FrameFault::Header:
      return StretchReason::WrongHeader;
    case FrameFault::Truncated:
      return StretchReason::CutShort;
    case FrameFault::Crc:
      return StretchReason::CrcError;
    case FrameFault::None:
      break;
  }
  return StretchReason::Lost;  // no byte of it reached us
}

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
  explicit Survey(std::int64_t size) : size_(size) {}
  TrackSink* trackFound(const std::vector<TrackInfo>& tracks, std::size_t index) override {
    sinks_.emplace_back(const_cast<std::vector<TrackInfo>&>(tracks), index);
    return &sinks_.back();
  }
  bool enough(std::int64_t position) override {
    if (position >= kSurveyLimit) return true;
    if (position < std::min(size_, kSurveyMinimum) || sinks_.empty()) return false;
    return std::all_of(sinks_.begin(), sinks_.end(), [](const SurveySink& s) { return s.done(); });
  }
  void finish() {
    for (SurveySink& s : sinks_) s.finish();
  }

 private:
  std::int64_t size_;
  std::deque<SurveySink> sinks_;
};

void demux(SourceReader& reader, const SourceProbe& probe, std::vector<TrackInfo>& tracks,
           DemuxObserver& observer) {
  tracks.clear();
  if (probe.kind == SourceKind::TransportStream) {
    demuxTransportStream(reader, probe.packetSize, tracks, observer);
  } else {
    demuxProgramStream(reader, tracks, observer);
  }
}

// ---------------------------------------------------------------------------------------
// The pass.

using Format = FrameFormat;

// A good frame or a bad stretch of the track, in track bytes.
struct Item {
  std::int64_t es = 0;      // where it begins among the track's bytes
  std::int64_t length = 0;  // bytes; 0 for a stretch of which nothing reached us
  std::int64_t file = 0;    // where its first byte lies in the source
  // Good frames.
  Format format;
  std::optional<std::int64_t> pts;  // the timestamp of its PES, when it is the frame it dates
  bool contiguous = false;          // it starts where the previous good frame ended, no loss
  bool discontinuity = false;       // the container breaks its clock before it
  // Stretches.
  FrameFault reason = FrameFault::None;
  StretchEnd end = StretchEnd::BeforeGoodFrame;
};

// What the pass needs of the track's codec: the unit it keeps or replaces whole (an AC-3
// frame, an E-AC-3 time slot), how long one lasts, how many a stretch stands for when only
// its bytes can say, and the silence that stands in for one. The timeline, the log and the
// target are the same for both.
class TrackUnits {
 public:
  virtual ~TrackUnits() = default;
  // The most bytes one unit can take: the scan waits for this many before it checks one.
  virtual std::int64_t largest() const = 0;
  virtual std::int64_t samples() const = 0;
  // A unit that passes every check begins at at: its size, and its format in *format.
  virtual FrameCheck check(const std::uint8_t* at, std::size_t available, Format* format) const = 0;
  // Whether a damaged unit began at at (fault is what check found there), so that a
  // stretch at the track's end is a unit cut short rather than junk.
  virtual bool began(const std::uint8_t* at, std::size_t available, FrameFault fault,
                     const Format& current) const = 0;
  // A good unit of length bytes went by.
  virtual void good(std::int64_t /*length*/) {}
  // The units a stretch of length bytes stands for, counted by its bytes alone.
  virtual std::int64_t countByBytes(std::int64_t length, StretchEnd end, const Format& current) = 0;
  // The silence for the format the run's detection decided; empty when there is none.
  virtual std::vector<std::uint8_t> firstSilence(const RunState& state) const = 0;
};

class Ac3Units : public TrackUnits {
 public:
  std::int64_t largest() const override { return 3840; }  // 640 kbit/s at 32 kHz
  std::int64_t samples() const override { return kSamplesPerFrame; }
  FrameCheck check(const std::uint8_t* at, std::size_t available, Format* format) const override {
    Ac3Header h;
    const FrameCheck c = checkAnyFrame(at, available, &h);
    *format = {h.sampleRate, h.bitrate, h.acmod, h.lfeon};
    return c;
  }
  // Its header was good, or only its sync word is gone and its code byte is the current
  // format's.
  bool began(const std::uint8_t* at, std::size_t available, FrameFault fault,
             const Format& current) const override {
    if (fault == FrameFault::Crc || fault == FrameFault::Truncated) return true;
    if (fault != FrameFault::Sync || available <= kCodeByteOffset) return false;
    const std::uint8_t code = at[kCodeByteOffset];
    const std::size_t fscod = code >> 6;
    const std::size_t pair = (code & 0x3F) / 2;
    return fscod < kSampleRateByFscod.size() && pair < kBitrateByCodePair.size() &&
           kSampleRateByFscod[fscod] == current.sampleRate &&
           kBitrateByCodePair[pair] == current.bitrate;
  }
  // A frame cut short at the end is one frame (more when more of it is there), junk none; a
  // stretch between frames gets the precise sector rule's count where one fits.
  std::int64_t countByBytes(std::int64_t length, StretchEnd end, const Format& current) override {
    const std::int64_t unpadded = frameBytesOf(current.sampleRate, current.bitrate);
    if (end == StretchEnd::TrailingJunk) return 0;
    if (end == StretchEnd::PartialLastFrame) return std::max<std::int64_t>(1, length / unpadded);
    const PreciseCount c = countPreciseReplacement(length, {current.sampleRate, current.bitrate});
    return c.fitting ? c.count : std::max<std::int64_t>(1, length / unpadded);
  }
  std::vector<std::uint8_t> firstSilence(const RunState& state) const override {
    if (!state.silenceLoaded) return {};
    return {state.ReplacementFrameBuffer.begin(),
            state.ReplacementFrameBuffer.begin() + frameBytesOf(state.sampleRate, state.bitrate)};
  }
};

// A stream keeps one slot shape throughout, so the format never changes: a slot of another
// shape is damage.
class Eac3Units : public TrackUnits {
 public:
  explicit Eac3Units(const RunState& state)
      : stream_(state.eac3),
        format_{state.sampleRate, state.bitrate, state.channelMode, state.lfeOn},
        counter_(stream_.typicalSlotBytes, stream_.sizesVary, stream_.shape.sampleRate,
                 stream_.shape.blocks * static_cast<std::uint32_t>(kSamplesPerBlock)) {}

  std::int64_t largest() const override {
    return static_cast<std::int64_t>(stream_.shape.frames * kLargestEac3Frame);
  }
  std::int64_t samples() const override {
    return std::int64_t{stream_.shape.blocks} * kSamplesPerBlock;
  }
  FrameCheck check(const std::uint8_t* at, std::size_t available, Format* format) const override {
    const SlotCheck c = checkEac3Slot(at, available, stream_.shape);
    *format = format_;
    return {c.slotBytes, frameFaultOf(c.fault)};
  }
  bool began(const std::uint8_t* at, std::size_t available, FrameFault,
             const Format&) const override {
    return opensEac3Slot(at, available, stream_.shape);
  }
  void good(std::int64_t length) override { counter_.goodSlot(length); }
  std::int64_t countByBytes(std::int64_t length, StretchEnd end, const Format&) override {
    PreciseStretch s;
    s.length = length;
    s.end = end;
    counter_.count(s);
    return s.frames;
  }
  // The time a slot stands for is known but not the bytes that went with it: each silent
  // slot gets the typical size, so the target's bitrate does not jump.
  std::vector<std::uint8_t> firstSilence(const RunState& state) const override {
    if (!state.silenceLoaded) return {};
    return paddedEac3Silence(stream_.silence, stream_.typicalSlotBytes);
  }

 private:
  const Eac3Stream& stream_;
  const Format format_;
  Eac3CountRule counter_;
};

enum class CountedBy { Timestamps, Bytes, BytesAtDiscontinuity };

class ContainerPass : public TrackSink, public DemuxObserver {
 public:
  ContainerPass(RunContext& context, const TrackInfo& track, TrackUnits& units,
                std::int64_t sourceSize)
      : context_(context),
        track_(track),
        units_(units),
        sourceSize_(sourceSize),
        lossesVisible_(track.container == SourceKind::TransportStream) {
    const RunState& state = context.state;
    first_ = {state.sampleRate, state.bitrate, state.channelMode, state.lfeOn};
    current_ = first_;
    // Without silence its warning has been logged; the entry stays empty.
    silence_.seed(first_, units.firstSilence(state));
  }

  // DemuxObserver
  TrackSink* trackFound(const std::vector<TrackInfo>& tracks, std::size_t index) override {
    const TrackInfo& t = tracks[index];
    const bool same = track_.container == SourceKind::TransportStream
                          ? t.pid == track_.pid
                          : t.streamId == track_.streamId && t.substream == track_.substream;
    return same ? this : nullptr;
  }
  bool enough(std::int64_t position) override {
    if (position >= nextProgress_) {
      context_.progress.setPosition(position);
      nextProgress_ = position + kProgressStep;
    }
    return false;
  }

  // TrackSink
  void pesStart(std::optional<std::int64_t> pts, std::int64_t firstUnit, bool discontinuity,
                std::int64_t) override {
    if (pts && !firstPts_) firstPts_ = pts;
    marks_.push_back({esEnd(), pts, firstUnit >= 0 ? esEnd() + firstUnit : -1, discontinuity});
  }
  void payload(const std::uint8_t* bytes, std::size_t n, std::int64_t fileOffset) override {
    if (chunks_.empty() || chunks_.back().file + (esEnd() - chunks_.back().es) != fileOffset)
      chunks_.push_back({esEnd(), fileOffset});
    es_.insert(es_.end(), bytes, bytes + n);
    scan(false);
  }
  void lost(std::int64_t) override {
    if (losses_.empty() || losses_.back() != esEnd()) losses_.push_back(esEnd());
  }

  // After the demultiplexer: the rest of the track, then the report's closing lines.
  PhaseResult finish() {
    scan(true);
    settleByBytes(CountedBy::Bytes);
    RunLog& log = context_.log;
    context_.state.totalFrames = written_;
    if (DamageObserver* damage = context_.inputs.damage)
      damage->streamScanned({entries_, addedFrames_, static_cast<std::int32_t>(first_.sampleRate),
                             static_cast<std::int32_t>(units_.samples())});
    log.append("Sum of the bad frames:" + std::to_string(context_.state.badCount));
    if (context_.state.badCount == 0) {
      log.append("There is no bad frames to fix.");
      log.append("Finished.");
      return PhaseResult::NothingToRepair;
    }
    if (cannotReplaceFirst_) {
      context_.notices.showError(
          "First frame has bad length. The program can not fix it without loading silence file");
      log.append("Failed.");
      return PhaseResult::StoppedByCheck;
    }
    if (context_.target) context_.target->file().flush();
    log.append("Fixing...");
    log.append("Size of source file: " + std::to_string(sourceSize_));
    log.append("Added frames: " + std::to_string(addedFrames_));
    log.append(damagedTimeLine(clock(), damagedFrames_, written_));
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
        stretchFound(stretch_);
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
        stretchFound(stretch_);
        return true;
      }
      searchFrom_ = j + 1;
    }
  }

  // Whether a frame began at es, damaged. Junk after the last frame did not.
  bool frameLike(std::int64_t es, FrameFault fault, std::int64_t available) const {
    return units_.began(at(es), static_cast<std::size_t>(available), fault, current_);
  }

  void goodFrame(std::int64_t es, std::int64_t length, const Format& format) {
    units_.good(length);
    Item f;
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
    frameFound(f);
  }

  // ------------------------------------------------------------------ the timeline

  std::int64_t frameTicks(std::uint32_t rate) const {
    return rate == 0 ? 0 : units_.samples() * kPtsClock / rate;
  }
  std::int64_t indexOf(std::int64_t pts) const {
    const double frames = static_cast<double>(ptsDistance(basePts_, pts)) * baseRate_ /
                          (static_cast<double>(units_.samples()) * kPtsClock);
    return baseIndex_ + std::llround(frames);
  }
  void rebase(std::int64_t pts, std::int64_t index, std::uint32_t rate) {
    hasBase_ = true;
    basePts_ = pts;
    baseIndex_ = index;
    baseRate_ = rate;
  }
  bool tooLong(std::int64_t frames, std::uint32_t rate) const {
    return frames * units_.samples() * kPtsClock >
           kLongestLossTicks * static_cast<std::int64_t>(rate);
  }

  void frameFound(const Item& f) {
    if (f.discontinuity) {
      settleByBytes(CountedBy::BytesAtDiscontinuity);
      hasBase_ = false;
    }
    if (!hasStretch_ && chain_.empty() && placed_ && f.contiguous) {
      std::int64_t index = last_ + 1;
      if (f.pts) {
        if (!hasBase_) rebase(*f.pts, index, f.format.sampleRate);
        const std::int64_t dated = indexOf(*f.pts);
        if (dated != index) {
          const std::int64_t missing = dated - index;
          if (!lossesVisible_ && missing > 0 && !tooLong(missing, f.format.sampleRate)) {
            // A program stream cannot show a lost pack whose bytes were whole frames; the
            // clock can.
            Item gap;
            gap.es = f.es;
            gap.file = f.file;
            emitStretch(gap, missing, CountedBy::Timestamps);
            index = dated;
          } else {
            discontinuityLine(index);
          }
        }
        rebase(*f.pts, index, f.format.sampleRate);
      }
      place(f, index);
      return;
    }
    if (!f.contiguous && !chain_.empty()) settleByBytes(CountedBy::Bytes);
    if (!f.contiguous && !hasStretch_) {
      // Bytes went missing between two good frames without leaving any behind.
      pendingStretch_ = Item{};
      pendingStretch_.es = f.es;
      pendingStretch_.file = f.file;
      hasStretch_ = true;
    }
    chain_.push_back(f);
    chainBytes_ += f.length;
    if (f.pts) {
      settleByTimestamps();
    } else if (chainBytes_ > kPendingLimit) {
      settleByBytes(CountedBy::Bytes);
    }
  }

  void stretchFound(const Item& s) {
    if (!chain_.empty()) settleByBytes(CountedBy::Bytes);
    if (s.end != StretchEnd::BeforeGoodFrame) {
      // The end of the track: a frame cut short is one frame (more when more of it is
      // there), junk is dropped.
      if (hasStretch_) settleByBytes(CountedBy::Bytes);
      emitStretch(s, units_.countByBytes(s.length, s.end, current_), CountedBy::Bytes);
      return;
    }
    if (hasStretch_) {
      // A loss with nothing left of it, then bad bytes: one stretch.
      pendingStretch_.length = s.es + s.length - pendingStretch_.es;
      if (pendingStretch_.reason == FrameFault::None) pendingStretch_.reason = s.reason;
      return;
    }
    pendingStretch_ = s;
    hasStretch_ = true;
  }

  // The last frame of the chain is dated: the chain sits just before it, the stretch fills
  // the frames between the last placed frame and the chain.
  void settleByTimestamps() {
    const Item& dated = chain_.back();
    if (!hasBase_) rebase(firstPts_ ? *firstPts_ : *dated.pts, 0, dated.format.sampleRate);
    const std::int64_t index = indexOf(*dated.pts);
    const std::int64_t first = index - static_cast<std::int64_t>(chain_.size()) + 1;
    if (!placed_ && first <= 0) {
      // Frames before the track's first timestamp: the target starts with them.
      origin_ = first;
      last_ = first - 1;
    }
    const std::int64_t missing = first - (last_ + 1);
    if (missing < 0 || tooLong(missing, dated.format.sampleRate)) {
      settleByBytes(CountedBy::BytesAtDiscontinuity);
      return;
    }
    const std::uint32_t rate = dated.format.sampleRate;
    const std::int64_t pts = *dated.pts;
    if (hasStretch_) emitStretch(pendingStretch_, missing, CountedBy::Timestamps);
    hasStretch_ = false;
    placeChain();
    rebase(pts, last_, rate);
  }

  // No timestamp to count by: the precise rules' byte count.
  void settleByBytes(CountedBy how) {
    if (hasStretch_) {
      std::int64_t frames = 0;
      if (pendingStretch_.length > 0)
        frames = units_.countByBytes(pendingStretch_.length, StretchEnd::BeforeGoodFrame, current_);
      if (!placed_) last_ = -1;
      emitStretch(pendingStretch_, frames, how);
      hasStretch_ = false;
    }
    const bool hadChain = !chain_.empty();
    std::optional<std::int64_t> pts;
    std::uint32_t rate = 0;
    if (hadChain) {
      pts = chain_.back().pts;
      rate = chain_.back().format.sampleRate;
    }
    if (!placed_ && hadChain) last_ = -1;
    placeChain();
    // A dated frame that the bytes placed starts the clock afresh.
    if (pts) rebase(*pts, last_, rate);
  }

  void placeChain() {
    for (const Item& f : chain_) place(f, last_ + 1);
    chain_.clear();
    chainBytes_ = 0;
  }

  // ------------------------------------------------------------------ the target and the log

  // Frames before the track's first timestamp start the target too, so the time line counts
  // from the first frame written.
  std::string frameName(std::int64_t index) const {
    // Built by appending: g++ 12 at -O2 takes "#" + std::to_string(...) for an overlapping
    // copy (-Wrestrict) and fails the Release build.
    std::string name = "#";
    name += std::to_string(index - origin_ + 1);
    name += " at ";
    name += clock().text(index - origin_);
    return name;
  }
  FrameClock clock() const { return {first_.sampleRate, units_.samples()}; }

  void discontinuityLine(std::int64_t index) {
    context_.log.append("Timestamp discontinuity at frame " + frameName(index) +
                        ": counted by bytes");
  }

  void place(const Item& f, std::int64_t index) {
    const Format& format = f.format;
    if (placed_ && !(format == current_))
      context_.log.append(
          formatChangeLine(index - origin_ + 1, clock().text(index - origin_), format));
    current_ = format;
    ++entries_;
    placed_ = true;
    last_ = index;
    previous_.assign(at(f.es), at(f.es) + f.length);
    write(at(f.es), f.length, 1);
  }

  void emitStretch(const Item& s, std::int64_t frames, CountedBy how) {
    const std::int64_t index = last_ + 1;
    if (frames == 0 && s.length == 0) return;  // nothing lost, nothing to say
    // The rest of a frame whose start was lost before the track's first good frame: the
    // clock has no place for it, so it stands for no frame and nothing takes its place.
    const bool leading = !placed_ && frames == 0 && s.end == StretchEnd::BeforeGoodFrame;
    ++context_.state.badCount;
    std::string line = "Bad frame " + frameName(index) + ", address " + std::to_string(s.file) +
                       ", " + std::to_string(s.length) + " bytes, " +
                       std::string(stretchReasonText(stretchReasonOf(s.reason)));
    if (s.end == StretchEnd::TrailingJunk) {
      line += ", after the last frame: dropped";
    } else if (leading) {
      line += ", before the first frame: dropped";
    } else {
      line += ": replaced by " + std::to_string(frames) + " frames (" + clock().text(frames) +
              "), counted by ";
      line += how == CountedBy::Timestamps ? "timestamps"
              : how == CountedBy::Bytes    ? "bytes"
                                           : "bytes at a timestamp discontinuity";
    }
    context_.log.append(line);
    const std::int64_t entries = leading ? 0 : 1;
    if (DamageObserver* damage = context_.inputs.damage)
      damage->stretch({entries_ + 1, s.file, s.length, frames, line, entries});
    entries_ += entries;
    context_.tellStretch({.index = index - origin_ + 1,
                          .entries = entries,
                          .offset = s.file,
                          .length = s.length,
                          .reason = stretchReasonOf(s.reason),
                          .frames = frames,
                          .dropped = leading || s.end == StretchEnd::TrailingJunk,
                          .taken = !cannotReplaceFirst_,
                          .byTimestamps = how == CountedBy::Timestamps});
    addedFrames_ += frames - entries;
    damagedFrames_ += frames;
    last_ += frames;
    if (frames == 0) return;
    const std::vector<std::uint8_t>& silence = silence_.of(current_);
    const bool useSilence =
        !silence.empty() && (context_.inputs.usesSilence() || previous_.empty());
    if (useSilence) {
      write(silence.data(), static_cast<std::int64_t>(silence.size()), frames);
    } else if (!previous_.empty()) {
      write(previous_.data(), static_cast<std::int64_t>(previous_.size()), frames);
    } else {
      cannotReplaceFirst_ = true;
    }
  }

  void write(const std::uint8_t* bytes, std::int64_t n, std::int64_t times) {
    written_ += times;
    if (cannotReplaceFirst_) return;
    if (!context_.target)
      context_.target.emplace(
          TargetFile::create(context_.inputs.targetPath, context_.replaceAllowed));
    for (std::int64_t i = 0; i < times; ++i) context_.target->file().writeBlock(bytes, n);
  }

  // Drops the track bytes nothing needs any more.
  void compact() {
    std::int64_t keep = inStretch_ ? searchFrom_ : p_;
    if (!chain_.empty()) keep = std::min(keep, chain_.front().es);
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
  const std::int64_t sourceSize_;
  const bool lossesVisible_;  // a transport stream's counters show every lost packet
  std::int64_t nextProgress_ = 0;

  // The track's bytes not yet done with: [esBase_, esEnd()).
  std::vector<std::uint8_t> es_;
  std::int64_t esBase_ = 0;
  std::deque<Chunk> chunks_;
  std::deque<Mark> marks_;
  std::deque<std::int64_t> losses_;
  std::optional<std::int64_t> firstPts_;

  // The scan.
  std::int64_t p_ = 0;
  bool inStretch_ = false;
  Item stretch_;
  bool stretchFrameLike_ = false;
  std::int64_t searchFrom_ = 0;
  std::int64_t lastGoodStart_ = -1;
  std::int64_t lastGoodEnd_ = -1;
  bool discontinuity_ = false;

  // The timeline: frame indices count from the track's first timestamp.
  bool placed_ = false;
  std::int64_t last_ = -1;  // the index of the last frame placed or replaced
  std::int64_t origin_ = 0;
  bool hasBase_ = false;
  std::int64_t basePts_ = 0;
  std::int64_t baseIndex_ = 0;
  std::uint32_t baseRate_ = 48000;
  bool hasStretch_ = false;
  Item pendingStretch_;
  std::vector<Item> chain_;
  std::int64_t chainBytes_ = 0;

  // The output.
  Format first_;
  Format current_;
  SilenceFrames silence_{context_.inputs.startDirectory,
                         [this](std::string line) { context_.log.append(std::move(line)); }};
  std::vector<std::uint8_t> previous_;
  bool cannotReplaceFirst_ = false;
  std::int64_t written_ = 0;
  std::int64_t addedFrames_ = 0;
  std::int64_t damagedFrames_ = 0;  // written in place of bad stretches
  // Good frames placed and stretches told, each one entry, as a raw stream's frame table
  // counts them: a damage map places the stretches by them.
  std::int64_t entries_ = 0;
};

}  // namespace

TrackSurvey surveyTracks(ByteFile& file, const SourceProbe& probe) {
  TrackSurvey survey;
  survey.probe = probe;
  SourceReader reader(file, file.size());
  Survey observer(file.size());
  demux(reader, probe, survey.tracks, observer);
  observer.finish();
  return survey;
}

TrackSurvey surveyTracks(const std::string& path, const SourceProbe& probe) {
  ByteFile file = ByteFile::openForReading(path);
  TrackSurvey survey = surveyTracks(file, probe);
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
  if (chosen->scrambled) {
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

PhaseResult repairContainer(RunContext& context, const SourceProbe& probe) {
  const std::string& path = context.inputs.sourcePath;
  context.state.sourceKind = probe.kind;
  const TrackSurvey survey = surveyTracks(context.sourceFile(), probe);
  std::string problem;
  const TrackInfo* chosen = chooseTrack(survey, context.inputs.track, &problem);
  if (chosen == nullptr) {
    context.notices.showError(path + ": " + problem);
    return PhaseResult::StoppedByCheck;
  }
  const TrackInfo track = *chosen;
  context.state.track = track;
  RunLog& log = context.log;
  const bool enhanced = track.codec == AudioCodec::EAc3;
  // An E-AC-3 track whose first bytes read as AC-3 frames has no slot shape to repair by.
  if (!track.formatKnown || (enhanced && track.eac3SlotBytes == 0)) {
    log.append("Error: wrong framelength: 0 bytes");
    return PhaseResult::StoppedOnData;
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
             (track.firstPts ? ptsClockText(*track.firstPts) : std::string("unknown")));
  log.append("Framelength: " + std::to_string(state.frameLength) + " bytes");
  log.append("Bitrate: " + std::to_string(state.bitrate) + " kbps");
  log.append("Sample rate: " + std::to_string(state.sampleRate) + " Hz");
  // The same silence, warnings and fallbacks as the raw stream's precise repair.
  const PhaseResult loaded = loadPreciseStreamReplacement(context);
  if (loaded != PhaseResult::Continue) return loaded;

  log.append("Scanning...");
  SourceReader reader(context.sourceFile(), context.sourceFile().size());
  context.progress.setMaximum(reader.size());
  state.badCount = 0;
  Ac3Units ac3;
  std::optional<Eac3Units> eac3;
  if (enhanced) eac3.emplace(state);
  ContainerPass pass(context, track, eac3 ? static_cast<TrackUnits&>(*eac3) : ac3, reader.size());
  std::vector<TrackInfo> tracks;
  demux(reader, probe, tracks, pass);
  return pass.finish();
}

}  // namespace tolvane::engine
