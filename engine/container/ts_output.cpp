#include "engine/container/ts_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/container/container_format.h"
#include "engine/io/io_error.h"

namespace tolvane::engine {
namespace {

constexpr int kPayload = 184;
// Written in pieces at least this large, so that they go to the system without a copy.
constexpr std::int64_t kWriteChunk = 1 << 20;
// A PES packet's length field counts 16 bits.
constexpr std::size_t kLongestPes = 0xFFFF + 6;
constexpr std::uint32_t kArrivalMask = 0x3FFFFFFF;  // 30 bits of a 27 MHz clock

// The 16 bytes behind a 204-byte packet: the parity DVB's outer code gives its 188 bytes, a
// Reed-Solomon (255,239) code over GF(256) built on x^8+x^4+x^3+x^2+1, shortened (the 51
// leading zero bytes change nothing), whose generator has the roots 2^0 to 2^15. A rebuilt
// packet gets parity that checks, so a reader that corrects by it finds nothing to correct.
class PacketParity {
 public:
  static constexpr int kBytes = 16;

  PacketParity() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp_[static_cast<std::size_t>(i)] = exp_[static_cast<std::size_t>(i + 255)] =
          static_cast<std::uint8_t>(x);
      log_[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    // The generator, highest power first: the product of (x + 2^i).
    generator_.fill(0);
    generator_[0] = 1;
    for (int i = 0; i < kBytes; ++i) {
      const std::uint8_t root = exp_[static_cast<std::size_t>(i)];
      for (int k = i + 1; k > 0; --k)
        generator_[static_cast<std::size_t>(k)] ^=
            times(root, generator_[static_cast<std::size_t>(k - 1)]);
    }
  }

  // The remainder of the packet's bytes times x^16 by the generator.
  void append(std::vector<std::uint8_t>& out, std::size_t packet) const {
    std::array<std::uint8_t, kBytes> r{};
    for (std::size_t i = packet; i < packet + 188; ++i) {
      const std::uint8_t feedback = out[i] ^ r[0];
      for (std::size_t j = 0; j + 1 < r.size(); ++j)
        r[j] = r[j + 1] ^ times(feedback, generator_[j + 1]);
      r[kBytes - 1] = times(feedback, generator_[kBytes]);
    }
    out.insert(out.end(), r.begin(), r.end());
  }

 private:
  std::uint8_t times(std::uint8_t a, std::uint8_t b) const {
    if (a == 0 || b == 0) return 0;
    return exp_[static_cast<std::size_t>(log_[a]) + log_[b]];
  }

