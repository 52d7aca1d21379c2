// The precise scan decides a stream the same whether its bytes are there from the start (a raw
// file) or arrive piece by piece (a container's track, packet by packet): whatever the pieces,
// wherever they cut a unit, a sync word or a section's window.
#include "engine/precise/unit_scan.h"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/format/eac3_frame.h"
#include "engine/precise/unit_policy.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/eac3_builder.h"
#include "tests/support/stream_builder.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using Lines = std::vector<std::string>;

// The stream's first `there` bytes; whole once no more will come.
class PieceBytes {
 public:
  explicit PieceBytes(const Bytes& data) : data_(data) {}
  void add(std::int64_t n) { there_ = std::min(there_ + n, size()); }
  void close() { whole_ = true; }
  std::int64_t size() const { return static_cast<std::int64_t>(data_.size()); }

  std::int64_t end() const { return there_; }
  bool whole() const { return whole_; }
  const std::uint8_t* look(std::int64_t at, std::int64_t, std::int64_t* available) const {
    *available = there_ - at;
    return data_.data() + at;
  }
  std::int64_t findSyncWord(std::int64_t from) const {
    for (std::int64_t j = from; j + 1 < there_; ++j) {
      if (data_[static_cast<std::size_t>(j)] == 0x0B &&
          data_[static_cast<std::size_t>(j) + 1] == 0x77)
        return j;
    }
    return there_;
  }

 private:
  const Bytes& data_;
  std::int64_t there_ = 0;
  bool whole_ = false;
};

template <typename Units>
struct Recorder {
  void goodUnit(std::int64_t index, std::int64_t offset, std::int64_t bytes) {
    lines.push_back("unit " + std::to_string(index) + " at " + std::to_string(offset) + ", " +
                    std::to_string(bytes));
  }
  void stretchBegins(std::int64_t offset) { lines.push_back("from " + std::to_string(offset)); }
  void stretch(const PreciseStretch& s) {
    lines.push_back("stretch " + std::to_string(s.index) + " at " + std::to_string(s.offset) +
                    ", " + std::to_string(s.length) + ", fault " +
                    std::to_string(static_cast<int>(s.reason)) + ", end " +
                    std::to_string(static_cast<int>(s.end)));
  }
  void sectionChange(std::int64_t index, const typename Units::Section& section) {
    const FrameFormat f = Units::formatOf(section);
    lines.push_back("section " + std::to_string(index) + ": " + std::to_string(f.bitrate) + " " +
                    layoutText(f.acmod, f.lfeon));
  }
  void stepped(std::int64_t, std::int64_t) {}
  Lines lines;
};

// The events of a scan fed piece bytes at a time (0: all at once).
template <typename Units>
Lines scanned(const Bytes& stream, const typename Units::Section& detected, std::int64_t piece) {
  Recorder<Units> events;
  UnitScan<Units, Recorder<Units>> scan(events, detected);
  PieceBytes bytes(stream);
  while (bytes.end() < bytes.size()) {
    bytes.add(piece == 0 ? bytes.size() : piece);
    scan.run(bytes);
  }
  bytes.close();
  scan.run(bytes);
  return events.lines;
}

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const test::HeaderFields k448 = test::fields(0, 30, 7, 1);  // 48 kHz, 448 kbit/s, 3/2+LFE
const test::HeaderFields k384 = test::fields(0, 28, 2, 0);  // 48 kHz, 384 kbit/s, 2/0
const test::Eac3Fields kStereo = test::eac3Fields(0, 3, 2, 0);
const test::Eac3Fields k51 = test::eac3Fields(0, 3, 7, 1);

Bytes ac3Frame(const test::HeaderFields& h, std::uint32_t seed) { return test::makeFrame(h, seed); }

// Junk before the first frame, longer than a frame (so that a piece can end between the bytes
// of the sync word after it, with nothing else to check), a frame with a broken CRC, a frame cut in
// half, a switch to another bitrate and layout, and junk after the last frame.
Bytes ac3Stream() {
  std::vector<Bytes> parts;
  parts.push_back(Bytes(5000, 0x5A));
  for (std::uint32_t i = 0; i < 6; ++i) parts.push_back(ac3Frame(k448, 10 + i));
  parts[3][900] ^= 0x01;
  parts[5].resize(700);
  for (std::uint32_t i = 0; i < 6; ++i) parts.push_back(ac3Frame(k384, 20 + i));
  parts.push_back(Bytes(150, 0x00));
  return joined(parts);
}

// 2.0 slots, one with a broken CRC, junk longer than a section's window, then 5.1 slots, the
// last cut short.
Bytes eac3Stream() {
  std::vector<Bytes> parts;
  for (std::uint32_t i = 0; i < 8; ++i) parts.push_back(test::makeEac3Slot({kStereo}, {768}, i));
  parts[4][400] ^= 0x01;
  parts.insert(parts.begin() + 7, Bytes(20000, 0x5A));
  for (std::uint32_t i = 0; i < 6; ++i) parts.push_back(test::makeEac3Slot({k51}, {1536}, 100 + i));
  parts.back().resize(1000);
  return joined(parts);
}

// The section detection reports: the stream's first shape, by a tie.
Eac3Section detectedSection(const Bytes& stream) {
  const Eac3Detection found = detectEac3Format(stream.data(), stream.size());
  return {found.shape, found.typicalSlotBytes, found.sizesVary};
}

int count(const Lines& lines, const std::string& start) {
  int n = 0;
  for (const std::string& line : lines) n += line.rfind(start, 0) == 0 ? 1 : 0;
  return n;
}

// Every piece size cuts some sync word between its two bytes (1 cuts them all) and some unit
// before the bytes its check may need are there.
const std::int64_t kPieces[] = {1, 2, 3, 183, 184, 1000, 5000};

TEST(UnitScanTest, Ac3FedInPiecesIsDecidedAsFedWhole) {
  const Bytes stream = ac3Stream();
  const FrameFormat detected{48000, 448, 7, true};
  const Lines whole = scanned<Ac3Units>(stream, detected, 0);
  // The leading junk, the broken frame, the half frame and the trailing junk.
  EXPECT_EQ(count(whole, "stretch"), 4);
  EXPECT_EQ(count(whole, "unit"), 10);
  EXPECT_EQ(count(whole, "section"), 1);
  EXPECT_EQ(whole.back(),
            "stretch 14 at " + std::to_string(stream.size() - 150) + ", 150, fault 1, end 2");
  for (const std::int64_t piece : kPieces)
    EXPECT_EQ(scanned<Ac3Units>(stream, detected, piece), whole) << "pieces of " << piece;
}

TEST(UnitScanTest, Eac3FedInPiecesIsDecidedAsFedWhole) {
  const Bytes stream = eac3Stream();
  const Eac3Section detected = detectedSection(stream);
  ASSERT_EQ(detected.typicalSlotBytes, 768);
  const Lines whole = scanned<Eac3Units>(stream, detected, 0);
  // The broken slot, the junk and the cut-short last one.
  EXPECT_EQ(count(whole, "stretch"), 3);
  EXPECT_EQ(count(whole, "unit"), 12);
  EXPECT_EQ(count(whole, "section 10:"), 1);
  for (const std::int64_t piece : kPieces)
    EXPECT_EQ(scanned<Eac3Units>(stream, detected, piece), whole) << "pieces of " << piece;
}

}  // namespace
}  // namespace tolvane::engine
