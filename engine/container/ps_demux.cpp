// Program streams as DVDs hold them: packs of a pack header and PES packets, MPEG-2's or
// MPEG-1's. AC-3 travels in private stream 1 behind a four-byte substream header whose last
// two bytes point at the first frame that starts in the packet, the frame the packet's
// timestamp belongs to. A program stream has no counter that shows a lost pack; bytes that are
// no pack (a zeroed or garbled sector) are skipped up to the next pack header and reported as
// lost. A PES packet never reaches beyond its pack, whatever its length field says: a DVD's
// pack is its 2,048-byte sector, and no pack holds another's header.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "engine/container/container_reader.h"
#include "engine/container/demux.h"
#include "engine/container/mpeg_tables.h"
#include "engine/container/pes_header.h"

namespace tolvane::engine {
namespace {

using mpeg::isStartCode;
using mpeg::kPrivateStream1;
constexpr std::int64_t kChunk = 8 << 10;  // payload handed on per look
constexpr std::int64_t kSector = 2048;
// Bytes looked at past a chunk, so that a start code near its end can be checked by where its
// packet's length leads: a sector's packet, with room.
constexpr std::int64_t kLookPast = 2 * kSector;
// An MPEG-2 PES header up to the end of its timestamp.
constexpr std::int64_t kVideoHeaderLook = 14;

// A start code that can follow a PES packet: the end code, a pack, a system header or another
// PES packet. An elementary stream's own start codes (video's slices, pictures, sequences)
// lie below these, so a search for them does not stop inside video.
bool opensSystemUnit(const std::uint8_t* p) { return isStartCode(p) && p[3] >= mpeg::kEndCode; }

class ProgramStreamWalk {
 public:
  ProgramStreamWalk(SourceReader& reader, std::vector<TrackInfo>& tracks, DemuxObserver& observer)
      : reader_(reader), tracks_(tracks), observer_(observer), size_(reader.size()) {}

  void run() {
    while (pos_ + 4 <= size_ && !observer_.enough(pos_)) {
      std::int64_t available = 0;
      const std::uint8_t* p = reader_.look(pos_, 16, &available);
      const std::int64_t left = std::min(available, size_ - pos_);
      if (left >= 4 && isStartCode(p)) {
        const int id = p[3];
        if (id == mpeg::kPackStart && left >= mpeg::kMpeg1PackHeader) {
          if ((p[4] & 0xC0) == 0x40 && left >= mpeg::kMpeg2PackHeader) {
            packAt(pos_);
            pos_ += mpeg::mpeg2PackLength(p);
            continue;
          }
          if ((p[4] & 0xF0) == 0x20) {
            packAt(pos_);
            pos_ += mpeg::kMpeg1PackHeader;
            continue;
          }
        } else if (id == mpeg::kEndCode) {
          pos_ += 4;
          continue;
        } else if (id >= mpeg::kSystemHeader && left >= 6) {
          unitAt(pos_);
          pos_ = packet(id, 6 + ((p[4] << 8) | p[5]));
          continue;
        }
      }
      resync();
    }
  }

 private:
  // Whether the walk can go on at the start code at p (file offset at): a pack header, or on
  // the sector grid a PES packet at a sector's start (an MPEG-1 muxer leaves the pack header
  // out of some sectors).
  bool resumesAt(const std::uint8_t* p, std::int64_t at) const {
    if (!isStartCode(p)) return false;
    if (p[3] == mpeg::kPackStart) return true;
    return p[3] >= mpeg::kSystemHeader && sectorGrid() && (at - firstPack_) % kSector == 0;
  }

  // The bytes at pos_ are no pack: skip to the next pack header (or sector), and every track
  // has lost whatever they held.
  void resync() {
    const std::int64_t from = pos_;
    std::int64_t at = pos_ + 1;
    for (;;) {
      if (at + 4 > size_) {
        at = size_;
        break;
      }
      std::int64_t available = 0;
      const std::uint8_t* p = reader_.look(at, 4, &available);
      const std::int64_t span = std::min(available, size_ - at) - 3;
      std::int64_t i = 0;
      while (i < span && !resumesAt(p + i, at + i)) ++i;
      at += i;
      if (i < span) break;
    }
    pos_ = at;
    for (std::size_t t = 0; t < sinks_.size(); ++t)
      if (sinks_[t] != nullptr) sinks_[t]->lost(from);
  }

