#include "remux/matroska_module.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <numeric>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

namespace tolvane::remux {
namespace {

namespace engine = tolvane::engine;

// libavformat 61 made the buffer of a write callback const.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WriteBuffer = const std::uint8_t*;
#else
using WriteBuffer = std::uint8_t*;
#endif

constexpr int kIoBuffer = 256 << 10;
constexpr std::int64_t kTrackBlock = 1 << 20;    // bytes of the repaired track read at once
constexpr std::int64_t kProgressStep = 4 << 20;  // source bytes between progress calls
constexpr std::int64_t kPtsWrap = std::int64_t{1} << 33;

// The library's own messages would interleave with the run log on the terminal; what
// matters of them reaches the user as our failure, naming the file.
void quietLibrary() { av_log_set_level(AV_LOG_QUIET); }

std::string avText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

// Our files reach libavformat through these, so that it reads the run's own descriptor of the
// source and writes the target the run places. A failure of ours cannot cross the C library
// as an exception: it is kept and raised again once the library has returned.
struct FileIo {
  FileIo(ModuleHost& h, engine::ByteFile& f) : host(h), file(f) {}
  ModuleHost& host;
  engine::ByteFile& file;
  std::int64_t position = 0;
  std::exception_ptr failure;
};

int readFile(void* opaque, std::uint8_t* buffer, int size) {
  auto* io = static_cast<FileIo*>(opaque);
  try {
    const std::int64_t n = io->host.readAt(io->file, buffer, size, io->position);
    if (n == 0) return AVERROR_EOF;
    io->position += n;
    return static_cast<int>(n);
  } catch (...) {
    io->failure = std::current_exception();
    return AVERROR(EIO);
  }
}

int writeFile(void* opaque, WriteBuffer buffer, int size) {
  auto* io = static_cast<FileIo*>(opaque);
  try {
    io->host.writeBlock(io->file, buffer, size);
    io->position += size;
    return size;
  } catch (...) {
    io->failure = std::current_exception();
    return AVERROR(EIO);
  }
}

std::int64_t seekFile(void* opaque, std::int64_t offset, int whence) {
  auto* io = static_cast<FileIo*>(opaque);
  try {
    const std::int64_t size = io->host.size(io->file);
    if (whence & AVSEEK_SIZE) return size;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET:
        break;
      case SEEK_CUR:
        offset += io->position;
        break;
      case SEEK_END:
        offset += size;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    if (io->file.isOpen() && io->file.position() != offset) io->host.seek(io->file, offset);
    io->position = offset;
    return offset;
  } catch (...) {
    io->failure = std::current_exception();
    return AVERROR(EIO);
  }
}

struct IoContextFree {
  void operator()(AVIOContext* io) const {
    if (io == nullptr) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using IoContext = std::unique_ptr<AVIOContext, IoContextFree>;

IoContext ioContextOf(FileIo& io, bool writing) {
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBuffer));
  if (buffer == nullptr) throw std::bad_alloc();
  AVIOContext* context =
      avio_alloc_context(buffer, kIoBuffer, writing ? 1 : 0, &io, writing ? nullptr : readFile,
                         writing ? writeFile : nullptr, seekFile);
  if (context == nullptr) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  return IoContext(context);
}

struct InputFree {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputFree {
  void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Input = std::unique_ptr<AVFormatContext, InputFree>;
using Output = std::unique_ptr<AVFormatContext, OutputFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

Packet newPacket() {
  Packet p(av_packet_alloc());
  if (!p) throw std::bad_alloc();
  return p;
}

// Raises what our own file layer failed with, else a failure of the library naming path.
void check(int result, const FileIo& io, const std::string& what, const std::string& path) {
  if (io.failure) std::rethrow_exception(io.failure);
  if (result < 0) throw engine::IoError(engine::kDataError, what + ": " + avText(result), path);
}

// Opens a recording for reading through io as the container the run found it to be, so that a
// damaged start cannot make libavformat take it for something else.
Input openInput(FileIo& io, IoContext& context, const engine::SourceContainer& container,
                const std::string& path) {
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) throw std::bad_alloc();
  raw->pb = context.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  const AVInputFormat* format =
      container.demuxerName.empty() ? nullptr : av_find_input_format(container.demuxerName.c_str());
  const int opened = avformat_open_input(&raw, nullptr, format, nullptr);
  check(opened, io, "Cannot read the recording", path);
  Input input(raw);
  check(avformat_find_stream_info(input.get(), nullptr), io, "Cannot read the recording", path);
  return input;
}

// Where a stream lives, as the log names a track's place: libavformat numbers a program
// stream's streams 0x100 + stream id, and the substreams of private stream 1 by their own id.
std::string placeOf(const AVStream& stream, bool byPid) {
  char text[32];
  if (byPid) {
    std::snprintf(text, sizeof text, "PID 0x%04X", static_cast<unsigned>(stream.id));
  } else if (stream.id >= 0x100) {
    std::snprintf(text, sizeof text, "stream 0x%02X", static_cast<unsigned>(stream.id & 0xFF));
  } else {
    std::snprintf(text, sizeof text, "stream 0xBD/0x%02X", static_cast<unsigned>(stream.id));
  }
  return text;
}

// Whether an input stream is the run's track: libavformat names a transport stream's streams
// by PID and a program stream's by stream id, or by substream id in private stream 1.
bool isTrack(const AVStream& stream, const engine::TrackInfo& track, bool byPid) {
  if (byPid) return stream.id == track.pid;
  return stream.id == (track.substream >= 0 ? track.substream : track.streamId);
}

AVChannelLayout layoutOf(std::uint8_t acmod, bool lfeon) {
  // The channels of each acmod, front and rear, as the decoder orders them.
  static constexpr std::uint64_t kByAcmod[8] = {
      AV_CH_LAYOUT_STEREO, AV_CH_LAYOUT_MONO,    AV_CH_LAYOUT_STEREO, AV_CH_LAYOUT_SURROUND,
      AV_CH_LAYOUT_2_1,    AV_CH_LAYOUT_4POINT0, AV_CH_LAYOUT_2_2,    AV_CH_LAYOUT_5POINT0};
  AVChannelLayout layout{};
  av_channel_layout_from_mask(&layout, kByAcmod[acmod & 7] | (lfeon ? AV_CH_LOW_FREQUENCY : 0));
  return layout;
}

// The repaired track's units in order, read from the run's file of it: an AC-3 frame, or
// an E-AC-3 time slot (an independent frame of substream 0 and every frame after it up to the
// next one), which Matroska keeps as one block.
class TrackUnits {
 public:
  TrackUnits(ModuleHost& host, const engine::RepairedTrack& track, const std::string& path)
      : host_(host),
        track_(track),
        path_(path),
        enhanced_(track.track.codec == engine::AudioCodec::EAc3) {}

