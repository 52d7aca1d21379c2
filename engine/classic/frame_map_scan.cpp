#include "engine/classic/frame_map_scan.h"

#include <algorithm>

namespace tolvane::engine {
namespace {

// Steps from one expected frame boundary to the next, by the sync word alone.
class BoundaryScan {
 public:
  BoundaryScan(RunContext& context, SourceReader& reader, ScanEvents& events)
      : context_(context),
        reader_(reader),
        events_(events),
        L_(context.state.frameLength),
        size_(reader.size()) {}

  void run();

 private:
  // One entry index used up: the progress display moves every kProgressEvery entries.
  void progressStep() {
    ++n_;
    if (n_ % kProgressEvery == 0) context_.progress.setPosition(n_ * L_);
  }
  std::int64_t intactRun();
  void search();
  void flushPendingSlots() {
    events_.pendingSlots(n_ - pending_, pending_);
    pending_ = 0;
    pendingSum_ = 0;
  }

  RunContext& context_;
  SourceReader& reader_;
  ScanEvents& events_;
  const std::int64_t L_;
  const std::int64_t size_;

  std::int64_t o_ = 0;    // where the entry being decided begins
  std::int64_t n_ = 1;    // its frame table index
  std::int64_t pos_ = 0;  // the read position the steps leave behind
  // The pending fragments: how many, and the sum of their lengths.
  std::int64_t pending_ = 0;
  std::int64_t pendingSum_ = 0;
};

// Intact frames with nothing pending, each a step that finds a sync word at its expected
// boundary: counted in the buffer without a call per frame. Returns how many.
std::int64_t BoundaryScan::intactRun() {
  // Only boundaries b with b + 2 <= size, as the single steps would read them.
  const std::int64_t room = (size_ - 2 - o_) / L_;
  if (room <= 0) return 0;
  std::int64_t available = 0;
  const std::uint8_t* p = reader_.look(o_, L_ + 2, &available);
  const std::int64_t count = std::min(room, (available - 2) / L_);
  std::int64_t k = 0;
  const std::uint8_t* b = p + L_;
  while (k < count && b[0] == kSyncByte0 && b[1] == kSyncByte1) {
    ++k;
    b += L_;
  }
  if (k == 0) return 0;
  events_.goodFrames(n_, o_, k);
  for (std::int64_t j = 0; j < k; ++j) progressStep();
  o_ += k * L_;
  pos_ = o_ + 2;  // just after the last sync word, as its step leaves it
  return k;
}

// No sync word where one must be: search from just past the entry's own sync word
// position for the next one. The bytes searched belong to a pending fragment.
void BoundaryScan::search() {
  const std::int64_t j = reader_.findSyncWord(o_ + 2);
  const bool found = j < size_;
  // k is what the search read: up to and including the sync word, or to the end.
  const std::int64_t k = found ? j - o_ : size_ - o_ - 2;
  ++pending_;
  pendingSum_ += k;
  o_ += k;
  pos_ = found ? o_ + 2 : size_;
  progressStep();
}

void BoundaryScan::run() {
  while (pos_ < size_) {
    if (pending_ == 0 && intactRun() > 0) continue;
    const std::int64_t b = o_ + L_;  // the expected boundary
    // Each of the three ways to end the scan writes an entry after the slots of fragments
    // still pending, which are never merged now: those slots come first.
    if (b >= size_ - 1 && pending_ > 0) flushPendingSlots();
    if (b > size_) {
      events_.badStretch(n_, o_, size_ - o_, true);
      ++context_.state.badCount;
      pos_ = size_;
      progressStep();
      continue;
    }
    if (b == size_) {
      std::int64_t available = 0;
      reader_.look(o_, L_, &available);  // the writer takes the frame from the buffer
      events_.goodFrames(n_, o_, 1);
      pos_ = size_;
      progressStep();
      continue;
    }
    if (b == size_ - 1) {
      // The boundary is the file's last byte: the frame keeps it, and the scan ends at once.
      events_.badStretch(n_, o_, size_ - o_, false);
      ++n_;
      pos_ = size_;
      break;
    }
    std::int64_t available = 0;
    const std::uint8_t* p = reader_.look(o_, L_ + 2, &available);
    if (p[L_] == kSyncByte0 && p[L_ + 1] == kSyncByte1) {
      if (pending_ > 0) {
        // The pending fragments become one bad stretch in the slot of the first of them.
        n_ -= pending_;
        events_.badStretch(n_, o_ - pendingSum_, pendingSum_, true);
        ++context_.state.badCount;
        ++n_;
        pending_ = 0;
        pendingSum_ = 0;
      }
      events_.goodFrames(n_, o_, 1);
      o_ += L_;
      pos_ = o_ + 2;
      progressStep();
      continue;
    }
    search();
  }
  if (pending_ > 0) flushPendingSlots();
  context_.state.totalFrames = n_ - 1;
}

}  // namespace

void scanFrameMap(RunContext& context, SourceReader& reader, ScanEvents& events) {
  context.progress.setMaximum(reader.size());
  context.state.badCount = 0;
  BoundaryScan(context, reader, events).run();
}

}  // namespace tolvane::engine