  std::size_t trackOf(int streamId, int substream, AudioCodec codec) {
    for (std::size_t t = 0; t < tracks_.size(); ++t)
      if (tracks_[t].streamId == streamId && tracks_[t].substream == substream) return t;
    TrackInfo info;
    info.number = static_cast<int>(tracks_.size()) + 1;
    info.container = SourceKind::ProgramStream;
    info.streamId = streamId;
    info.substream = substream;
    info.codec = codec;
    tracks_.push_back(info);
    sinks_.push_back(nullptr);
    sinks_.back() = observer_.trackFound(tracks_, tracks_.size() - 1);
    return tracks_.size() - 1;
  }

  // A pack header at at. Once two sectors in a row have begun with a pack or a packet, and
  // no pack has been off the first one's sector grid, the source is taken for a DVD's (or a
  // muxer's that cuts as a DVD does, an MPEG-1 one leaving out some pack headers): no packet
  // crosses a sector's end.
  void packAt(std::int64_t at) {
    if (firstPack_ < 0) {
      firstPack_ = at;
    } else if ((at - firstPack_) % kSector != 0) {
      offGrid_ = true;
    }
    unitAt(at);
    packStart_ = at;
  }
  // A pack or packet begins at at.
  void unitAt(std::int64_t at) {
    if (firstPack_ < 0 || (at - firstPack_) % kSector != 0) return;
    if (at - lastSectorStart_ == kSector) strideSeen_ = true;
    lastSectorStart_ = at;
  }
  bool sectorGrid() const { return strideSeen_ && !offGrid_; }

  enum class Stop { None, PackHeader, StartCode };
  struct Extent {
    std::int64_t end = 0;
    Stop stop = Stop::None;  // what ends the packet before end, when it comes first
  };

  // How far the PES packet at pos_ reaches whose length field says declared bytes (start code
  // included). A length that runs over the next sector's start code, or that does not end
  // where a start code follows, is damage to that one packet: its bytes end at the next start
  // code, within its sector on a DVD. A length the walk cannot check (a long packet away from
  // the sector grid) is taken, and the packet still ends at any pack header inside it.
  Extent extentOf(std::int64_t declared) {
    const std::int64_t claimed = pos_ + declared;
    const bool grid = sectorGrid() && pos_ > firstPack_;
    const std::int64_t sectorEnd =
        std::min(size_, grid ? firstPack_ + ((pos_ - firstPack_) / kSector + 1) * kSector : size_);
    std::int64_t available = 0;
    const auto startCodeAt = [&](std::int64_t at) {
      return opensSystemUnit(reader_.look(pos_, at + 4 - pos_, &available) + (at - pos_));
    };
    // Whether a start code follows where the length says: empty when that is too far ahead
    // to look at, or the source ends before.
    std::optional<bool> verified;
    if (claimed + 4 > size_) {
      if (claimed <= size_) verified = true;  // nothing after it to check
    } else if (claimed + 4 - pos_ <= SourceReader::kMaxLook) {
      verified = startCodeAt(claimed);
    }
    if (grid && claimed > sectorEnd) {
      // A packet that runs into the next sector's start code, or of which nothing shows that
      // it may, ends with its sector.
      if ((sectorEnd + 4 <= size_ && startCodeAt(sectorEnd)) || verified != true)
        return {sectorEnd, Stop::StartCode};
      return {claimed, Stop::PackHeader};
    }
    if (verified == false) {
      // A length too short leaves the rest of its sector to it. A whole packet before a
      // zeroed sector looks the same, and keeps its length: no start code comes sooner.
      return {grid ? sectorEnd : claimed, Stop::StartCode};
    }
    if (claimed > size_) return {size_, Stop::StartCode};  // cut short, or overrunning the end
    return {claimed, verified == true && grid ? Stop::None : Stop::PackHeader};
  }

