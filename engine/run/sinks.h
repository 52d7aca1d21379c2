// What a run needs from its front end: a run log, a progress display and the two
// kinds of message box. Each front end backs these with its own widgets or streams.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane::engine {

enum class Answer { Yes, No };

class RunLogSink {
 public:
  virtual ~RunLogSink() = default;
  virtual void clear() = 0;
  virtual void append(std::string_view line) = 0;
};

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void setMinimum(std::int32_t value) = 0;
  virtual void setMaximum(std::int32_t value) = 0;
  virtual void setPosition(std::int32_t value) = 0;
};

class NoticeSink {
 public:
  virtual ~NoticeSink() = default;
  // Tells the user why the run stopped; returns once the user has seen it.
  virtual void showError(std::string_view text) = 0;
  // Asks a yes/no question; anything but an explicit yes is No.
  virtual Answer ask(std::string_view text) = 0;
};

// Why the first frame of a bad stretch failed, as far as the rules in use can tell.
enum class StretchReason {
  NoSyncWord,        // no sync word where a frame had to begin
  WrongHeader,       // the header names another rate, bitrate or bitstream
  CrcError,          // a CRC word does not check
  CutShort,          // the source ends inside the frame
  TrailingByte,      // the default rules' last frame that keeps the file's last byte
  PendingFragments,  // the default rules' slots of fragments never merged: no bytes, no frame
  Lost,              // a container's track lost bytes here and nothing of them is left
  Scrambled,         // a container's track was scrambled here: its bytes cannot be read
};

// The words a report uses for a reason, the same the precise log uses where it has one.
constexpr std::string_view stretchReasonText(StretchReason reason) {
  switch (reason) {
    case StretchReason::NoSyncWord:
      return "no sync word";
    case StretchReason::WrongHeader:
      return "wrong header";
    case StretchReason::CrcError:
      return "CRC error";
    case StretchReason::CutShort:
      return "cut short";
    case StretchReason::TrailingByte:
      return "trailing byte";
    case StretchReason::PendingFragments:
      return "pending fragments";
    case StretchReason::Scrambled:
      return "scrambled";
    case StretchReason::Lost:
      return "lost";
  }
  return "";
}

// How a stretch's frames were counted: by its bytes (every raw stream's are), by a
// container's clock on both sides of it, or not at all (a container's loss that left neither
// a timestamp nor a byte to count it by).
enum class StretchCounting { Bytes, Clock, NotCounted };

// One bad stretch as the pass decided it, with the frames put in its place and its place on
// the repaired stream: what the log line, a report for programs and a damage map all read,
// so that nobody has to read it back out of the log's text or work out its place again.
struct StretchRecord {
  std::int64_t index = 0;  // the frame number the log gives it
  // Frame numbers it stands for: more only for pending fragments; 0 for the rest of a frame
  // before a container track's first good frame, which the track's clock gives no place.
  std::int64_t entries = 1;
  std::int64_t offset = 0;  // bytes, in the source
  std::int64_t length = 0;  // bytes
  StretchReason reason = StretchReason::NoSyncWord;
  // Replacement frames the rules put in its place: 0 for bytes dropped.
  std::int64_t frames = 0;
  bool counted = true;      // adds to "Sum of the bad frames"
  bool accidental = false;  // no whole number of lost sectors explains its length
  // Bytes after the last frame that hold none, or in a container the rest of a frame before
  // the track's first: nothing takes their place.
  bool dropped = false;
  // The writer had stopped ("Failed.") before it: no frames for it. "Added frames: " is the
  // sum of frames - entries over the records taken, under the default rules leaving out the
  // accidental ones, as their count rule does.
  bool taken = true;
  StretchCounting countedBy = StretchCounting::Bytes;
  // Frames of the repaired stream before its first, good ones and those put in place of
  // earlier stretches: with the run's frame clock, where it starts (and frames, how long).
  std::int64_t position = 0;
};

class StretchSink {
 public:
  virtual ~StretchSink() = default;
  // Called in frame number order, once for each stretch, as soon as its frames are decided.
  virtual void stretch(const StretchRecord& record) = 0;
};

struct RunSinks {
  RunLogSink& log;
  ProgressSink& progress;
  NoticeSink& notices;
  StretchSink* stretches = nullptr;  // optional: only front ends that report to programs
};

}  // namespace tolvane::engine
