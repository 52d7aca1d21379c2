// The scan under the precise rules, for any codec's units (Units: unit_policy.h) and any
// source of bytes: a raw stream read through a SourceReader, or a container's track as its
// demultiplexer hands it on. A unit is good only when it starts where the previous good one
// ends and passes every check; a good unit of another section than the one before it starts
// that section (a broadcast switches at a programme boundary), and the stream starts in the
// first good unit's. The bytes between two good units are one bad stretch, handed on with the
// reason its first unit failed, checked against the section before it.
//
// The scan stops wherever its bytes run out and goes on from there when more have come, so
// a track that arrives packet by packet is scanned as it arrives, and decided exactly as the
// same bytes read whole would be: a unit is checked only once the bytes a check may need
// (Units::kLook) are there, or no more will come.
//
// Bytes has end() (the bytes there so far), whole() (no more will come), look(at, n,
// &available) and findSyncWord(from) (the first sync word at or after from with both its bytes
// there, else end()); it never has to look back before the last place it was asked for.
// Events has goodUnit(index, offset, bytes), stretchBegins(offset) where a stretch is found
// to begin, stretch(PreciseStretch) once its end is, sectionChange(index, section) (index 0:
// the section the stream starts in, where it is not the detected one) and stepped(index,
// position) after each entry. Both are template parameters so that nothing in
// the loop is a virtual call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/precise/precise_scan.h"
#include "engine/precise/unit_policy.h"

namespace tolvane::engine {

template <typename Units, typename Events>
class UnitScan {
 public:
  using Section = typename Units::Section;

  UnitScan(Events& events, Section detected) : events_(events), section_(std::move(detected)) {}

  // Scans as far as bytes allow.
  template <typename Bytes>
  void run(Bytes& bytes) {
    for (;;) {
      if (!inStretch_) {
        if (p_ >= bytes.end()) return;
        Section found = section_;
        std::size_t available = 0;
        const std::uint8_t* at = look(bytes, p_, &available);
        if (at == nullptr) return;
        const UnitCheck here = Units::check(at, available, section_, &found);
        if (here.fault == FrameFault::None) {
          enter(found, n_);
          events_.goodUnit(n_, p_, here.bytes);
          p_ += here.bytes;
          step();
          continue;
        }
        inStretch_ = true;
        stretch_ = PreciseStretch{};
        stretch_.index = n_;
        stretch_.offset = p_;
        stretch_.reason = here.fault;
        stretchBegan_ = Units::began(at, available, here.fault, section_);
        searchFrom_ = p_ + 1;
        events_.stretchBegins(p_);
      }
      if (!endStretch(bytes)) return;
    }
  }

  // Entries decided so far: good units and stretches.
  std::int64_t entries() const { return n_ - 1; }
  // The first byte the scan may still look at: nothing before it is needed any more.
  std::int64_t needsFrom() const { return inStretch_ ? searchFrom_ : p_; }

 private:
  // The bytes a check at at may need, once they are all there or no more will come; null
  // until then.
  template <typename Bytes>
  static const std::uint8_t* look(Bytes& bytes, std::int64_t at, std::size_t* available) {
    std::int64_t there = 0;
    const std::uint8_t* from = bytes.look(at, Units::kLook, &there);
    there = std::min(there, bytes.end() - at);
    if (there < Units::kLook && !bytes.whole()) return nullptr;
    *available = static_cast<std::size_t>(there);
    return from;
  }

  // Looks for the good unit that ends the stretch; false when the bytes ran out first.
  template <typename Bytes>
  bool endStretch(Bytes& bytes) {
    for (;;) {
      const std::int64_t j = bytes.findSyncWord(searchFrom_);
      if (j >= bytes.end()) {
        if (!bytes.whole()) {
          // A sync word's first byte may be the last one there.
          searchFrom_ = std::max(searchFrom_, bytes.end() - 1);
          return false;
        }
        stretch_.length = bytes.end() - stretch_.offset;
        stretch_.end = stretchBegan_ ? StretchEnd::PartialLastFrame : StretchEnd::TrailingJunk;
        finishStretch(bytes.end());
        return true;
      }
      Section found = section_;
      std::size_t available = 0;
      const std::uint8_t* at = look(bytes, j, &available);
      if (at == nullptr) {
        searchFrom_ = j;
        return false;
      }
      if (Units::check(at, available, section_, &found).fault == FrameFault::None) {
        // A stretch before the first good unit takes that unit's section, as every later one
        // takes the section of the unit before it.
        if (!seenGood_) enter(found, n_);
        stretch_.length = j - stretch_.offset;
        stretch_.end = StretchEnd::BeforeGoodFrame;
        finishStretch(j);
        return true;
      }
      searchFrom_ = j + 1;
    }
  }

  void finishStretch(std::int64_t next) {
    inStretch_ = false;
    events_.stretch(stretch_);
    p_ = next;
    step();
  }

  // The section a good unit belongs to; the stream's first good unit only says which section
  // the stream starts in.
  void enter(const Section& section, std::int64_t index) {
    if (!Units::sameSection(section, section_)) {
      section_ = section;
      events_.sectionChange(seenGood_ ? index : 0, section_);
    }
    seenGood_ = true;
  }

  void step() {
    events_.stepped(n_, p_);
    ++n_;
  }

  Events& events_;
  Section section_;        // the current one
  bool seenGood_ = false;  // a good unit has been found, and with it the first section
  std::int64_t p_ = 0;     // where the unit being checked begins
  std::int64_t n_ = 1;     // its entry number
  // The stretch being looked through: where the search for its end goes on from.
  bool inStretch_ = false;
  PreciseStretch stretch_;
  bool stretchBegan_ = false;  // a damaged unit began where it does
  std::int64_t searchFrom_ = 0;
};

}  // namespace tolvane::engine