  // Hands [from, extent's end) on to sink (when there is one), chunk by chunk and only
  // forward, up to where the extent's stop is found first; returns where the packet ended.
  std::int64_t handOn(std::int64_t from, const Extent& extent, TrackSink* sink) {
    if (sink == nullptr && extent.stop == Stop::None) return extent.end;
    for (std::int64_t at = from; at < extent.end;) {
      std::int64_t n = std::min(kChunk, extent.end - at);
      std::int64_t got = 0;
      const std::uint8_t* p = reader_.look(at, n + kLookPast, &got);
      const std::int64_t seen = std::min(got, size_ - at);
      n = std::min(n, seen);
      const std::int64_t stop = stopIn(p, n, seen, size_ - at, extent.stop);
      if (sink != nullptr && stop > 0) sink->payload(p, static_cast<std::size_t>(stop), at);
      if (stop < n) return at + stop;
      at += n;
    }
    return extent.end;
  }

  // The first of p's n bytes where stop begins (seen bytes are there to look at, left before
  // the source ends); n when there is none.
  static std::int64_t stopIn(const std::uint8_t* p, std::int64_t n, std::int64_t seen,
                             std::int64_t left, Stop stop) {
    if (stop == Stop::None) return n;
    for (std::int64_t i = 0; i < n; ++i) {
      // Every stop begins with a zero byte, which most payload bytes are not.
      const auto* zero =
          static_cast<const std::uint8_t*>(std::memchr(p + i, 0, static_cast<std::size_t>(n - i)));
      if (zero == nullptr) return n;
      i = zero - p;
      if (i + 4 > seen || !opensSystemUnit(p + i)) continue;
      if (packHeaderLength(p + i, static_cast<std::size_t>(seen - i)) != 0) return i;
      if (stop == Stop::StartCode && packetChains(p + i, seen - i, left - i)) return i;
    }
    return n;
  }

  // Whether the start code at p opens a packet whose length ends where another start code
  // follows, or the source does: audio bytes hold stray start codes, a packet seldom one
  // whose length leads to the next.
  static bool packetChains(const std::uint8_t* p, std::int64_t seen, std::int64_t left) {
    if (p[3] < mpeg::kSystemHeader || seen < 6) return false;
    const std::int64_t end = 6 + ((p[4] << 8) | p[5]);
    if (end == left) return true;
    return end + 4 <= seen && opensSystemUnit(p + end);
  }

  // The PES packet at pos_ whose length field says declared bytes: its payload handed on
  // when it is a track's; where the walk goes on.
  std::int64_t packet(int id, std::int64_t declared) {
    const Extent extent = extentOf(declared);
    const bool privateAudio = id == kPrivateStream1;
    const bool mpegAudio = mpeg::isMpegAudioStream(id);
    const std::int64_t skip = pos_ + std::min<std::int64_t>(6, extent.end - pos_);
    const std::int64_t length = extent.end - pos_;
    if (!sawVideo_ && mpeg::isVideoStream(id)) videoStart(length);
    if (!privateAudio && !mpegAudio) return handOn(skip, extent, nullptr);
    std::int64_t available = 0;
    const std::uint8_t* p =
        reader_.look(pos_, std::min<std::int64_t>(length, 9 + 255 + 8), &available);
    available = std::min(available, length);
    const std::optional<PesHeader> header = readPesHeader(p, available, PesSyntax::Mpeg2OrMpeg1);
    if (!header) return handOn(skip, extent, nullptr);
    std::int64_t start = header->payload;
    std::int64_t firstUnit = -1;
    std::size_t t = 0;
    if (privateAudio) {
      if (start >= available) return handOn(skip, extent, nullptr);
      const int substream = p[start];
      const mpeg::SubstreamRange* range = mpeg::substreamRange(substream);
      if (range == nullptr) return handOn(skip, extent, nullptr);
      const AudioCodec codec = range->codec;
      const int bytes = range->headerBytes;
      if (start + bytes > available) return handOn(skip, extent, nullptr);
      // The pointer counts from the byte after itself, from 1; 0 says no frame starts here.
      const int pointer = (p[start + 2] << 8) | p[start + 3];
      start += bytes;
      if (pointer > 0) firstUnit = pointer - 1 - (bytes - 4);
      t = trackOf(id, substream, codec);
    } else {
      t = trackOf(id, -1, AudioCodec::MpegAudio);
    }
    const std::optional<std::int64_t> pts = header->pts;
    if (pts && !tracks_[t].firstPts) tracks_[t].firstPts = pts;
    TrackSink* sink = sinks_[t];
    if (header->scrambled) {
      // A DVD leaves a sector's first bytes, the substream header among them, in the clear,
      // and scrambles the audio: the run refuses such a track, and a walk that meets one
      // later has lost its bytes.
      tracks_[t].scrambled = true;
      if (sink != nullptr) sink->lost(pos_);
      sink = nullptr;
    }
    if (sink != nullptr) sink->pesStart(pts, firstUnit, false, pos_ + start);
    return handOn(pos_ + start, extent, sink);
  }

