// The source as one pass reads it: blocks of almost 2 MiB at block-aligned offsets, read once into
// one aligned buffer, so that the scan looks at the bytes and the writer writes good frames
// from the very memory the scan looked at. A short tail of the previous block is kept in
// front of each new block, enough for the entry the scan is still deciding. While the scan
// works on one block, the next is read into a second buffer by a thread of the reader's own:
// copying a block out of the page cache then costs the scan no time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/io/byte_file.h"
#include "engine/io/page_buffer.h"

namespace tolvane::engine {

class SourceReader {
 public:
  // The most a caller may ask to see at once: a frame and the two bytes after it, with room.
  static constexpr std::int64_t kMaxLook = 16 << 10;
  // A block and the kept tail fill one 2 MiB huge page exactly: a block of 2 MiB would take
  // two, twice the memory, in each of the two buffers.
  static constexpr std::int64_t kBlock = (2 << 20) - kMaxLook;

  // Reads file from offset 0, of which size bytes are taken to be there (the size the run
  // took once at its start).
  SourceReader(ByteFile& file, std::int64_t size);
  ~SourceReader();
  SourceReader(const SourceReader&) = delete;
  SourceReader& operator=(const SourceReader&) = delete;

  std::int64_t size() const { return size_; }

  // Bytes [from, from + n) of the source, or as many of them as the source has; n is at most
  // kMaxLook unless the bytes are already in the buffer. from must never go back: the bytes
  // before the last from asked for may be gone. *available receives how many bytes from
  // `from` on the buffer holds (at least min(n, size - from)).
  const std::uint8_t* look(std::int64_t from, std::int64_t n, std::int64_t* available) {
    if (from >= validFrom_ && from + n <= validTo_) {
      *available = validTo_ - from;
      return buffer_.data() + (from - bufferStart_);
    }
    return lookSlow(from, n, available);
  }

  // Bytes [from, from + n) that the last look made available, for a consumer that writes
  // what the scan has decided: from must not be before the last look's from.
  const std::uint8_t* bytes(std::int64_t from) const {
    return buffer_.data() + (from - bufferStart_);
  }

  // The first position j >= from where the bytes j and j + 1 are the sync word 0x0B 0x77;
  // size() when there is none. Looks at the bytes from from on, so from must not go back.
  std::int64_t findSyncWord(std::int64_t from);

  // Called before the bytes behind the next look are dropped, so that a consumer can take
  // out of the buffer whatever it still needs.
  void onDrop(std::function<void()> hook) { dropHook_ = std::move(hook); }

 private:
  class ReadAhead;

  const std::uint8_t* lookSlow(std::int64_t from, std::int64_t n, std::int64_t* available);
  // Reads the block at validTo_ into buffer_, behind the kept bytes; how many bytes came.
  std::int64_t nextBlock(std::int64_t keep, std::int64_t want);

  ByteFile& file_;
  std::int64_t size_;
  PageBuffer buffer_;
  PageBuffer spare_;                  // where the block after buffer_'s is being read
  std::unique_ptr<ReadAhead> ahead_;  // none for a source of one block, or under a test's
                                      // own file system, whose calls must stay in order
  std::int64_t bufferStart_ = 0;      // file offset of buffer_[0]
  std::int64_t validFrom_ = 0;        // file offsets held: [validFrom_, validTo_)
  std::int64_t validTo_ = 0;
  std::function<void()> dropHook_;
};

}  // namespace tolvane::engine
