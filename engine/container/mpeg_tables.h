// The numbers the MPEG systems layer gives meaning to, in one place: the start codes and
// stream ids of packs and PES packets, the substreams of private stream 1, the transport
// stream's packet sizes, PIDs and table ids, and which stream types and descriptors name
// which audio codec. The walks and the probe read these names; a format they learn is a row
// here, not a number in a walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/container/container_format.h"

namespace tolvane::engine::mpeg {

// Start codes: 00 00 01 and one byte naming what follows.
inline constexpr int kEndCode = 0xB9;
inline constexpr int kPackStart = 0xBA;
inline constexpr int kSystemHeader = 0xBB;
// The lowest id of a PES packet (the program stream map); a byte below kEndCode is one of an
// elementary stream's own start codes (video's slices, pictures, sequences).
inline constexpr int kFirstPesStream = 0xBC;
inline constexpr int kPrivateStream1 = 0xBD;
inline constexpr int kFirstAudioStream = 0xC0;
inline constexpr int kLastAudioStream = 0xDF;
inline constexpr int kFirstVideoStream = 0xE0;
inline constexpr int kLastVideoStream = 0xEF;

inline bool isStartCode(const std::uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// A pack header's fixed part: MPEG-1's, and MPEG-2's, whose last byte's low bits count the
// stuffing bytes that follow it.
inline constexpr int kMpeg1PackHeader = 12;
inline constexpr int kMpeg2PackHeader = 14;
inline constexpr int kPackStuffingMask = 0x07;
// The whole of the MPEG-2 pack header at p, its stuffing included; p holds kMpeg2PackHeader
// bytes.
inline int mpeg2PackLength(const std::uint8_t* p) {
  return kMpeg2PackHeader + (p[kMpeg2PackHeader - 1] & kPackStuffingMask);
}
inline bool isMpegAudioStream(int id) { return id >= kFirstAudioStream && id <= kLastAudioStream; }
inline bool isVideoStream(int id) { return id >= kFirstVideoStream && id <= kLastVideoStream; }

// Private stream 1 as a DVD uses it: the payload's first byte names a substream, and a few
// bytes after it (frame count, the pointer to the first frame, for LPCM its format) come
// before the audio.
struct SubstreamRange {
  int first;
  int last;
  AudioCodec codec;
  int headerBytes;
};
inline constexpr SubstreamRange kSubstreams[] = {
    {0x80, 0x87, AudioCodec::Ac3, 4},
    {0x88, 0x8F, AudioCodec::Dts, 4},
    {0xA0, 0xA7, AudioCodec::Lpcm, 7},
};
// The range substream lies in; null for subpictures and the like, which are not audio.
const SubstreamRange* substreamRange(int substream);

// Transport streams.
inline constexpr int kTsSync = 0x47;
inline constexpr int kTsPacket = 188;
inline constexpr int kTsHeader = 4;
inline constexpr int kM2tsPacket = 192;  // a 4-byte arrival timestamp in front
inline constexpr int kM2tsPrefix = 4;
inline constexpr int kRsPacket = 204;  // 16 bytes of Reed-Solomon parity behind
inline constexpr int kPacketSizes[] = {kTsPacket, kM2tsPacket, kRsPacket};
inline constexpr int kPidCount = 8192;
inline constexpr int kPatPid = 0x0000;
// The bytes in front of a packet's sync byte.
inline constexpr int prefixOf(int packetSize) {
  return packetSize == kM2tsPacket ? kM2tsPrefix : 0;
}

// Table sections.
inline constexpr int kPatTableId = 0x00;
inline constexpr int kPmtTableId = 0x02;
inline constexpr int kStuffingTableId = 0xFF;  // no section here: the rest is stuffing
inline constexpr int kSectionHeader = 3;       // table id and the 12-bit length
inline constexpr int kLongSectionHeader = 8;   // up to the last section number
inline constexpr int kCrcBytes = 4;
// A table with its syntax section may be at most this long, its first three bytes included.
inline constexpr int kMaxSectionBytes = kSectionHeader + 1021;
inline constexpr int kNetworkProgram = 0;  // the program table's entry for the network table

// Program map entries.
struct StreamType {
  int type;
  AudioCodec codec;
};
inline constexpr StreamType kStreamTypes[] = {
    {0x03, AudioCodec::MpegAudio}, {0x04, AudioCodec::MpegAudio}, {0x0F, AudioCodec::Aac},
    {0x11, AudioCodec::Aac},       {0x80, AudioCodec::Lpcm},      {0x81, AudioCodec::Ac3},
    {0x82, AudioCodec::Dts},       {0x84, AudioCodec::EAc3},      {0x85, AudioCodec::Dts},
    {0x86, AudioCodec::Dts},       {0x87, AudioCodec::EAc3},
};
// Private data: what it carries is said by its descriptors.
inline constexpr int kPrivateDataStreamType = 0x06;

struct DescriptorTag {
  int tag;
  AudioCodec codec;
};
inline constexpr int kRegistrationDescriptor = 0x05;
inline constexpr DescriptorTag kAudioDescriptors[] = {
    {0x6A, AudioCodec::Ac3},   // DVB's AC-3 descriptor
    {0x7A, AudioCodec::EAc3},  // DVB's enhanced AC-3 descriptor
    {0x7B, AudioCodec::Dts},   // DVB's DTS descriptor
};
// A registration descriptor names its format by four letters.
struct FormatIdentifier {
  char letters[5];
  AudioCodec codec;
};
inline constexpr FormatIdentifier kFormatIdentifiers[] = {
    {"AC-3", AudioCodec::Ac3},
    {"EAC3", AudioCodec::EAc3},
};

// The codec of a program map entry of streamType with its descriptors; Unknown for what is
// not audio.
AudioCodec codecOfStreamType(int streamType, const std::uint8_t* descriptors, std::size_t length);

}  // namespace tolvane::engine::mpeg
