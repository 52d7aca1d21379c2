#include "engine/io/source_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/format/ac3_frame.h"
#include "engine/io/io_error.h"

namespace tolvane::engine {
namespace {
constexpr std::size_t kPageSize = 4096;
}  // namespace

SourceReader::SourceReader(ByteFile& file, std::int64_t size) : file_(file), size_(size) {
  // A source smaller than a block gets a buffer of its own size: small runs stay cheap.
  const std::int64_t block = std::min(kBlock, std::max<std::int64_t>(size, 1));
  const std::size_t bytes =
      (static_cast<std::size_t>(kMaxLook + block) + kPageSize - 1) / kPageSize * kPageSize;
  buffer_ = PageBuffer(bytes);
}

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
    if (keep > 0) {
      std::memmove(buffer_.data() + kMaxLook - keep,
                   buffer_.data() + (validTo_ - keep - bufferStart_),
                   static_cast<std::size_t>(keep));
    }
    bufferStart_ = validTo_ - kMaxLook;
    validFrom_ = validTo_ - keep;
    const std::int64_t want = std::min(block, size_ - validTo_);
    std::int64_t got = 0;
    while (got < want) {
      const std::int64_t r =
          file_.readAt(buffer_.data() + kMaxLook + got, want - got, validTo_ + got);
      if (r == 0) break;
      got += r;
    }
    validTo_ += got;
    // The file has become shorter since the run took its size.
    if (got < want) throw makeIoError(kReadBeyondEnd, file_.path());
  }
  *available = validTo_ - from;
  return buffer_.data() + (from - bufferStart_);
}

}  // namespace tolvane::engine
