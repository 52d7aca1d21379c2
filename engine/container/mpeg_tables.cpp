/*
 * Turns DVD substream numbers and program map entries into audio codecs by scanning the constant
 * tables of mpeg_tables.h; the first matching row decides, and no match gives null or Unknown.
 */
#include "engine/container/mpeg_tables.h"

#include <cstring>

namespace tolvane::engine::mpeg {

const SubstreamRange* substreamRange(int substream) {
  for (const SubstreamRange& range : kSubstreams)
    if (substream >= range.first && substream <= range.last) return &range;
  return nullptr;
}

AudioCodec codecOfStreamType(int streamType, const std::uint8_t* descriptors, std::size_t length) {
  // Only private data consults its descriptors; any other stream type is decided by kStreamTypes
  // alone.
  if (streamType != kPrivateDataStreamType) {
    for (const StreamType& known : kStreamTypes)
      if (known.type == streamType) return known.codec;
    return AudioCodec::Unknown;
  }
  // The first descriptor that names a format decides, as a muxer lists the one that matters
  // first.
  for (std::size_t i = 0; i + 2 <= length; i += 2 + descriptors[i + 1]) {
    const int tag = descriptors[i];
    for (const DescriptorTag& known : kAudioDescriptors)
      if (known.tag == tag) return known.codec;
    // The four letters follow the tag and length bytes, so a registration descriptor needs six
    // bytes from i.
    if (tag == kRegistrationDescriptor && i + 6 <= length) {
      for (const FormatIdentifier& id : kFormatIdentifiers)
        if (std::memcmp(descriptors + i + 2, id.letters, 4) == 0) return id.codec;
    }
  }
  return AudioCodec::Unknown;
}

}  // namespace tolvane::engine::mpeg
