// Memory for the large buffers a run reads the source into, taken from the system in whole
// pages that are all put in place at once. A fresh buffer of megabytes otherwise costs the
// process one fault for each page it first touches, which on a virtual machine costs more than
// reading the bytes into it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane::engine {

class PageBuffer {
 public:
  PageBuffer() = default;
  // At least bytes bytes, uninitialised; throws std::bad_alloc.
  explicit PageBuffer(std::size_t bytes);
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  std::uint8_t* data() const { return data_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace tolvane::engine
