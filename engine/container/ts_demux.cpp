// Transport streams: 188-byte packets (192 with a timestamp in front, 204 with parity behind),
// the programs named by the program association table and each program's map. A track's
// packets carry a 4-bit counter, so a lost packet is seen where the counter skips (16 lost
// packets bring it round to where it was: only the clock sees those); the payload of a PES packet
// whose first packet was lost still reaches the sink, as bytes without a PES start. Without any
// table, the PIDs whose PES packets are private stream 1 or MPEG audio are taken as tracks.
// The tables are gathered across packets, as a program map with many streams runs over
// several, and one whose CRC fails is not believed.
// A broadcaster may move a programme's audio to another PID (a new program map at a
// programme boundary, or a recording cut together from two): the new PID carries on the
// track it replaces, so the repair keeps the audio after the switch.
#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "engine/container/container_reader.h"
#include "engine/container/demux.h"
#include "engine/container/mpeg_tables.h"
#include "engine/container/pes_header.h"
#include "engine/container/psi_section.h"

namespace tolvane::engine {
namespace {

using mpeg::isStartCode;
using mpeg::kPatPid;
using mpeg::prefixOf;
constexpr int kSync = mpeg::kTsSync;
constexpr int kPacket = mpeg::kTsPacket;
// The program table's entries and the map's fixed part: both end in a CRC word.
constexpr int kPatEntry = 4;
constexpr int kPmtFixed = 12;  // the long header, the clock's PID, the program info length
constexpr int kPmtEntryFixed = 5;
constexpr int kPacketsToMatch = 5;
// How far into a source a table or a PES packet must begin for it to be taken as packets.
constexpr std::size_t kPacketsToSearch = 64;

struct PidState {
  int track = -1;   // index into tracks, -1 for none
  int lastCc = -1;  // the last continuity counter seen with a payload
  // The header and payload of the last packet with a payload: a duplicate repeats them.
  std::vector<std::uint8_t> last;
  bool repeating = false;  // the counter stood still at the last packet too
  bool isPmt = false;
  int program = 0;
  bool joinsTrack = false;  // carries on a track from another PID: what lay between is unknown
  // The tables' own: the sections being gathered and the counter of the last packet fed.
  SectionAssembler sections;
  int sectionCc = -1;
};

class TransportStreamWalk {
 public:
  TransportStreamWalk(SourceReader& reader, int packetSize, std::vector<TrackInfo>& tracks,
                      DemuxObserver& observer)
      : reader_(reader),
        tracks_(tracks),
        observer_(observer),
        size_(reader.size()),
        packetSize_(packetSize),
        prefix_(prefixOf(packetSize)),
        pids_(mpeg::kPidCount),
        handsBytes_(observer.wantsSourceBytes()) {}

  void run() {
    while (pos_ + prefix_ + 4 <= size_ && !observer_.enough(pos_)) {
      std::int64_t available = 0;
      const std::uint8_t* p = reader_.look(pos_, packetSize_, &available);
      const std::int64_t left = std::min(available, size_ - pos_);
      if (p[prefix_] != kSync) {
        resync();
        continue;
      }
      // The last packet may be cut short: what it holds still counts.
      const int bytes = static_cast<int>(std::min<std::int64_t>(left - prefix_, kPacket));
      packet(p + prefix_, bytes, pos_ + prefix_);
      // A 204-byte packet's parity is no packet's content but still the source's bytes.
      if (handsBytes_)
        observer_.sourceBytes(p,
                              static_cast<std::size_t>(std::min<std::int64_t>(left, packetSize_)),
                              pos_, prefix_, packetSize_, sinkOf(p + prefix_));
      pos_ += packetSize_;
    }
    // Fewer bytes than a packet header at the end: no packet, but still the source's.
    if (handsBytes_ && pos_ < size_ && !observer_.enough(pos_)) {
      std::int64_t available = 0;
      const std::uint8_t* p = reader_.look(pos_, size_ - pos_, &available);
      observer_.sourceBytes(p, static_cast<std::size_t>(size_ - pos_), pos_, -1, 0, nullptr);
    }
  }