  // The next unit, or false at the track's end.
  bool next(std::vector<std::uint8_t>& unit) {
    if (offset_ >= track_.bytes) return false;
    std::int64_t length = frameAt(0);
    if (enhanced_) {
      for (;;) {
        if (offset_ + length >= track_.bytes) break;
        const std::optional<engine::Eac3Header> h = headerAt(length);
        if (!h || h->opensSlot()) break;
        length += h->frameBytes;
      }
    }
    const std::uint8_t* bytes = need(length);
    unit.assign(bytes, bytes + length);
    offset_ += length;
    return true;
  }

 private:
  std::optional<engine::Eac3Header> headerAt(std::int64_t from) {
    const std::uint8_t* at = need(from + 16) + from;
    return host_.eac3Header(at, 16);
  }
  // The size of the frame at offset_ + from; the run wrote only whole frames.
  std::int64_t frameAt(std::int64_t from) {
    const std::int64_t left = track_.bytes - offset_ - from;
    const std::uint8_t* at = need(from + std::min<std::int64_t>(left, 16)) + from;
    const auto available = static_cast<std::size_t>(std::min<std::int64_t>(left, 16));
    std::int64_t size = 0;
    if (enhanced_) {
      if (const auto h = host_.eac3Header(at, available)) size = h->frameBytes;
    } else if (const auto h = host_.ac3Header(at, available)) {
      size = h->frameBytes;
    }
    if (size <= 0 || size > left)
      throw engine::IoError(
          engine::kDataError,
          "The repaired track has no whole frame at byte " + std::to_string(offset_ + from), path_);
    return size;
  }
  // Bytes [offset_, offset_ + n) of the track, read as they are needed.
  const std::uint8_t* need(std::int64_t n) {
    n = std::min(n, track_.bytes - offset_);
    if (offset_ < start_ || offset_ + n > start_ + static_cast<std::int64_t>(block_.size())) {
      const std::int64_t want = std::min(std::max(n, kTrackBlock), track_.bytes - offset_);
      block_.resize(static_cast<std::size_t>(want));
      std::int64_t done = 0;
      while (done < want) {
        const ssize_t r = ::pread(track_.descriptor, block_.data() + done,
                                  static_cast<std::size_t>(want - done), offset_ + done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw host_.readFailure(r < 0 ? errno : 0, path_);
        done += r;
      }
      start_ = offset_;
    }
    return block_.data() + (offset_ - start_);
  }

  ModuleHost& host_;
  const engine::RepairedTrack& track_;
  const std::string& path_;
  const bool enhanced_;
  std::int64_t offset_ = 0;
  std::vector<std::uint8_t> block_;
  std::int64_t start_ = 0;
};

// One repaired track on its way into the recording: its stream there, and the clock its
// units are dated by. Unit i plays at startPts / 90000 + i * unitSamples / rate seconds: on a
// clock whose tick divides both the timestamps' and the samples', every unit's time is an
// exact integer, rounded once, to the muxer's clock.
struct RepairedStream {
  RepairedStream(ModuleHost& host, const engine::RepairedTrack& t, const std::string& path)
      : track(t),
        perSecond(std::lcm<std::int64_t>(90000, t.sampleRate)),
        fine{1, static_cast<int>(perSecond)},
        step(t.unitSamples * (perSecond / t.sampleRate)),
        perTick(perSecond / 90000),
        units(host, t, path) {}
  const engine::RepairedTrack& track;
  AVStream* out = nullptr;
  int in = -1;  // the source's stream it replaces; -1: the demuxer saw too little of it
  const std::int64_t perSecond;
  const AVRational fine;
  const std::int64_t step;
  const std::int64_t perTick;
  std::optional<std::int64_t> start;  // in ticks, on libavformat's unwrapped clock
  std::int64_t unit = 0;
  TrackUnits units;
};

std::vector<std::string> writeRecording(ModuleHost& host, engine::ByteFile& source,
                                        const engine::SourceContainer& container,
                                        const std::vector<engine::RepairedTrack>& tracks,
                                        engine::ByteFile& target,
                                        const std::function<void(std::int64_t)>& progress) {
  const std::string& sourcePath = source.path();
  const std::string& targetPath = target.path();
  std::vector<std::string> notes;
  if (tracks.empty())
    throw engine::IoError(engine::kDataError, "No repaired track to write", targetPath);
  for (const engine::RepairedTrack& track : tracks) {
    if (track.sampleRate == 0 || track.unitSamples <= 0)
      throw engine::IoError(engine::kDataError, "The repaired track has no sample rate",
                            targetPath);
  }
  quietLibrary();
  FileIo in(host, source);
  IoContext inContext = ioContextOf(in, false);
  Input input = openInput(in, inContext, container, sourcePath);

  FileIo out(host, target);
  IoContext outContext = ioContextOf(out, true);
  AVFormatContext* rawOutput = nullptr;
  check(avformat_alloc_output_context2(&rawOutput, nullptr, "matroska", nullptr), out,
        "Cannot write the recording", targetPath);
  Output output(rawOutput);
  output->pb = outContext.get();
  output->flags |= AVFMT_FLAG_CUSTOM_IO;

  std::deque<RepairedStream> repaired;
  for (const engine::RepairedTrack& track : tracks) repaired.emplace_back(host, track, targetPath);
  // Every stream of the source in its order, each repaired track where the source has it.
  std::vector<int> outIndex(input->nb_streams, -1);
  const auto addTrack = [&](RepairedStream& r) {
    r.out = avformat_new_stream(output.get(), nullptr);
    if (r.out == nullptr) throw std::bad_alloc();
    const engine::RepairedTrack& track = r.track;
    AVCodecParameters* par = r.out->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id =
        track.track.codec == engine::AudioCodec::EAc3 ? AV_CODEC_ID_EAC3 : AV_CODEC_ID_AC3;
    par->sample_rate = static_cast<int>(track.sampleRate);
    par->bit_rate = std::int64_t{track.track.bitrate} * 1000;
    par->frame_size = static_cast<int>(track.unitSamples);
    par->ch_layout = layoutOf(track.track.acmod, track.track.lfeon);
  };
  const auto repairs = [&](const AVStream& stream) -> RepairedStream* {
    for (RepairedStream& r : repaired) {
      if (r.in < 0 && isTrack(stream, r.track.track, container.tracksByPid)) return &r;
    }
    return nullptr;
  };
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (RepairedStream* r = repairs(*stream)) {
      r->in = static_cast<int>(i);
      addTrack(*r);
      av_dict_copy(&r->out->metadata, stream->metadata, 0);
      r->out->disposition = stream->disposition;
      outIndex[i] = r->out->index;
      continue;
    }
    const AVCodecID codec = stream->codecpar->codec_id;
    // Data streams (a DVD's navigation packets, broadcast signalling) have no place in
    // Matroska and no timestamps to put them in order.
    if (codec == AV_CODEC_ID_NONE || stream->codecpar->codec_type == AVMEDIA_TYPE_DATA ||
        avformat_query_codec(output->oformat, codec, FF_COMPLIANCE_NORMAL) != 1) {
      const std::string place = placeOf(*stream, container.tracksByPid);
      // A stream libavformat could not read a packet of has no media type, and no name for it.
      const char* type = av_get_media_type_string(stream->codecpar->codec_type);
      notes.push_back("Not copied: " + place + " (" + (type != nullptr ? type : "unknown type") +
                      ", " +
                      (codec == AV_CODEC_ID_NONE ? "unknown codec" : avcodec_get_name(codec)) +
                      "): Matroska cannot hold it");
      continue;
    }
    AVStream* copy = avformat_new_stream(output.get(), nullptr);
    if (copy == nullptr) throw std::bad_alloc();
    check(avcodec_parameters_copy(copy->codecpar, stream->codecpar), out,
          "Cannot write the recording", targetPath);
    copy->codecpar->codec_tag = 0;
    copy->time_base = stream->time_base;
    copy->disposition = stream->disposition;
    av_dict_copy(&copy->metadata, stream->metadata, 0);
    outIndex[i] = copy->index;
  }
  for (RepairedStream& r : repaired) {
    if (r.out == nullptr) addTrack(r);  // the demuxer saw too little of it to list it
  }

