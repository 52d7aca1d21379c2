// The recording itself as the target: the source transport stream with every packet that is not
// a repaired track's copied byte for byte and in order, and each repaired track's packets
// rebuilt from its repaired units. Each PES packet of the source that survives comes out with
// the same units in it, at the same packets' places, with its timestamp; units put in place of
// lost ones go in PES packets of the source's grouping, dated from the last dated unit before
// them, right after the last packet of the track before the loss. Every track is rebuilt by the
// same rules and apart from the others (its own PES grouping, dates and counters), however its
// packets interleave with theirs. The output is streamed: a packet waits only until the pass
// has decided the units of its PES packet, and what waits beyond a bound waits in a file
// without a name, so that memory stays bounded however long the passes take.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "engine/run/run_context.h"
#include "engine/run/track_output.h"

namespace tolvane::engine {

class TransportStreamOutput : public TrackOutput {
 public:
  explicit TransportStreamOutput(RunContext& context);
  ~TransportStreamOutput() override;
  TransportStreamOutput(const TransportStreamOutput&) = delete;
  TransportStreamOutput& operator=(const TransportStreamOutput&) = delete;

  void units(int track, const TrackUnit& first, const std::uint8_t* bytes, std::int64_t n,
             std::int64_t times) override;
  bool wantsSourceBytes() const override { return true; }
  void sourceBytes(const SourcePacket& packet) override;
  void keepSourceTrack(int track) override;
  void finish() override;

  // The most bytes of the source held in memory while the track's units are decided.
  static constexpr std::int64_t kHeldInMemory = 8 << 20;

 private:
  struct Unit {
    TrackUnit place;
    std::vector<std::uint8_t> bytes;
  };
  // A packet of a track in the source: the room its rebuilt packets take.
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
    std::vector<std::int64_t> slots;   // its packets' slots, counted from the first of any track
    std::vector<Unit> units;
  };
  struct Dated {
    std::int64_t index = 0;
    std::int64_t pts = 0;
    std::uint32_t rate = 0;
    std::int64_t samples = 0;
  };

  // What is rebuilt of one track, apart from every other.
  struct Track {
    std::deque<Segment> segments;  // not yet resolved
    std::vector<Unit> waiting;     // decided before the packet that carried them came
    std::uint8_t streamId = 0xBD;
    std::uint8_t pesFlags = 0x80;
    bool randomAccess = false;  // the source flags each of the track's PES starts so
    std::size_t grouping = 0;   // units in the last PES packet that came through whole
    std::optional<Dated> dated;
  };

  void addSlot(Track& track, const SourcePacket& packet);
  void assignUnits(Track& track);
  void resolve(Track& track, Segment& segment);
  std::vector<std::vector<std::uint8_t>> pesPackets(Track& track, const Segment& segment);
  void packetise(const Track& track, const Segment& segment,
                 const std::vector<std::vector<std::uint8_t>>& pes);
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

  std::deque<Slot> slots_;  // of every track, in the source's order; not yet written
  std::int64_t slotBase_ = 0;
  std::int64_t resolvedTo_ = 0;  // the first slot not yet seen resolved
  std::int64_t slotCount_ = 0;
  std::map<int, Track> tracks_;  // by the track's number

  std::array<int, 8192> nextCc_;
};

}  // namespace tolvane::engine