 private:
  // Whether three packets of one size line up from at; if so, that size is taken.
  bool linesUp(std::int64_t at) {
    std::int64_t available = 0;
    const std::uint8_t* p = reader_.look(at, 3 * mpeg::kRsPacket, &available);
    available = std::min(available, size_ - at);
    for (const int size : mpeg::kPacketSizes) {
      const int prefix = prefixOf(size);
      if (prefix + 2 * size >= available) continue;
      if (p[prefix] == kSync && p[prefix + size] == kSync && p[prefix + 2 * size] == kSync) {
        packetSize_ = size;
        prefix_ = prefix;
        return true;
      }
    }
    return false;
  }

  // Lost step: find the next place where packets line up again, of any size, and tell
  // every track that its bytes in between are gone.
  void resync() {
    const std::int64_t from = pos_;
    // The packet size may change right here: another size can line up at pos_ itself.
    std::int64_t at = pos_;
    for (; at < size_; ++at) {
      if (linesUp(at)) break;
      // Handed on byte by byte while the reader still holds it: such stretches are rare.
      if (handsBytes_) {
        std::int64_t available = 0;
        const std::uint8_t* p = reader_.look(at, 1, &available);
        observer_.sourceBytes(p, 1, at, -1, 0, nullptr);
      }
    }
    pos_ = at;
    for (std::size_t t = 0; t < sinks_.size(); ++t)
      if (sinks_[t] != nullptr) sinks_[t]->lost(from);
    for (PidState& s : pids_) {
      s.lastCc = -1;
      s.sectionCc = -1;
      s.sections.gap();
    }
  }

  void packet(const std::uint8_t* p, int bytes, std::int64_t offset) {
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    PidState& state = pids_[static_cast<std::size_t>(pid)];
    const bool broken = (p[1] & 0x80) != 0;  // the demodulator's transport error flag
    const bool unitStart = (p[1] & 0x40) != 0;
    const int scrambling = p[3] >> 6;
    const int control = (p[3] >> 4) & 0x03;
    const int cc = p[3] & 0x0F;
    int payload = 4;
    bool discontinuity = false;
    if (control & 0x02) {
      const int adaptation = bytes > 4 ? p[4] : 0;
      if (adaptation > 0 && bytes > 5) discontinuity = (p[5] & 0x80) != 0;
      payload += 1 + adaptation;
    }
    const bool hasPayload = (control & 0x01) != 0 && payload < bytes;

    if ((pid == kPatPid || state.isPmt) && hasPayload) {
      tablePacket(state, pid, p + payload, bytes - payload, unitStart, broken, cc, discontinuity);
      if (unitStart && !broken) return;
    }
    if (state.track < 0 && !sawTable_ && hasPayload && unitStart && !broken &&
        payload + 4 <= bytes && isStartCode(p + payload)) {
      const int id = p[payload + 3];
      if (id == mpeg::kPrivateStream1 || mpeg::isMpegAudioStream(id)) {
        // No table to say what the PID carries: the PES stream id does.
        state.track = addTrack(
            pid, 0, id == mpeg::kPrivateStream1 ? AudioCodec::Unknown : AudioCodec::MpegAudio);
      }
    }
    if (!sawVideo_ && state.track < 0 && hasPayload && unitStart && !broken && scrambling == 0)
      videoStart(p + payload, bytes - payload);
    if (state.track < 0) return;
    const auto t = static_cast<std::size_t>(state.track);
    TrackSink* sink = sinks_[t];
    if (scrambling != 0) {
      // Nothing of a scrambled payload can be read; the run refuses a track that is
      // scrambled from its start, and replaces a scrambled stretch of any other.
      tracks_[t].scrambled = true;
      if (sink != nullptr && (control & 0x01)) sink->scrambled(offset);
      return;
    }
    if (state.joinsTrack && (control & 0x01)) {
      // Nothing says whether the old PID's last bytes and the new one's first meet.
      state.joinsTrack = false;
      if (sink != nullptr) sink->lost(offset);
    }

    if (control & 0x01) {
      // The counter moves with every packet that carries a payload. A duplicate packet is
      // sent twice byte for byte; a counter that stands still under other data is a muxer's
      // fault, or 15 packets lost (16 more each round): the packet is new, the bytes before it
      // may be missing, and the frames' checks and the clock tell which.
      const bool still = state.lastCc == cc && !discontinuity;
      const bool repeat = still && samePacket(state, p, payload, bytes);
      const bool skipped =
          state.lastCc >= 0 && !still && cc != ((state.lastCc + 1) & 0x0F) && !discontinuity;
      state.lastCc = cc;
      if (repeat) return;
      state.last.assign(p, p + 4);
      if (payload < bytes) state.last.insert(state.last.end(), p + payload, p + bytes);
      if (still && sink != nullptr) {
        sink->counterRepeated(offset);
        // A counter stuck for good would otherwise mark every packet.
        if (!state.repeating) sink->lost(offset);
      }
      state.repeating = still;
      if (skipped && sink != nullptr) sink->lost(offset);
    }
    if (!hasPayload) return;
    if (broken) {
      if (sink != nullptr) sink->lost(offset);
      return;
    }
    const std::uint8_t* data = p + payload;
    int n = bytes - payload;
    if (unitStart) {
      const std::optional<PesHeader> pes = readPesHeader(data, n, PesSyntax::Mpeg2);
      if (!pes || pes->payload > n) {
        // A PES header that is not one, or does not fit its packet: its bytes are no use.
        if (sink != nullptr) sink->lost(offset);
        return;
      }
      const std::optional<std::int64_t> pts = pes->pts;
      if (pts && !tracks_[t].firstPts) tracks_[t].firstPts = pts;
      const int header = static_cast<int>(pes->payload);
      data += header;
      n -= header;
      if (sink != nullptr) sink->pesStart(pts, -1, discontinuity, offset + payload + header);
    }
    if (sink != nullptr && n > 0)
      sink->payload(data, static_cast<std::size_t>(n), offset + (data - p));
  }

