// Program streams as DVDs hold them: packs of a pack header and PES packets. AC-3 travels in
// private stream 1 behind a four-byte substream header whose last two bytes point at the first
// frame that starts in the packet, the frame the packet's timestamp belongs to. A program
// stream has no counter that shows a lost pack; bytes that are no pack (a zeroed or garbled
// sector) are skipped up to the next pack header and reported as lost.
#include <algorithm>

#include "engine/container/demux.h"

namespace tolvane::engine {
namespace {

constexpr int kPrivateStream1 = 0xBD;
constexpr std::int64_t kChunk = 8 << 10;  // payload handed on per look

bool isStartCode(const std::uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

AudioCodec privateCodec(int substream) {
  if (substream >= 0x80 && substream <= 0x87) return AudioCodec::Ac3;
  if (substream >= 0x88 && substream <= 0x8F) return AudioCodec::Dts;
  if (substream >= 0xA0 && substream <= 0xA7) return AudioCodec::Lpcm;
  return AudioCodec::Unknown;  // subpictures and the like: not audio
}

// Bytes of the substream header in front of the audio.
int substreamHeaderBytes(AudioCodec codec) { return codec == AudioCodec::Lpcm ? 7 : 4; }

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
        if (id == 0xBA && left >= 12) {
          if ((p[4] & 0xC0) == 0x40 && left >= 14) {
            pos_ += 14 + (p[13] & 0x07);
            continue;
          }
          if ((p[4] & 0xF0) == 0x20) {
            pos_ += 12;
            continue;
          }
        } else if (id == 0xB9) {
          pos_ += 4;
          continue;
        } else if (id >= 0xBB && left >= 6) {
          const std::int64_t length = 6 + ((p[4] << 8) | p[5]);
          if (pos_ + length > size_) {
            // Cut short by the end of the source: what is there still counts.
            packet(id, size_ - pos_);
            pos_ = size_;
            continue;
          }
          packet(id, length);
          pos_ += length;
          continue;
        }
      }
      resync();
    }
  }

 private:
  // The bytes at pos_ are no pack: skip to the next pack header, and every track has lost
  // whatever they held.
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
      while (i < span && !(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xBA)) ++i;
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

  // A PES packet of length bytes (start code included) at pos_.
  void packet(int id, std::int64_t length) {
    const bool privateAudio = id == kPrivateStream1;
    const bool mpegAudio = id >= 0xC0 && id <= 0xDF;
    if (!sawVideo_ && id >= 0xE0 && id <= 0xEF) videoStart(length);
    if (!privateAudio && !mpegAudio) return;
    std::int64_t available = 0;
    const std::uint8_t* p =
        reader_.look(pos_, std::min<std::int64_t>(length, 9 + 255 + 8), &available);
    available = std::min(available, length);
    if (available < 9 || (p[6] & 0xC0) != 0x80) return;  // not an MPEG-2 PES header
    std::int64_t start = 9 + p[8];
    std::optional<std::int64_t> pts;
    if ((p[7] & 0x80) && p[8] >= 5) pts = readPts(p + 9);
    std::int64_t firstUnit = -1;
    std::size_t t = 0;
    if (privateAudio) {
      if (start >= available) return;
      const int substream = p[start];
      const AudioCodec codec = privateCodec(substream);
      if (codec == AudioCodec::Unknown) return;
      const int header = substreamHeaderBytes(codec);
      if (start + header > available) return;
      // The pointer counts from the byte after itself, from 1; 0 says no frame starts here.
      const int pointer = (p[start + 2] << 8) | p[start + 3];
      start += header;
      if (pointer > 0) firstUnit = pointer - 1 - (header - 4);
      t = trackOf(id, substream, codec);
    } else {
      t = trackOf(id, -1, AudioCodec::MpegAudio);
    }
    if (pts && !tracks_[t].firstPts) tracks_[t].firstPts = pts;
    TrackSink* sink = sinks_[t];
    if (sink == nullptr) return;
    sink->pesStart(pts, firstUnit, false, pos_ + start);
    for (std::int64_t at = pos_ + start; at < pos_ + length;) {
      const std::int64_t n = std::min(kChunk, pos_ + length - at);
      std::int64_t got = 0;
      const std::uint8_t* bytes = reader_.look(at, n, &got);
      sink->payload(bytes, static_cast<std::size_t>(std::min(n, got)), at);
      at += n;
    }
  }

  void videoStart(std::int64_t length) {
    std::int64_t available = 0;
    const std::uint8_t* p = reader_.look(pos_, 14, &available);
    if (std::min(available, length) < 14 || (p[6] & 0xC0) != 0x80 || !(p[7] & 0x80) || p[8] < 5)
      return;
    if (const std::optional<std::int64_t> pts = readPts(p + 9)) {
      sawVideo_ = true;
      observer_.videoFound(*pts);
    }
  }

  SourceReader& reader_;
  std::vector<TrackInfo>& tracks_;
  DemuxObserver& observer_;
  std::vector<TrackSink*> sinks_;
  const std::int64_t size_;
  std::int64_t pos_ = 0;
  bool sawVideo_ = false;
};

}  // namespace

void demuxProgramStream(SourceReader& reader, std::vector<TrackInfo>& tracks,
                        DemuxObserver& observer) {
  ProgramStreamWalk(reader, tracks, observer).run();
}

}  // namespace tolvane::engine
