// Table sections gathered from a PID's packets: a section is handed on whole, once, and only
// when its CRC holds, wherever packets cut it and whatever went missing around it.
#include "engine/container/psi_section.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/container/container_format.h"
#include "tests/support/stream_builder.h"

namespace tolvane::engine {
namespace {

using test::Bytes;

constexpr std::size_t kPayload = 184;

// A long section of size bytes in all, its CRC word last.
Bytes makeSection(std::size_t size, std::uint8_t seed) {
  Bytes s(size - 4);
  s[0] = 0x02;
  s[1] = static_cast<std::uint8_t>(0xB0 | ((size - 3) >> 8));
  s[2] = static_cast<std::uint8_t>(size - 3);
  for (std::size_t i = 3; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(seed + i * 7);
  const std::uint32_t crc = mpegCrc32(s.data(), s.size());
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<std::uint8_t>(crc >> shift));
  return s;
}

struct Packet {
  bool unitStart = false;
  Bytes payload;
};

// The sections one after another as a muxer puts them in packets: a packet in which a section
// begins starts with a pointer to it; the last packet ends in stuffing.
std::vector<Packet> packetize(const std::vector<Bytes>& sections) {
  Bytes all;
  std::vector<std::size_t> starts;
  for (const Bytes& s : sections) {
    starts.push_back(all.size());
    all.insert(all.end(), s.begin(), s.end());
  }
  std::vector<Packet> packets;
  for (std::size_t at = 0; at < all.size();) {
    Packet p;
    std::size_t room = kPayload;
    for (std::size_t start : starts) {
      if (start >= at && start < at + kPayload - 1) {
        p.unitStart = true;
        p.payload.push_back(static_cast<std::uint8_t>(start - at));
        room = kPayload - 1;
        break;
      }
    }
    const std::size_t n = std::min(room, all.size() - at);
    p.payload.insert(p.payload.end(), all.begin() + static_cast<std::ptrdiff_t>(at),
                     all.begin() + static_cast<std::ptrdiff_t>(at + n));
    p.payload.resize(kPayload, 0xFF);
    packets.push_back(p);
    at += n;
  }
  return packets;
}

TEST(SectionAssemblerTest, HandsOnWholeSectionsWhoseCrcHolds) {
  const Bytes two = makeSection(300, 1);    // runs over two packets
  const Bytes three = makeSection(500, 2);  // over three
  const Bytes small = makeSection(30, 3);
  const Bytes edge = makeSection(181, 4);  // the next section's header is cut after 2 bytes
  const Bytes after = makeSection(100, 5);

  struct Case {
    const char* name;
    std::vector<Bytes> sections;
    int lose;     // the packet that goes missing (-1: none); the PID's counter shows it
    bool silent;  // the loss does not show: no gap is told
    int flip;     // a byte flipped in the first section (-1: none)
    std::vector<Bytes> expected;
  };
  const Case cases[] = {
      {"a section across two packets", {two}, -1, false, -1, {two}},
      {"a section across three packets", {three}, -1, false, -1, {three}},
      {"sections back to back, ending and beginning in one packet",
       {two, small, three},
       -1,
       false,
       -1,
       {two, small, three}},
      {"a header cut between packets", {edge, after}, -1, false, -1, {edge, after}},
      {"a CRC that fails", {two, small}, -1, false, 150, {small}},
      {"the middle packet lost: the next section after the pointer",
       {three, small},
       1,
       false,
       -1,
       {small}},
      {"the middle packet lost unseen: the CRC finds it", {three}, 1, true, -1, {}},
      {"the first packet lost: its section's rest is not one", {two, small}, 0, false, -1, {small}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> sections = c.sections;
    if (c.flip >= 0) sections[0][static_cast<std::size_t>(c.flip)] ^= 0x20;
    const std::vector<Packet> packets = packetize(sections);
    SectionAssembler assembler;
    std::vector<Bytes> got;
    const SectionAssembler::Handler keep = [&](const std::uint8_t* s, std::size_t n) {
      got.emplace_back(s, s + n);
    };
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (static_cast<int>(i) == c.lose) {
        if (!c.silent) assembler.gap();
        continue;
      }
      assembler.push(packets[i].payload.data(), packets[i].payload.size(), packets[i].unitStart,
                     keep);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(SectionAssemblerTest, ReadsTheVersionAndWhetherATableIsInForce) {
  Bytes s = makeSection(40, 9);
  s[3] = 0x12;
  s[4] = 0x34;
  s[5] = 0xC0 | (13 << 1) | 0;
  const SectionHeader h = sectionHeader(s.data());
  EXPECT_EQ(h.tableId, 0x02);
  EXPECT_EQ(h.idExtension, 0x1234);
  EXPECT_EQ(h.version, 13);
  EXPECT_FALSE(h.current);
  s[5] |= 0x01;
  EXPECT_TRUE(sectionHeader(s.data()).current);
}

}  // namespace
}  // namespace tolvane::engine