  // The sink a packet's PID hands its payload to now, null for none.
  const TrackSink* sinkOf(const std::uint8_t* p) const {
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    const int track = pids_[static_cast<std::size_t>(pid)].track;
    return track < 0 ? nullptr : sinks_[static_cast<std::size_t>(track)];
  }

  static bool samePacket(const PidState& state, const std::uint8_t* p, int payload, int bytes) {
    const auto n = static_cast<std::size_t>(4 + std::max(bytes - payload, 0));
    return state.last.size() == n && std::equal(p, p + 4, state.last.begin()) &&
           std::equal(p + payload, p + std::max(bytes, payload), state.last.begin() + 4);
  }

  void videoStart(const std::uint8_t* data, int n) {
    const std::optional<PesHeader> pes = readPesHeader(data, n, PesSyntax::Mpeg2);
    if (pes && mpeg::isVideoStream(pes->streamId) && pes->pts) {
      sawVideo_ = true;
      observer_.videoFound(*pes->pts);
    }
  }

  // A packet of the program table's PID or of a program map's. A section is gathered across
  // the PID's packets; a packet the demodulator flags, or a counter that skips, leaves the
  // section being gathered incomplete. A packet that starts a section is always read, whatever
  // its counter says, as a table that fits one packet always was: a muxer whose table
  // counters stand still still has its tables read.
  void tablePacket(PidState& state, int pid, const std::uint8_t* data, int n, bool unitStart,
                   bool broken, int cc, bool discontinuity) {
    if (broken) {
      state.sections.gap();
      state.sectionCc = -1;
      return;
    }
    const bool repeated = state.sectionCc == cc;
    if (repeated && !unitStart) return;  // a duplicate: its bytes are in already
    if (state.sectionCc >= 0 && !repeated && cc != ((state.sectionCc + 1) & 0x0F) && !discontinuity)
      state.sections.gap();
    state.sectionCc = cc;
    state.sections.push(data, static_cast<std::size_t>(n), unitStart,
                        [&](const std::uint8_t* s, std::size_t size) {
                          if (pid == kPatPid) {
                            programTable(s, static_cast<int>(size));
                          } else {
                            programMap(s, static_cast<int>(size));
                          }
                        });
  }

