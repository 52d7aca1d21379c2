// Transport streams: 188-byte packets (192 with a timestamp in front, 204 with parity behind),
// the programs named by the program association table and each program's map. A track's
// packets carry a 4-bit counter, so a lost packet is seen where the counter skips (16 lost
// packets bring it round to where it was: only the clock sees those); the payload of a PES packet
// whose first packet was lost still reaches the sink, as bytes without a PES start. Without any
// table, the PIDs whose PES packets are private stream 1 or MPEG audio are taken as tracks.
// A broadcaster may move a programme's audio to another PID (a new program map at a
// programme boundary, or a recording cut together from two): the new PID carries on the
// track it replaces, so the repair keeps the audio after the switch.
#include <algorithm>
#include <array>
#include <vector>

#include "engine/container/demux.h"

namespace tolvane::engine {
namespace {

constexpr int kSync = 0x47;
constexpr int kPacket = 188;
constexpr int kPatPid = 0;

struct PidState {
  int track = -1;   // index into tracks, -1 for none
  int lastCc = -1;  // the last continuity counter seen with a payload
  // The header and payload of the last packet with a payload: a duplicate repeats them.
  std::vector<std::uint8_t> last;
  bool repeating = false;  // the counter stood still at the last packet too
  bool isPmt = false;
  int program = 0;
  bool joinsTrack = false;  // carries on a track from another PID: what lay between is unknown
};

bool isStartCode(const std::uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// The codec of a program map entry; Unknown for what is not audio.
AudioCodec codecOf(int streamType, const std::uint8_t* descriptors, std::size_t length) {
  switch (streamType) {
    case 0x81:
      return AudioCodec::Ac3;
    case 0x84:
    case 0x87:
      return AudioCodec::EAc3;
    case 0x03:
    case 0x04:
      return AudioCodec::MpegAudio;
    case 0x0F:
    case 0x11:
      return AudioCodec::Aac;
    case 0x82:
    case 0x85:
    case 0x86:
      return AudioCodec::Dts;
    case 0x80:
      return AudioCodec::Lpcm;
    case 0x06:
      // Private data: its descriptors say what it is (DVB's AC-3 and E-AC-3 descriptors, or
      // a registration descriptor naming the format).
      for (std::size_t i = 0; i + 2 <= length; i += 2 + descriptors[i + 1]) {
        const int tag = descriptors[i];
        if (tag == 0x6A) return AudioCodec::Ac3;
        if (tag == 0x7A) return AudioCodec::EAc3;
        if (tag == 0x7B) return AudioCodec::Dts;
        if (tag == 0x05 && i + 6 <= length) {
          const std::uint8_t* id = descriptors + i + 2;
          if (id[0] == 'A' && id[1] == 'C' && id[2] == '-' && id[3] == '3') return AudioCodec::Ac3;
        }
      }
      return AudioCodec::Unknown;
    default:
      return AudioCodec::Unknown;
  }
}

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
        pids_(8192),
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
  // The bytes before a packet's sync byte: an M2TS packet's timestamp.
  static int prefixOf(int packetSize) { return packetSize == 192 ? 4 : 0; }

  // Whether three packets of one size line up from at; if so, that size is taken.
  bool linesUp(std::int64_t at) {
    std::int64_t available = 0;
    const std::uint8_t* p = reader_.look(at, 3 * 204, &available);
    available = std::min(available, size_ - at);
    for (const int size : {188, 192, 204}) {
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
    for (PidState& s : pids_) s.lastCc = -1;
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

    if (pid == kPatPid && hasPayload && unitStart && !broken) {
      programTable(p + payload, bytes - payload);
      return;
    }
    if (state.isPmt && hasPayload && unitStart && !broken) {
      programMap(p + payload, bytes - payload, state.program);
      return;
    }
    if (state.track < 0 && !sawTable_ && hasPayload && unitStart && !broken &&
        payload + 4 <= bytes && isStartCode(p + payload)) {
      const int id = p[payload + 3];
      if (id == 0xBD || (id >= 0xC0 && id <= 0xDF)) {
        // No table to say what the PID carries: the PES stream id does.
        state.track = addTrack(pid, 0, id == 0xBD ? AudioCodec::Unknown : AudioCodec::MpegAudio);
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
      if (n < 9 || !isStartCode(data) || (data[6] & 0xC0) != 0x80 || 9 + data[8] > n) {
        // A PES header that is not one, or does not fit its packet: its bytes are no use.
        if (sink != nullptr) sink->lost(offset);
        return;
      }
      std::optional<std::int64_t> pts;
      if ((data[7] & 0x80) && data[8] >= 5) pts = readPts(data + 9);
      if (pts && !tracks_[t].firstPts) tracks_[t].firstPts = pts;
      const int header = 9 + data[8];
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
    if (n < 14 || !isStartCode(data) || data[3] < 0xE0 || data[3] > 0xEF) return;
    if ((data[6] & 0xC0) != 0x80 || !(data[7] & 0x80) || data[8] < 5) return;
    if (const std::optional<std::int64_t> pts = readPts(data + 9)) {
      sawVideo_ = true;
      observer_.videoFound(*pts);
    }
  }

  // A table section in the payload of its first packet; empty when it does not fit there or
  // its CRC fails. Tables longer than a packet are rare for the few programs we need.
  static const std::uint8_t* section(const std::uint8_t* p, int n, int tableId, int* length) {
    if (n < 1) return nullptr;
    const int at = 1 + p[0];
    if (at + 3 > n || p[at] != tableId) return nullptr;
    *length = 3 + (((p[at + 1] & 0x0F) << 8) | p[at + 2]);
    if (*length < 12 || at + *length > n || mpegCrc32(p + at, static_cast<std::size_t>(*length)))
      return nullptr;
    return p + at;
  }

  void programTable(const std::uint8_t* p, int n) {
    int length = 0;
    const std::uint8_t* s = section(p, n, 0x00, &length);
    if (s == nullptr) return;
    for (int i = 8; i + 4 <= length - 4; i += 4) {
      const int program = (s[i] << 8) | s[i + 1];
      const int pid = ((s[i + 2] & 0x1F) << 8) | s[i + 3];
      if (program == 0) continue;  // the network table
      PidState& state = pids_[static_cast<std::size_t>(pid)];
      // A table whose CRC holds outranks what PES packets suggested: a PID that carried a
      // track before a switch may carry a program map after it. The track goes on at the PID
      // the new map names.
      state.track = -1;
      state.isPmt = true;
      state.program = program;
    }
  }

  void programMap(const std::uint8_t* p, int n, int program) {
    int length = 0;
    const std::uint8_t* s = section(p, n, 0x02, &length);
    if (s == nullptr) return;
    sawTable_ = true;
    const int infoLength = ((s[10] & 0x0F) << 8) | s[11];
    const int first = 12 + infoLength;
    std::vector<int> listed;
    for (int i = first; i + 5 <= length - 4; i += 5 + (((s[i + 3] & 0x0F) << 8) | s[i + 4]))
      listed.push_back(((s[i + 1] & 0x1F) << 8) | s[i + 2]);
    for (int i = first; i + 5 <= length - 4;) {
      const int type = s[i];
      const int pid = ((s[i + 1] & 0x1F) << 8) | s[i + 2];
      const int esInfo = ((s[i + 3] & 0x0F) << 8) | s[i + 4];
      const int end = std::min(i + 5 + esInfo, length - 4);
      const AudioCodec codec = codecOf(type, s + i + 5, static_cast<std::size_t>(end - i - 5));
      i += 5 + esInfo;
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

}  // namespace

void demuxTransportStream(SourceReader& reader, int packetSize, std::vector<TrackInfo>& tracks,
                          DemuxObserver& observer) {
  TransportStreamWalk(reader, packetSize, tracks, observer).run();
}

}  // namespace tolvane::engine