  std::array<std::uint8_t, 510> exp_{};
  std::array<std::uint8_t, 256> log_{};
  std::array<std::uint8_t, kBytes + 1> generator_{};
};

void putPts(std::uint8_t* p, std::int64_t pts) {
  p[0] = static_cast<std::uint8_t>(0x21 | ((pts >> 29) & 0x0E));
  p[1] = static_cast<std::uint8_t>(pts >> 22);
  p[2] = static_cast<std::uint8_t>(((pts >> 14) & 0xFE) | 1);
  p[3] = static_cast<std::uint8_t>(pts >> 7);
  p[4] = static_cast<std::uint8_t>(((pts << 1) & 0xFE) | 1);
}

}  // namespace

TransportStreamOutput::TransportStreamOutput(RunContext& context) : context_(context) {
  nextCc_.fill(-1);
}

TransportStreamOutput::~TransportStreamOutput() {
  if (spill_ != nullptr) std::fclose(spill_);
}

// ------------------------------------------------------------------ what comes in

void TransportStreamOutput::sourceBytes(const SourcePacket& packet) {
  if (packet.ofTrack()) {
    Track& track = tracks_[packet.track];
    addSlot(track, packet);
    assignUnits(track);
  } else {
    hold(packet.bytes, packet.size);
  }
  drain(false);
}

void TransportStreamOutput::units(int track, const TrackUnit& first, const std::uint8_t* bytes,
                                  std::int64_t n, std::int64_t times) {
  std::vector<Unit>& waiting = tracks_[track].waiting;
  for (std::int64_t i = 0; i < times; ++i) {
    Unit unit{first, {bytes, bytes + n}};
    unit.place.index = first.index + i;
    if (i > 0) unit.place.pts.reset();
    waiting.push_back(std::move(unit));
  }
}

// Every packet of the track not yet rebuilt still has its own bytes in its place.
void TransportStreamOutput::keepSourceTrack(int track) {
  const auto found = tracks_.find(track);
  if (found == tracks_.end()) return;
  for (const Segment& segment : found->second.segments) {
    for (const std::int64_t number : segment.slots) {
      Slot& s = slot(number);
      s.resolved = true;
      s.inPlace = true;
    }
  }
  tracks_.erase(found);
}

void TransportStreamOutput::finish() {
  for (auto& [number, track] : tracks_) {
    assignUnits(track);
    while (!track.segments.empty()) {
      resolve(track, track.segments.front());
      track.segments.pop_front();
    }
  }
  drain(true);
}

void TransportStreamOutput::addSlot(Track& track, const SourcePacket& packet) {
  Slot s;
  s.held = heldEnd();
  s.size = static_cast<int>(packet.size);
  s.prefix = packet.prefix;
  s.parity = packet.packetSize == 204;
  const std::uint8_t* p = packet.bytes + s.prefix;
  const int n = std::min(s.size - s.prefix, 188);
  for (int i = 0; i < s.prefix; ++i) s.arrival = (s.arrival << 8) | packet.bytes[i];
  s.pid = ((p[1] & 0x1F) << 8) | p[2];
  const int control = (p[3] >> 4) & 0x03;
  int payload = 4;
  bool rai = false;
  if ((control & 0x02) && n > 4) {
    const int length = p[4];
    if (length > 0 && n > 5) {
      const int flags = p[5];
      s.discontinuity = (flags & 0x80) != 0;
      rai = (flags & 0x40) != 0;
      if ((flags & 0x10) && length >= 7 && n >= 12) {
        s.pcr = true;
        std::copy(p + 6, p + 12, s.pcrBytes.begin());
      }
    }
    payload += 1 + length;
  }
  int& cc = nextCc_[static_cast<std::size_t>(s.pid)];
  if (cc < 0) cc = (control & 0x01) ? (p[3] & 0x0F) : ((p[3] + 1) & 0x0F);

  std::deque<Segment>& segments = track.segments;
  const bool starts = segments.empty() || packet.pesStart || packet.lossBefore;
  if (starts) {
    Segment segment;
    segment.esStart = packet.esBegin;
    segment.pesStart = packet.pesStart;
    segment.lossBefore = packet.lossBefore;
    // The demultiplexer has checked a header it took a PES start from: it fits the packet.
    if (packet.pesStart && payload + 9 <= n) {
      const std::uint8_t* h = p + payload;
      const int length = 9 + h[8];
      if (payload + length <= n) {
        segment.header.assign(h, h + length);
        track.streamId = h[3];
        track.pesFlags = static_cast<std::uint8_t>(h[6] & ~0x30);
        track.randomAccess = rai;
      }
    }
    segments.push_back(std::move(segment));
  }
  segments.back().slots.push_back(slotCount_++);
  slots_.push_back(std::move(s));
  hold(packet.bytes, packet.size);
}

// Each unit joins the stretch of track bytes it stands in; units put in place of bytes lost
// right at a loss join the stretch before it, so that they come where the lost packets were.
void TransportStreamOutput::assignUnits(Track& track) {
  std::deque<Segment>& segments = track.segments;
  // Nothing of the track has come yet to say where they go.
  if (segments.empty()) return;
  for (Unit& unit : track.waiting) {
    std::size_t at = segments.size();
    while (at > 0 && segments[at - 1].esStart > unit.place.es) --at;
    if (at == 0) at = 1;  // before every open stretch: the first open one takes it
    if (!unit.place.kept && at > 1 && segments[at - 1].lossBefore &&
        segments[at - 1].esStart == unit.place.es)
      --at;
    segments[at - 1].units.push_back(std::move(unit));
    // Units come in the track's order: nothing more goes to the stretches before this one.
    for (std::size_t i = 1; i < at; ++i) {
      resolve(track, segments.front());
      segments.pop_front();
    }
  }
  track.waiting.clear();
}

// ------------------------------------------------------------------ the track's packets

void TransportStreamOutput::resolve(Track& track, Segment& segment) {
  packetise(track, segment, pesPackets(track, segment));
}

std::vector<std::vector<std::uint8_t>> TransportStreamOutput::pesPackets(Track& track,
                                                                         const Segment& segment) {
  const bool whole = segment.pesStart && !segment.lossBefore &&
                     std::all_of(segment.units.begin(), segment.units.end(),
                                 [](const Unit& u) { return u.place.kept; });
  std::size_t limit = segment.units.size();
  if (whole && !segment.units.empty()) {
    track.grouping = segment.units.size();
  } else if (track.grouping > 0) {
    limit = track.grouping;
  }
  std::optional<Dated>& dated = track.dated;
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t>* pes = nullptr;
  std::size_t inPes = 0;
  for (const Unit& unit : segment.units) {
    if (pes == nullptr || inPes == limit || pes->size() + unit.bytes.size() > kLongestPes) {
      const TrackUnit& u = unit.place;
      std::optional<std::int64_t> pts = u.pts;
      if (!pts && dated && dated->rate > 0) {
        // The muxer's own clock: the dated unit before, plus the units between, rounded to
        // the tick.
        const std::int64_t between = u.index - dated->index;
        const std::int64_t ticks =
            (2 * between * dated->samples * kPtsClock + dated->rate) / (2 * dated->rate);
        pts = ((dated->pts + ticks) % kPtsWrap + kPtsWrap) % kPtsWrap;
      }
      out.emplace_back();
      pes = &out.back();
      if (out.size() == 1 && u.kept && u.pts && !segment.header.empty()) {
        *pes = segment.header;
      } else {
        *pes = {0x00,
                0x00,
                0x01,
                track.streamId,
                0x00,
                0x00,
                track.pesFlags,
                static_cast<std::uint8_t>(pts ? 0x80 : 0x00),
                static_cast<std::uint8_t>(pts ? 5 : 0)};
        if (pts) {
          pes->resize(14);
          putPts(pes->data() + 9, *pts);
        }
      }
      inPes = 0;
    }
    pes->insert(pes->end(), unit.bytes.begin(), unit.bytes.end());
    ++inPes;
    if (unit.place.kept && unit.place.pts)
      dated = Dated{unit.place.index, *unit.place.pts, unit.place.sampleRate, unit.place.samples};
  }
  for (std::vector<std::uint8_t>& p : out) {
    const std::size_t length = p.size() - 6;
    p[4] = static_cast<std::uint8_t>(length > 0xFFFF ? 0 : length >> 8);
    p[5] = static_cast<std::uint8_t>(length > 0xFFFF ? 0 : length);
  }
  return out;
}

// The PES packets go into the stretch's own packets' places, one packet each; a place whose
// packet carried the clock (a PCR) carries it still, on the packet that comes there or, when
// none does, on a packet of its own without payload. What does not fit comes right after the
// last of them.
void TransportStreamOutput::packetise(const Track& track, const Segment& segment,
                                      const std::vector<std::vector<std::uint8_t>>& pes) {
  std::size_t which = 0;
  std::size_t done = 0;
  auto remaining = [&] { return which < pes.size(); };
  auto next = [&](std::vector<std::uint8_t>& out, const Slot& at, std::uint32_t arrival, bool own) {
    const std::vector<std::uint8_t>& p = pes[which];
    const bool start = done == 0;
    const bool rai = start && track.randomAccess;
    const bool pcr = own && at.pcr;
    const bool discontinuity = own && at.discontinuity;
    const int room = kPayload - ((pcr || rai || discontinuity) ? 2 + (pcr ? 6 : 0) : 0);
    const int n =
        static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(room), p.size() - done));
    putPacket(out, at, arrival, start, p.data() + done, n, pcr, rai, discontinuity);
    done += static_cast<std::size_t>(n);
    if (done == p.size()) {
      ++which;
      done = 0;
    }
  };
  for (const std::int64_t number : segment.slots) {
    Slot& s = slot(number);
    std::vector<std::uint8_t> out;
    if (remaining()) {
      next(out, s, s.arrival, true);
    } else if (s.pcr) {
      putPacket(out, s, s.arrival, false, nullptr, 0, true, false, s.discontinuity);
    }
    s.resolved = true;
    s.inPlace = static_cast<int>(out.size()) == s.size;
    if (s.inPlace) {
      overwriteHeld(s.held, out);
    } else {
      s.replacement = std::move(out);
    }
  }
  if (!remaining()) return;
  // More than the places: the rest after the last, their arrival times spread evenly up to
  // the packet that follows it.
  Slot& last = slot(segment.slots.back());
  std::size_t extra = 0;
  for (std::size_t w = which, d = done; w < pes.size(); ++extra) {
    const std::size_t left = pes[w].size() - d;
    const std::size_t take = std::min<std::size_t>(left, d == 0 && track.randomAccess ? 182 : 184);
    d += take;
    if (d == pes[w].size()) {
      ++w;
      d = 0;
    }
  }
  const std::uint32_t from = last.arrival & kArrivalMask;
  std::uint32_t span = static_cast<std::uint32_t>(extra) + 1;
  std::uint8_t after[4];
  if (last.prefix == 4 && readHeld(last.held + last.size, after, 4)) {
    const std::uint32_t to = ((std::uint32_t{after[0]} << 24) | (std::uint32_t{after[1]} << 16) |
                              (std::uint32_t{after[2]} << 8) | after[3]) &
                             kArrivalMask;
    const std::uint32_t gap = (to - from) & kArrivalMask;
    if (gap < (kArrivalMask >> 1)) span = std::max(span, gap);
  }
  if (last.inPlace) {
    last.inPlace = false;
    last.replacement.assign(static_cast<std::size_t>(last.size), 0);
    readHeld(last.held, last.replacement.data(), last.replacement.size());
  }
  for (std::size_t k = 1; remaining(); ++k) {
    const auto step =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(span) * k / (extra + 1));
    const std::uint32_t arrival = (last.arrival & ~kArrivalMask) | ((from + step) & kArrivalMask);
    next(last.replacement, last, arrival, false);
  }
}

