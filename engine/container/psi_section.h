// Table sections as a transport stream carries them: a section may start anywhere in a
// packet's payload (a pointer field says where, in a packet that starts one), run on through
// as many packets as its length needs, and be followed by another in the same packet. A
// program map with many streams and long descriptors spans two packets or more on a real
// channel, so a table is read only once it is whole, and believed only when its CRC holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tolvane::engine {

// The parts of a long section's header the walk decides by.
struct SectionHeader {
  int tableId = 0;
  int idExtension = 0;  // the transport stream id of a program table, a map's program number
  int version = 0;
  bool current = true;  // false: a table sent ahead, not in force yet
};
SectionHeader sectionHeader(const std::uint8_t* section);

// Gathers the sections of one PID.
class SectionAssembler {
 public:
  // A whole section (CRC word included) whose CRC holds.
  using Handler = std::function<void(const std::uint8_t* section, std::size_t size)>;

  // The payload of the PID's next packet. unitStart: the packet's payload begins with a
  // pointer field. A section whose CRC fails is dropped, as is a section a gap cut.
  void push(const std::uint8_t* payload, std::size_t n, bool unitStart, const Handler& handler);
  // Packets of the PID went missing: the section being gathered is incomplete.
  void gap() { pending_.clear(); }

 private:
  // Takes bytes from [p, end) into the pending section; returns how many it took.
  std::size_t gather(const std::uint8_t* p, const std::uint8_t* end, const Handler& handler);
  // Sections starting at p, one after another, up to stuffing or end.
  void startSections(const std::uint8_t* p, const std::uint8_t* end, const Handler& handler);

  std::vector<std::uint8_t> pending_;  // a section begun, not yet whole
};

}  // namespace tolvane::engine
