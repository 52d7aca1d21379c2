// The recording itself as the target: the source transport stream with every packet that is not
// the repaired track's copied byte for byte and in order, and the track's packets rebuilt from
// the repaired units. Each PES packet of the source that survives comes out with the same units
// in it, at the same packets' places, with its timestamp; units put in place of lost ones go in
// PES packets of the source's grouping, dated from the last dated unit before them, right after
// the last packet of the track before the loss. The output is streamed: a packet waits only
// until the pass has decided the units of its PES packet, and what waits beyond a bound waits
// in a file without a name, so that memory stays bounded however long the pass takes.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <vector>

#include "engine/container/track_output.h"
#include "engine/run/run_context.h"

namespace tolvane::engine {

class TransportStreamOutput : public TrackOutput {
 public:
  explicit TransportStreamOutput(RunContext& context);
  ~TransportStreamOutput() override;
  TransportStreamOutput(const TransportStreamOutput&) = delete;
  TransportStreamOutput& operator=(const TransportStreamOutput&) = delete;

  void units(const TrackUnit& first, const std::uint8_t* bytes, std::int64_t n,
             std::int64_t times) override;
  bool wantsSourceBytes() const override { return true; }
  void sourceBytes(const SourcePacket& packet) override;
  void finish() override;

  // The most bytes of the source held in memory while the track's units are decided.
  static constexpr std::int64_t kHeldInMemory = 8 << 20;

 private:
  struct Unit {
    TrackUnit place;
    std::vector<std::uint8_t> bytes;
  };
  // A packet of the track in the source: the room its rebuilt packets take.
  struct Slot {
    std::int64_t held = 0;  // where its bytes begin among the held bytes
    int size = 0;           // its bytes, timestamp prefix included
    int prefix = 0;
    bool parity = false;  // 16 bytes of parity behind the packet's 188
    int pid = 0;
    std::uint32_t arrival = 0;  // the prefix's four bytes
    bool pcr = false;
    std::array<std::uint8_t, 6> pcrBytes{};
    bool discontinuity = false;
    bool resolved = false;
    bool inPlace = false;  // exactly one packet of its own size, written over its bytes
    std::vector<std::uint8_t> replacement;  // else what goes in its place: none or several
  };
  // The track's bytes from one PES start or loss to the next, and the units that go with them.
  struct Segment {
    std::int64_t esStart = 0;
    bool pesStart = false;
    bool lossBefore = false;
    std::vector<std::uint8_t> header;  // the source's PES header, when it began here
    std::int64_t firstSlot = 0;        // slots [firstSlot, endSlot), counted from the first
    std::int64_t endSlot = 0;
    std::vector<Unit> units;
  };
  struct Dated {
    std::int64_t index = 0;
    std::int64_t pts = 0;
    std::uint32_t rate = 0;
    std::int64_t samples = 0;
  };

  void addSlot(const SourcePacket& packet);
  void assignUnits();
  void resolve(Segment& segment);
  std::vector<std::vector<std::uint8_t>> pesPackets(const Segment& segment);
  void packetise(const Segment& segment, const std::vector<std::vector<std::uint8_t>>& pes);
  void putPacket(std::vector<std::uint8_t>& out, const Slot& slot, std::uint32_t arrival,
                 bool unitStart, const std::uint8_t* payload, int n, bool pcr, bool rai,
                 bool discontinuity);
  Slot& slot(std::int64_t number) { return slots_[static_cast<std::size_t>(number - slotBase_)]; }

  // The held bytes: source bytes not yet written, with each track packet's room among them.
  void hold(const std::uint8_t* bytes, std::size_t n);
  std::int64_t heldEnd() const { return memBase_ + static_cast<std::int64_t>(mem_.size()); }
  void overwriteHeld(std::int64_t at, const std::vector<std::uint8_t>& bytes);
  bool readHeld(std::int64_t at, std::uint8_t* out, std::size_t n);
  void writeHeld(std::int64_t from, std::int64_t to);
  void spill();
  void drain(bool all);
  ByteFile& target();

  RunContext& context_;
  std::vector<std::uint8_t> mem_;
  std::int64_t memBase_ = 0;  // held position of mem_[0]
  std::int64_t emitted_ = 0;  // held bytes before this are in the target
  std::FILE* spill_ = nullptr;
  std::int64_t spillBase_ = 0;  // held position of the spill file's first byte
  std::vector<std::uint8_t> copyBuffer_;

  std::deque<Slot> slots_;  // not yet written
  std::int64_t slotBase_ = 0;
  std::int64_t resolvedTo_ = 0;  // the first slot not yet seen resolved
  std::int64_t slotCount_ = 0;
  std::deque<Segment> segments_;  // not yet resolved
  std::vector<Unit> waiting_;     // decided before the packet that carried them came

  std::array<int, 8192> nextCc_;
  std::uint8_t streamId_ = 0xBD;
  std::uint8_t pesFlags_ = 0x80;
  bool randomAccess_ = false;  // the source flags each of the track's PES starts so
  std::size_t grouping_ = 0;   // units in the last PES packet that came through whole
  std::optional<Dated> dated_;
};

}  // namespace tolvane::engine