  // Each cluster's CRC-32 element is optional, and computing it over every byte of the
  // recording took two fifths of the whole output's time.
  AVDictionary* muxerOptions = nullptr;
  av_dict_set(&muxerOptions, "write_crc32", "0", 0);
  const int headerWritten = avformat_write_header(output.get(), &muxerOptions);
  av_dict_free(&muxerOptions);
  check(headerWritten, out, "Cannot write the recording", targetPath);

  std::vector<std::uint8_t> bytes;
  Packet audio = newPacket();
  const auto writeUnitsUpTo = [&](RepairedStream& r, std::optional<std::int64_t> ts,
                                  AVRational base) {
    for (;;) {
      const std::int64_t at = *r.start * r.perTick + r.unit * r.step;
      if (ts && av_compare_ts(at, r.fine, *ts, base) > 0) return;
      if (!r.units.next(bytes)) return;
      check(av_new_packet(audio.get(), static_cast<int>(bytes.size())), out,
            "Cannot write the recording", targetPath);
      std::copy(bytes.begin(), bytes.end(), audio->data);
      audio->stream_index = r.out->index;
      audio->pts = audio->dts = av_rescale_q(at, r.fine, r.out->time_base);
      audio->duration = av_rescale_q(r.step, r.fine, r.out->time_base);
      audio->flags |= AV_PKT_FLAG_KEY;
      ++r.unit;
      check(av_interleaved_write_frame(output.get(), audio.get()), out,
            "Cannot write the recording", targetPath);
    }
  };