void TransportStreamOutput::putPacket(std::vector<std::uint8_t>& out, const Slot& slot,
                                      std::uint32_t arrival, bool unitStart,
                                      const std::uint8_t* payload, int n, bool pcr, bool rai,
                                      bool discontinuity) {
  for (int shift = 8 * (slot.prefix - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(arrival >> shift));
  const std::size_t begin = out.size();
  int& cc = nextCc_[static_cast<std::size_t>(slot.pid)];
  const bool hasPayload = payload != nullptr;
  // A packet without payload repeats the counter of the packet before it.
  const int counter = hasPayload ? cc : ((cc + 15) & 0x0F);
  if (hasPayload) cc = (cc + 1) & 0x0F;
  const int adaptation = kPayload - (hasPayload ? n : 0);  // its bytes, length byte included
  out.push_back(0x47);
  out.push_back(static_cast<std::uint8_t>((unitStart ? 0x40 : 0x00) | ((slot.pid >> 8) & 0x1F)));
  out.push_back(static_cast<std::uint8_t>(slot.pid));
  out.push_back(static_cast<std::uint8_t>((adaptation > 0 ? 0x20 : 0x00) |
                                          (hasPayload ? 0x10 : 0x00) | counter));
  if (adaptation > 0) {
    out.push_back(static_cast<std::uint8_t>(adaptation - 1));
    if (adaptation > 1) {
      out.push_back(static_cast<std::uint8_t>((discontinuity ? 0x80 : 0x00) | (rai ? 0x40 : 0x00) |
                                              (pcr ? 0x10 : 0x00)));
      if (pcr) out.insert(out.end(), slot.pcrBytes.begin(), slot.pcrBytes.end());
      out.resize(begin + 4 + static_cast<std::size_t>(adaptation), 0xFF);
    }
  }
  if (hasPayload) out.insert(out.end(), payload, payload + n);
  if (slot.parity) {
    static const PacketParity parity;
    parity.append(out, begin);
  }
}

// ------------------------------------------------------------------ the held bytes

void TransportStreamOutput::hold(const std::uint8_t* bytes, std::size_t n) {
  mem_.insert(mem_.end(), bytes, bytes + n);
  if (static_cast<std::int64_t>(mem_.size()) > kHeldInMemory) spill();
}

// The bytes wait in a file without a name: the pass has held back a decision for long (frames
// after a loss waiting for a timestamp, a track that has gone quiet while the video goes on).
void TransportStreamOutput::spill() {
  // Dead bytes (already written) are not worth a file.
  const std::int64_t live = std::max(emitted_, memBase_);
  if (heldEnd() - live <= kHeldInMemory / 2 && memBase_ <= emitted_) {
    mem_.erase(mem_.begin(), mem_.begin() + (live - memBase_));
    memBase_ = live;
    return;
  }
  const std::string folder = context_.spillFolder();
  if (spill_ == nullptr) spill_ = openSpillFile(folder);
  if (memBase_ <= emitted_) spillBase_ = emitted_;  // nothing waits in the file: start afresh
  if (fseeko(spill_, static_cast<off_t>(live - spillBase_), SEEK_SET) != 0 ||
      std::fwrite(mem_.data() + (live - memBase_), 1, static_cast<std::size_t>(heldEnd() - live),
                  spill_) != static_cast<std::size_t>(heldEnd() - live) ||
      std::fflush(spill_) != 0)
    throw makeIoError(codeFromErrno(errno), folder);
  memBase_ = heldEnd();
  mem_.clear();
}

void TransportStreamOutput::overwriteHeld(std::int64_t at, const std::vector<std::uint8_t>& bytes) {
  if (at >= memBase_) {
    std::copy(bytes.begin(), bytes.end(), mem_.begin() + (at - memBase_));
    return;
  }
  const std::string folder = context_.spillFolder();
  if (fseeko(spill_, static_cast<off_t>(at - spillBase_), SEEK_SET) != 0 ||
      std::fwrite(bytes.data(), 1, bytes.size(), spill_) != bytes.size() ||
      std::fflush(spill_) != 0)
    throw makeIoError(codeFromErrno(errno), folder);
}

bool TransportStreamOutput::readHeld(std::int64_t at, std::uint8_t* out, std::size_t n) {
  if (at + static_cast<std::int64_t>(n) > heldEnd()) return false;
  if (at >= memBase_) {
    std::memcpy(out, mem_.data() + (at - memBase_), n);
    return true;
  }
  if (fseeko(spill_, static_cast<off_t>(at - spillBase_), SEEK_SET) != 0 ||
      std::fread(out, 1, n, spill_) != n)
    throw makeIoError(codeFromErrno(errno), context_.spillFolder());
  return true;
}

void TransportStreamOutput::writeHeld(std::int64_t from, std::int64_t to) {
  while (from < to && from < memBase_) {
    const std::int64_t n = std::min({to, memBase_, from + kWriteChunk}) - from;
    copyBuffer_.resize(static_cast<std::size_t>(n));
    readHeld(from, copyBuffer_.data(), copyBuffer_.size());
    target().writeBlock(copyBuffer_.data(), n);
    from += n;
  }
  if (from < to) target().writeBlock(mem_.data() + (from - memBase_), to - from);
}

// Writes what is decided: everything held before the first track packet still waiting for its
// units. Small pieces wait for more, so that the target is written in large ones.
void TransportStreamOutput::drain(bool all) {
  // Called for every packet: decide on the cheap bound before walking the slots, or the walk
  // over a long row of resolved slots costs more than the copy it guards.
  if (!all && heldEnd() - emitted_ < kWriteChunk) return;
  // A slot is resolved once and stays so: the walk goes on from where the last one stopped.
  resolvedTo_ = std::max(resolvedTo_, slotBase_);
  const auto end = slotBase_ + static_cast<std::int64_t>(slots_.size());
  while (resolvedTo_ < end && slot(resolvedTo_).resolved) ++resolvedTo_;
  const std::int64_t ready = resolvedTo_ < end ? slot(resolvedTo_).held : heldEnd();
  if (!all && ready - emitted_ < kWriteChunk) return;
  while (!slots_.empty() && slots_.front().resolved && slots_.front().held < ready) {
    const Slot& s = slots_.front();
    if (!s.inPlace) {
      writeHeld(emitted_, s.held);
      if (!s.replacement.empty())
        target().writeBlock(s.replacement.data(), static_cast<std::int64_t>(s.replacement.size()));
      emitted_ = s.held + s.size;
    }
    slots_.pop_front();
    ++slotBase_;
  }
  writeHeld(emitted_, ready);
  emitted_ = ready;
  const std::int64_t dead = emitted_ - memBase_;
  if (dead >= kWriteChunk && dead * 2 >= static_cast<std::int64_t>(mem_.size())) {
    mem_.erase(mem_.begin(), mem_.begin() + dead);
    memBase_ = emitted_;
  }
}

ByteFile& TransportStreamOutput::target() {
  if (!context_.target)
    context_.target.emplace(
        TargetFile::create(context_.inputs.targetPath, context_.replaceAllowed));
  return context_.target->file();
}

}  // namespace tolvane::engine
