#include "engine/precise/precise_scan.h"

#include <algorithm>

namespace tolvane::engine {
namespace {

// Steps from one good frame to the next, each checked whole (header and both CRCs).
class CheckedFrameScan {
 public:
  CheckedFrameScan(RunContext& context, SourceReader& reader, PreciseEvents& events)
      : context_(context),
        reader_(reader),
        events_(events),
        size_(reader.size()),
        format_{context.state.sampleRate, context.state.bitrate, context.state.channelMode,
                context.state.lfeOn} {}

  void run() {
    while (p_ < size_) {
      FrameFormat format;
      const FrameCheck here = check(p_, &format);
      if (here.fault == FrameFault::None) {
        enter(format, n_);
        const auto length = static_cast<std::int64_t>(here.frameBytes);
        events_.goodFrame(n_, p_, length);
        p_ += length;
        step();
        continue;
      }
      const bool frameLike = looksLikeFrameStart(p_, here.fault);
      const std::int64_t next = nextGoodFrame(p_ + 1);
      if (!seenGood_ && next < size_) {
        // A stretch before the first good frame takes that frame's format, as every later one
        // takes the format of the frame before it.
        check(next, &format);
        enter(format, n_);
      }
      PreciseStretch s;
      s.index = n_;
      s.offset = p_;
      s.length = next - p_;
      s.reason = here.fault;
      if (next < size_) {
        s.end = StretchEnd::BeforeGoodFrame;
      } else if (frameLike) {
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
  // A good frame of any format at at; its format in *format when there is one. The fault,
  // where there is none, is the one a frame of the current format would have.
  FrameCheck check(std::int64_t at, FrameFormat* format) {
    std::int64_t available = 0;
    const std::uint8_t* bytes =
        reader_.look(at, static_cast<std::int64_t>(kLargestFrameBytes), &available);
    const auto n = static_cast<std::size_t>(std::min(available, size_ - at));
    Ac3Header h;
    const FrameCheck any = checkAnyFrame(bytes, n, &h);
    if (any.fault == FrameFault::None) {
      *format = frameFormatOf(h);
      return any;
    }
    return checkFrame(bytes, n, format_.stream());
  }

  // The section a good frame belongs to; the stream's first good frame only says which
  // format the stream starts in.
  void enter(const FrameFormat& format, std::int64_t index) {
    if (!(format == format_)) {
      format_ = format;
      events_.formatChange(seenGood_ ? index : 0, format_);
    }
    seenGood_ = true;
  }

  // Whether a frame of the stream began at at, damaged: its header was good, or only its
  // sync word is gone and its code byte still has the stream's rate and bitrate. Junk after
  // the last frame is neither, and is dropped rather than made into frames.
  bool looksLikeFrameStart(std::int64_t at, FrameFault fault) {
    if (fault == FrameFault::Crc || fault == FrameFault::Truncated) return true;
    if (fault != FrameFault::Sync || size_ - at <= kCodeByteOffset) return false;
    std::int64_t available = 0;
    const std::uint8_t code = reader_.look(at, kCodeByteOffset + 1, &available)[kCodeByteOffset];
    const std::size_t fscod = code >> 6;
    const std::size_t pair = (code & 0x3F) / 2;
    return fscod < kSampleRateByFscod.size() && pair < kBitrateByCodePair.size() &&
           kSampleRateByFscod[fscod] == format_.sampleRate &&
           kBitrateByCodePair[pair] == format_.bitrate;
  }

  // The first good frame at or after from; size_ when there is none.
  std::int64_t nextGoodFrame(std::int64_t from) {
    FrameFormat format;
    for (std::int64_t j = reader_.findSyncWord(from); j < size_; j = reader_.findSyncWord(j + 1)) {
      if (check(j, &format).fault == FrameFault::None) return j;
    }
    return size_;
  }

  void step() {
    ++n_;
    if (n_ % kProgressEvery == 0) context_.progress.setPosition(p_);
  }

  RunContext& context_;
  SourceReader& reader_;
  PreciseEvents& events_;
  const std::int64_t size_;
  FrameFormat format_;     // the current section's
  bool seenGood_ = false;  // a good frame has been found, and with it the first section
  std::int64_t p_ = 0;     // where the frame being checked begins
  std::int64_t n_ = 1;     // its entry number
};

}  // namespace

void scanPrecise(RunContext& context, SourceReader& reader, PreciseEvents& events) {
  context.progress.setMaximum(reader.size());
  context.state.badCount = 0;
  CheckedFrameScan(context, reader, events).run();
}

std::string preciseStretchLine(const PreciseStretch& s, const FrameClock& clock,
                               std::string_view countedBy) {
  std::string line = "Bad frame #" + std::to_string(s.index) + " at " + clock.text(s.position) +
                     ", address " + std::to_string(s.offset) + ", " + std::to_string(s.length) +
                     " bytes, " + std::string(stretchReasonText(stretchRecordOf(s).reason));
  if (s.end == StretchEnd::TrailingJunk) return line + ", after the last frame: dropped";
  if (s.beforeFirst) return line + ", before the first frame: dropped";
  line += ": replaced by " + std::to_string(s.frames) + " frames (" + clock.text(s.frames) + ")";
  if (!countedBy.empty()) line += ", counted by " + std::string(countedBy);
  return line;
}

}  // namespace tolvane::engine