  // Whether a whole section whose CRC holds is a table of tableId in force now.
  static bool usable(const std::uint8_t* s, int length, int tableId) {
    if (length < mpeg::kLongSectionHeader + mpeg::kCrcBytes || s[0] != tableId) return false;
    return sectionHeader(s).current;
  }

  void programTable(const std::uint8_t* s, int length) {
    if (!usable(s, length, mpeg::kPatTableId)) return;
    for (int i = mpeg::kLongSectionHeader; i + kPatEntry <= length - mpeg::kCrcBytes;
         i += kPatEntry) {
      const int program = (s[i] << 8) | s[i + 1];
      const int pid = ((s[i + 2] & 0x1F) << 8) | s[i + 3];
      if (program == mpeg::kNetworkProgram) continue;
      PidState& state = pids_[static_cast<std::size_t>(pid)];
      // A table whose CRC holds outranks what PES packets suggested: a PID that carried a
      // track before a switch may carry a program map after it. The track goes on at the PID
      // the new map names.
      state.track = -1;
      state.isPmt = true;
      state.program = program;
    }
  }

  void programMap(const std::uint8_t* s, int length) {
    if (!usable(s, length, mpeg::kPmtTableId)) return;
    const int program = sectionHeader(s).idExtension;
    sawTable_ = true;
    const int infoLength = ((s[10] & 0x0F) << 8) | s[11];
    const int first = kPmtFixed + infoLength;
    const int last = length - mpeg::kCrcBytes;
    std::vector<int> listed;
    for (int i = first; i + kPmtEntryFixed <= last;
         i += kPmtEntryFixed + (((s[i + 3] & 0x0F) << 8) | s[i + 4]))
      listed.push_back(((s[i + 1] & 0x1F) << 8) | s[i + 2]);
    for (int i = first; i + kPmtEntryFixed <= last;) {
      const int type = s[i];
      const int pid = ((s[i + 1] & 0x1F) << 8) | s[i + 2];
      const int esInfo = ((s[i + 3] & 0x0F) << 8) | s[i + 4];
      const int end = std::min(i + kPmtEntryFixed + esInfo, last);
      const AudioCodec codec = mpeg::codecOfStreamType(
          type, s + i + kPmtEntryFixed, static_cast<std::size_t>(end - i - kPmtEntryFixed));
      i += kPmtEntryFixed + esInfo;
      PidState& state = pids_[static_cast<std::size_t>(pid)];
      if (state.isPmt) continue;
      if (state.track < 0 && codec != AudioCodec::Unknown) {
        const int replaced = trackLeftBy(program, codec, listed);
        if (replaced >= 0) {
          pids_[static_cast<std::size_t>(currentPid_[static_cast<std::size_t>(replaced)])].track =
              -1;
          currentPid_[static_cast<std::size_t>(replaced)] = pid;
          state.track = replaced;
          state.joinsTrack = true;
          state.lastCc = -1;
          continue;
        }
      }
      if (state.track >= 0) {
        // Found before its table, by its PES packets: the table names it now.
        TrackInfo& track = tracks_[static_cast<std::size_t>(state.track)];
        if (track.program == 0) track.program = program;
        if (codec != AudioCodec::Unknown) track.codec = codec;
        continue;
      }
      if (codec == AudioCodec::Unknown) continue;
      state.track = addTrack(pid, program, codec);
    }
  }

  // The first track of the program and codec whose PID its map no longer lists, or -1.
  int trackLeftBy(int program, AudioCodec codec, const std::vector<int>& listed) const {
    for (std::size_t t = 0; t < tracks_.size(); ++t) {
      if (tracks_[t].program != program || tracks_[t].codec != codec) continue;
      if (std::find(listed.begin(), listed.end(), currentPid_[t]) == listed.end())
        return static_cast<int>(t);
    }
    return -1;
  }

  int addTrack(int pid, int program, AudioCodec codec) {
    TrackInfo info;
    info.number = static_cast<int>(tracks_.size()) + 1;
    info.container = SourceKind::TransportStream;
    info.pid = pid;
    info.program = program;
    info.codec = codec;
    tracks_.push_back(info);
    currentPid_.push_back(pid);
    sinks_.push_back(observer_.trackFound(tracks_, tracks_.size() - 1));
    return static_cast<int>(tracks_.size()) - 1;
  }