  void videoStart(std::int64_t length) {
    std::int64_t available = 0;
    const std::uint8_t* p = reader_.look(pos_, kVideoHeaderLook, &available);
    // Video is dated by MPEG-2's header alone: an MPEG-1 recording's picture is not told.
    const std::optional<PesHeader> header =
        readPesHeader(p, std::min(available, length), PesSyntax::Mpeg2);
    if (header && header->pts) {
      sawVideo_ = true;
      observer_.videoFound(*header->pts);
    }
  }

  SourceReader& reader_;
  std::vector<TrackInfo>& tracks_;
  DemuxObserver& observer_;
  std::vector<TrackSink*> sinks_;
  const std::int64_t size_;
  std::int64_t pos_ = 0;
  bool sawVideo_ = false;
  std::int64_t firstPack_ = -1;        // where the first pack header lies
  std::int64_t packStart_ = -1;        // where the pack being read began
  std::int64_t lastSectorStart_ = -1;  // the last pack or packet that began a sector
  bool strideSeen_ = false;            // two sectors in a row begun by one
  bool offGrid_ = false;               // a pack header off the first one's sector grid
};

bool recognises(const std::uint8_t* data, std::size_t size, SourceProbe& /*probe*/) {
  const std::size_t pack = packHeaderLength(data, size);
  if (pack == 0) {
    // A recording whose first pack was lost may begin with a PES packet of audio, video or
    // private data (an MPEG-1 muxer leaves the pack header out of some packs): taken when
    // its length ends where a pack header or another packet begins.
    if (size < 6 || !isStartCode(data) || data[3] < kPrivateStream1 ||
        data[3] > mpeg::kLastVideoStream)
      return false;
    const std::size_t end = 6 + ((std::size_t{data[4]} << 8) | data[5]);
    return end + 4 <= size && isStartCode(data + end) && data[end + 3] >= mpeg::kPackStart;
  }
  if (size < pack + 6) return false;
  const std::uint8_t* next = data + pack;
  // A system header, or any PES packet.
  return isStartCode(next) && next[3] >= mpeg::kSystemHeader;
}

void walk(SourceReader& reader, const SourceProbe& /*probe*/, std::vector<TrackInfo>& tracks,
          DemuxObserver& observer) {
  ProgramStreamWalk(reader, tracks, observer).run();
}

std::string place(const TrackInfo& track) {
  char text[32];
  if (track.substream >= 0) {
    std::snprintf(text, sizeof text, "stream 0x%02X/0x%02X", static_cast<unsigned>(track.streamId),
                  static_cast<unsigned>(track.substream));
  } else {
    std::snprintf(text, sizeof text, "stream 0x%02X", static_cast<unsigned>(track.streamId));
  }
  return text;
}

}  // namespace

// No counter shows a lost pack: only the clock and the frames' checks find one. Its
// recording is written in Matroska, not in packs of its own.
extern const ContainerReader kProgramStreamReader = {
    .kind = SourceKind::ProgramStream,
    .recognises = recognises,
    .walk = walk,
    .lossesShow = false,
    .namesPrograms = false,
    .place = place,
    .tracksByPid = false,
    .demuxerName = "mpeg",
    .reportName = "PS",
    .described = "a program stream",
    .ownRecording = OutputKind::Track,
    .filesLabel = "DVD and MPEG program streams",
    .filePatterns = "*.vob;*.mpg;*.mpeg",
};

void demuxProgramStream(SourceReader& reader, std::vector<TrackInfo>& tracks,
                        DemuxObserver& observer) {
  ProgramStreamWalk(reader, tracks, observer).run();
}

}  // namespace tolvane::engine
