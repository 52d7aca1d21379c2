// What a run knows of the recording its source came from: the kind of source and the audio
// track it repairs. It lives with the run state, below the demultiplexers that fill it in, so
// that the run, the report and a recording writer can read it without seeing a container.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/format/eac3_frame.h"

namespace tolvane::engine {

enum class SourceKind { Raw, ProgramStream, TransportStream };

enum class AudioCodec { Ac3, EAc3, Dts, Lpcm, MpegAudio, Aac, Unknown };

// An audio track as the container announces it and its first bytes show it.
struct TrackInfo {
  int number = 0;  // 1-based, in the order --list-tracks prints
  SourceKind container = SourceKind::ProgramStream;
  // Program streams: the PES stream id and, in private stream 1, the substream id (else -1).
  int streamId = 0;
  int substream = -1;
  // Transport streams: the PID and the program number (0 when no table names it).
  int pid = -1;
  int program = 0;
  AudioCodec codec = AudioCodec::Unknown;
  bool scrambled = false;
  std::optional<std::int64_t> firstPts;
  // From the track's first frame that passes every check; for E-AC-3, from the good slots
  // of its first bytes (bitrate from the typical slot, layout of substream 0).
  bool formatKnown = false;
  std::uint32_t sampleRate = 0;
  std::uint16_t bitrate = 0;
  std::uint8_t acmod = 0;
  bool lfeon = false;
  // E-AC-3 only: the slot shape and the typical slot size, as the precise rules take them.
  SlotShape eac3Shape;
  std::int64_t eac3SlotBytes = 0;
  bool eac3SizesVary = false;
};

}  // namespace tolvane::engine
