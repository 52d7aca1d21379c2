#include "engine/container/psi_section.h"

#include <algorithm>

#include "engine/container/container_format.h"
#include "engine/container/mpeg_tables.h"

namespace tolvane::engine {
namespace {

std::size_t sectionSize(const std::uint8_t* s) {
  return static_cast<std::size_t>(mpeg::kSectionHeader + (((s[1] & 0x0F) << 8) | s[2]));
}

}  // namespace

SectionHeader sectionHeader(const std::uint8_t* s) {
  SectionHeader h;
  h.tableId = s[0];
  h.idExtension = (s[3] << 8) | s[4];
  h.version = (s[5] >> 1) & 0x1F;
  h.current = (s[5] & 0x01) != 0;
  return h;
}

void SectionAssembler::push(const std::uint8_t* payload, std::size_t n, bool unitStart,
                            const Handler& handler) {
  const std::uint8_t* end = payload + n;
  if (!unitStart) {
    if (!pending_.empty()) gather(payload, end, handler);
    return;
  }
  if (n == 0) return;
  const std::uint8_t* p = payload + 1;
  const std::uint8_t* start = p + payload[0];
  if (start > end) {
    // A pointer past its packet: nothing in it can be placed.
    pending_.clear();
    return;
  }
  // The bytes before the pointer's place end the section begun before.
  if (!pending_.empty()) {
    const std::size_t taken = gather(p, start, handler);
    // What the earlier packets promised did not end where this one says the next begins.
    if (taken < static_cast<std::size_t>(start - p) || !pending_.empty()) pending_.clear();
  }
  startSections(start, end, handler);
}

std::size_t SectionAssembler::gather(const std::uint8_t* p, const std::uint8_t* end,
                                     const Handler& handler) {
  const auto have = static_cast<std::ptrdiff_t>(end - p);
  // The length is in the first three bytes, which may themselves be split.
  std::ptrdiff_t taken = 0;
  if (pending_.size() < static_cast<std::size_t>(mpeg::kSectionHeader)) {
    taken = std::min<std::ptrdiff_t>(
        have, mpeg::kSectionHeader - static_cast<std::ptrdiff_t>(pending_.size()));
    pending_.insert(pending_.end(), p, p + taken);
    if (pending_.size() < static_cast<std::size_t>(mpeg::kSectionHeader))
      return static_cast<std::size_t>(taken);
  }
  const std::size_t size = sectionSize(pending_.data());
  if (size > static_cast<std::size_t>(mpeg::kMaxSectionBytes)) {
    pending_.clear();
    return static_cast<std::size_t>(have);
  }
  const auto more =
      std::min<std::ptrdiff_t>(have - taken, static_cast<std::ptrdiff_t>(size - pending_.size()));
  pending_.insert(pending_.end(), p + taken, p + taken + more);
  taken += more;
  if (pending_.size() == size) {
    if (mpegCrc32(pending_.data(), size) == 0) handler(pending_.data(), size);
    pending_.clear();
  }
  return static_cast<std::size_t>(taken);
}

void SectionAssembler::startSections(const std::uint8_t* p, const std::uint8_t* end,
                                     const Handler& handler) {
  pending_.clear();
  while (p < end && *p != mpeg::kStuffingTableId) {
    pending_.push_back(*p);
    p += 1 + gather(p + 1, end, handler);
    if (!pending_.empty()) return;  // runs on into the next packet
  }
}

}  // namespace tolvane::engine
