#include "engine/io/source_reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/format/ac3_frame.h"
#include "engine/io/file_system.h"
#include "engine/io/io_error.h"

namespace tolvane::engine {
namespace {
constexpr std::size_t kPageSize = 4096;

// Reads up to want bytes at from into into; fewer only at the end of the file.
std::int64_t readBlock(ByteFile& file, std::uint8_t* into, std::int64_t from, std::int64_t want) {
  std::int64_t got = 0;
  while (got < want) {
    const std::int64_t r = file.readAt(into + got, want - got, from + got);
    if (r == 0) break;
    got += r;
  }
  return got;
}

}  // namespace

// One read at a time, asked for by the scan's thread and taken by it when it needs the bytes.
// A read that fails hands its error over, to be raised where the scan would have read.
class SourceReader::ReadAhead {
 public:
  explicit ReadAhead(ByteFile& file) : file_(file), thread_([this] { serve(); }) {}
  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  bool asked() const { return asked_; }
  std::int64_t from() const { return from_; }

  void ask(std::uint8_t* into, std::int64_t from, std::int64_t want) {
    {
      std::lock_guard lock(mutex_);
      into_ = into;
      from_ = from;
      want_ = want;
      done_ = false;
      asked_ = true;
    }
    changed_.notify_all();
  }

  // Waits for the read asked for; the bytes it got.
  std::int64_t take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    asked_ = false;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return got_;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return quit_ || (asked_ && !done_); });
      if (quit_) return;
      std::uint8_t* const into = into_;
      const std::int64_t from = from_;
      const std::int64_t want = want_;
      lock.unlock();
      std::int64_t got = 0;
      std::exception_ptr error;
      try {
        got = readBlock(file_, into, from, want);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      got_ = got;
      error_ = error;
      done_ = true;
      changed_.notify_all();
    }
  }

  ByteFile& file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;  // a read has been asked for and not yet taken
  bool done_ = false;   // it has ended
  bool quit_ = false;
  std::uint8_t* into_ = nullptr;
  std::int64_t from_ = 0;
  std::int64_t want_ = 0;
  std::int64_t got_ = 0;
  std::exception_ptr error_;
  std::thread thread_;  // last: it starts once everything it uses is in place
};

SourceReader::SourceReader(ByteFile& file, std::int64_t size) : file_(file), size_(size) {
  // A source smaller than a block gets a buffer of its own size: small runs stay cheap.
  const std::int64_t block = std::min(kBlock, std::max<std::int64_t>(size, 1));
  const std::size_t bytes =
      (static_cast<std::size_t>(kMaxLook + block) + kPageSize - 1) / kPageSize * kPageSize;
  buffer_ = PageBuffer(bytes);
  if (size > block && usingSystemFileSystem()) spare_ = PageBuffer(bytes);
}

SourceReader::~SourceReader() = default;

std::int64_t SourceReader::findSyncWord(std::int64_t from) {
  std::int64_t j = from;
  while (j + 1 < size_) {
    std::int64_t available = 0;
    const std::uint8_t* p = look(j, 2, &available);
    // Candidates whose second byte is in the buffer too.
    const auto span = static_cast<std::size_t>(std::min(available, size_ - j) - 1);
    for (std::size_t at = 0; at < span;) {
      const auto* hit =
          static_cast<const std::uint8_t*>(std::memchr(p + at, kSyncByte0, span - at));
      if (hit == nullptr) break;
      if (hit[1] == kSyncByte1) return j + (hit - p);
      at = static_cast<std::size_t>(hit - p) + 1;
    }
    j += static_cast<std::int64_t>(span);
  }
  return size_;
}

const std::uint8_t* SourceReader::lookSlow(std::int64_t from, std::int64_t n,
                                           std::int64_t* available) {
  const std::int64_t wanted = std::min(from + n, size_);
  if (from >= validFrom_ && wanted <= validTo_) {
    *available = validTo_ - from;
    return buffer_.data() + (from - bufferStart_);
  }
  if (dropHook_) dropHook_();
  const std::int64_t block = std::min(kBlock, std::max<std::int64_t>(size_, 1));
  while (validTo_ < wanted) {
    // Keep [from, validTo_) just in front of where the next block goes, so that every block
    // lands on a page boundary of the buffer.
    const std::int64_t keep = std::max<std::int64_t>(validTo_ - std::max(from, validFrom_), 0);
    const std::int64_t want = std::min(block, size_ - validTo_);
    const std::int64_t got = nextBlock(keep, want);
    bufferStart_ = validTo_ - kMaxLook;
    validFrom_ = validTo_ - keep;
    validTo_ += got;
    // The file has become shorter since the run took its size.
    if (got < want) throw makeIoError(kReadBeyondEnd, file_.path());
    if (spare_.data() != nullptr && validTo_ < size_) {
      if (!ahead_) ahead_ = std::make_unique<ReadAhead>(file_);
      ahead_->ask(spare_.data() + kMaxLook, validTo_, std::min(block, size_ - validTo_));
    }
  }
  *available = validTo_ - from;
  return buffer_.data() + (from - bufferStart_);
}

std::int64_t SourceReader::nextBlock(std::int64_t keep, std::int64_t want) {
  const std::uint8_t* kept = buffer_.data() + (validTo_ - keep - bufferStart_);
  if (ahead_ && ahead_->asked()) {
    const bool ours = ahead_->from() == validTo_;
    const std::int64_t got = ahead_->take();
    if (ours) {
      if (keep > 0)
        std::memcpy(spare_.data() + kMaxLook - keep, kept, static_cast<std::size_t>(keep));
      std::swap(buffer_, spare_);
      return got;
    }
  }
  if (keep > 0)
    std::memmove(buffer_.data() + kMaxLook - keep, kept, static_cast<std::size_t>(keep));
  return readBlock(file_, buffer_.data() + kMaxLook, validTo_, want);
}

}  // namespace tolvane::engine