  SourceReader& reader_;
  std::vector<TrackInfo>& tracks_;
  DemuxObserver& observer_;
  std::vector<TrackSink*> sinks_;
  std::vector<int> currentPid_;  // each track's PID now; TrackInfo keeps the first
  const std::int64_t size_;
  int packetSize_;
  int prefix_;
  std::vector<PidState> pids_;
  bool sawTable_ = false;
  bool sawVideo_ = false;
  std::int64_t pos_ = 0;
  const bool handsBytes_;
};

// Whether the source's first bytes are packets of packetSize, their sync byte after prefix
// bytes.
bool looksLikePackets(const std::uint8_t* data, std::size_t size, std::size_t packet,
                      std::size_t prefix) {
  if (size < packet * kPacketsToMatch) return false;
  for (int i = 0; i < kPacketsToMatch; ++i)
    if (data[static_cast<std::size_t>(i) * packet + prefix] != kSync) return false;
  // Five sync bytes could still be chance: a table or a PES packet must start in one of the
  // first packets too.
  for (std::size_t at = 0; at + packet <= size && at < kPacketsToSearch * packet; at += packet) {
    const std::uint8_t* p = data + at + prefix;
    if (p[0] != kSync) return false;
    if ((p[1] & 0x40) == 0 || (p[3] & 0x10) == 0) continue;  // no unit starts, no payload
    std::size_t payload = mpeg::kTsHeader;
    if (p[3] & 0x20) payload += 1 + p[4];
    if (payload + mpeg::kLongSectionHeader > kPacket) continue;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (pid == kPatPid) {
      // The table of programs, its pointer field first, whole in this packet.
      const std::size_t table = payload + 1 + p[payload];
      if (table + mpeg::kLongSectionHeader > kPacket || p[table] != mpeg::kPatTableId) continue;
      const std::size_t length =
          static_cast<std::size_t>(((p[table + 1] & 0x0F) << 8) | p[table + 2]);
      const std::size_t end = table + mpeg::kSectionHeader + length;
      if (end <= kPacket && mpegCrc32(p + table, end - table) == 0) return true;
    } else if (pesStartAt(p + payload)) {
      return true;
    }
  }
  return false;
}

bool recognises(const std::uint8_t* data, std::size_t size, SourceProbe& probe) {
  for (const int packetSize : mpeg::kPacketSizes) {
    if (looksLikePackets(data, size, static_cast<std::size_t>(packetSize),
                         static_cast<std::size_t>(prefixOf(packetSize)))) {
      probe.packetSize = packetSize;
      return true;
    }
  }
  return false;
}

void walk(SourceReader& reader, const SourceProbe& probe, std::vector<TrackInfo>& tracks,
          DemuxObserver& observer) {
  TransportStreamWalk(reader, probe.packetSize, tracks, observer).run();
}

std::string place(const TrackInfo& track) {
  char text[16];
  std::snprintf(text, sizeof text, "PID 0x%04X", static_cast<unsigned>(track.pid));
  return text;
}

}  // namespace

// A counter in every packet shows each loss; tracks belong to programs; its own packets can
// carry the repaired track back (ts_output).
extern const ContainerReader kTransportStreamReader = {
    .kind = SourceKind::TransportStream,
    .recognises = recognises,
    .walk = walk,
    .lossesShow = true,
    .namesPrograms = true,
    .place = place,
    .tracksByPid = true,
    .demuxerName = "mpegts",
    .reportName = "TS",
    .described = "a transport stream",
    .ownRecording = OutputKind::TransportStream,
    .filesLabel = "MPEG transport streams",
    .filePatterns = "*.ts;*.m2ts;*.mts",
};

void demuxTransportStream(SourceReader& reader, int packetSize, std::vector<TrackInfo>& tracks,
                          DemuxObserver& observer) {
  TransportStreamWalk(reader, packetSize, tracks, observer).run();
}

}  // namespace tolvane::engine