  Packet packet = newPacket();
  std::int64_t nextProgress = 0;
  std::int64_t undated = 0;
  std::vector<std::int64_t> reorderDelay(output->nb_streams, 0);
  for (;;) {
    const int read = av_read_frame(input.get(), packet.get());
    if (read == AVERROR_EOF) break;
    check(read, in, "Cannot read the recording", sourcePath);
    if (in.position >= nextProgress) {
      progress(in.position);
      nextProgress = in.position + kProgressStep;
    }
    const int index = packet->stream_index;
    const int to = index < static_cast<int>(outIndex.size()) ? outIndex[index] : -1;
    const bool ofRepaired = std::any_of(repaired.begin(), repaired.end(),
                                        [index](const RepairedStream& r) { return r.in == index; });
    if (to < 0 || ofRepaired) {
      av_packet_unref(packet.get());
      continue;
    }
    const AVRational base = input->streams[index]->time_base;
    const std::int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (ts == AV_NOPTS_VALUE) {
      // Matroska places every block by its time; a packet the source never dated (damage
      // cut its header away) has no place there.
      ++undated;
      av_packet_unref(packet.get());
      continue;
    }
    for (RepairedStream& r : repaired) {
      if (!r.start) {
        // The track's start taken to the turn of the 33-bit clock nearest the source's own
        // first timestamp, which libavformat has already carried across any wrap.
        const std::int64_t reference = av_rescale_q(ts, base, AVRational{1, 90000});
        std::int64_t s = r.track.startPts;
        s += (reference - s + kPtsWrap / 2) / kPtsWrap * kPtsWrap;
        r.start = s;
      }
      writeUnitsUpTo(r, ts, base);
    }
    // Matroska dates a block by its presentation time. A packet with only a decoding time
    // (the source muxer left it out) keeps the delay the packet before it had.
    std::int64_t& delay = reorderDelay[static_cast<std::size_t>(to)];
    if (packet->pts == AV_NOPTS_VALUE) {
      packet->pts = packet->dts + delay;
    } else if (packet->dts != AV_NOPTS_VALUE) {
      delay = packet->pts - packet->dts;
    }
    av_packet_rescale_ts(packet.get(), base, output->streams[to]->time_base);
    packet->stream_index = to;
    packet->pos = -1;
    check(av_interleaved_write_frame(output.get(), packet.get()), out, "Cannot write the recording",
          targetPath);
  }
  // What is left of the tracks goes out in time order, as the muxer interleaves it.
  for (RepairedStream& r : repaired) {
    if (!r.start) r.start = r.track.startPts;
    writeUnitsUpTo(r, std::nullopt, r.fine);
  }
  if (undated > 0)
    notes.push_back("Not copied: " + std::to_string(undated) +
                    " packets of other streams without a timestamp");
  check(av_write_trailer(output.get()), out, "Cannot write the recording", targetPath);
  avio_flush(outContext.get());
  check(outContext->error, out, "Cannot write the recording", targetPath);
  host.flush(target);
  return notes;
}

std::vector<std::string> streamsOf(ModuleHost& host, engine::ByteFile& file,
                                   const engine::SourceContainer& container) {
  quietLibrary();
  const std::string& path = file.path();
  FileIo io(host, file);
  IoContext context = ioContextOf(io, false);
  Input input = openInput(io, context, container, path);
  std::vector<std::string> lines;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    const AVCodecParameters* par = stream->codecpar;
    const std::string place = placeOf(*stream, container.tracksByPid);
    const char* type = av_get_media_type_string(par->codec_type);
    std::string line =
        std::string(place) + ", " + (type != nullptr ? type : "data") + ", " +
        (par->codec_id == AV_CODEC_ID_NONE ? "unknown codec" : avcodec_get_name(par->codec_id));
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->width > 0)
      line += ", " + std::to_string(par->width) + "x" + std::to_string(par->height);
    if (const AVDictionaryEntry* language = av_dict_get(stream->metadata, "language", nullptr, 0))
      line += ", " + std::string(language->value);
    lines.push_back(line);
  }
  return lines;
}

class Module final : public MatroskaModule {
 public:
  std::vector<std::string> write(ModuleHost& host, engine::ByteFile& source,
                                 const engine::SourceContainer& container,
                                 const std::vector<engine::RepairedTrack>& tracks,
                                 engine::ByteFile& target,
                                 const std::function<void(std::int64_t)>& progress) override {
    return writeRecording(host, source, container, tracks, target, progress);
  }
  std::vector<std::string> listStreams(ModuleHost& host, engine::ByteFile& file,
                                       const engine::SourceContainer& container) override {
    return streamsOf(host, file, container);
  }
};

}  // namespace
}  // namespace tolvane::remux

extern "C" __attribute__((visibility("default"))) tolvane::remux::MatroskaModule*
tolvane_matroska_module(int version) {
  static tolvane::remux::Module module;
  return version == tolvane::remux::kMatroskaModuleVersion ? &module : nullptr;
}
