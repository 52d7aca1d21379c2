#include "engine/io/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

namespace tolvane::engine {
namespace {

// The size of a huge page where the system offers them: a buffer made of these is put in
// place with one fault for each 2 MiB instead of one for each 4 KiB.
constexpr std::size_t kHugePage = 2 << 20;

}  // namespace

PageBuffer::PageBuffer(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t wanted = (std::max<std::size_t>(bytes, 1) + page - 1) / page * page;
  // A buffer smaller than a huge page takes small ones: a huge page would hold more memory
  // than asked for.
  const bool huge = wanted >= kHugePage;
  // Room to start on a huge page's boundary; what lies before it is given back.
  mapped_ = huge ? (wanted + kHugePage - 1) / kHugePage * kHugePage + kHugePage : wanted;
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    mapped_ = 0;
    throw std::bad_alloc();
  }
  data_ = static_cast<std::uint8_t*>(p);
  if (huge) {
    auto* aligned = reinterpret_cast<std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(data_) + kHugePage - 1) / kHugePage * kHugePage);
    if (aligned != data_) ::munmap(data_, static_cast<std::size_t>(aligned - data_));
    mapped_ -= static_cast<std::size_t>(aligned - data_);
    data_ = aligned;
#ifdef MADV_HUGEPAGE
    ::madvise(data_, mapped_, MADV_HUGEPAGE);
#endif
  }
  // Both are hints: a system without huge pages, or too old to fill a range at once (built
  // or running), gives the same memory page by page as it is first touched.
#ifdef MADV_POPULATE_WRITE
  ::madvise(data_, wanted, MADV_POPULATE_WRITE);
#endif
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

}  // namespace tolvane::engine
