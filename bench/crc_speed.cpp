// CRC speed: how fast the frame CRC check runs over a large buffer of real encoded frames,
// next to memcpy of the same buffer, so the precise mode's cost can be read against the
// cost of simply moving the bytes. Needs ffmpeg to make the frames.
//
//   crc_speed [megabytes=256] [rounds=5]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/format/ac3_frame.h"

namespace {

using tolvane::engine::Ac3Header;
using tolvane::engine::CrcPath;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> encodeFrames() {
  std::vector<std::uint8_t> out;
  FILE* pipe = ::popen(
      "ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=997:sample_rate=48000:"
      "duration=20 -af aformat=channel_layouts=5.1 -c:a ac3 -b:a 448k -f ac3 -",
      "r");
  if (pipe == nullptr) return out;
  std::uint8_t buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.insert(out.end(), buffer, buffer + got);
  }
  ::pclose(pipe);
  return out;
}

struct Frame {
  std::size_t offset;
  std::size_t length;
};

// Best of the rounds: the least disturbed by the other work on a shared machine.
template <typename Body>
double bestSeconds(int rounds, Body body) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::vector<std::uint8_t> sample = encodeFrames();
  std::vector<Frame> sampleFrames;
  for (std::size_t at = 0; at + tolvane::engine::kHeaderBytes <= sample.size();) {
    const std::optional<Ac3Header> h =
        tolvane::engine::parseAc3Header(sample.data() + at, sample.size() - at);
    if (!h || at + h->frameBytes > sample.size()) break;
    sampleFrames.push_back({at, h->frameBytes});
    at += h->frameBytes;
  }
  if (sampleFrames.empty()) {
    std::fprintf(stderr, "crc_speed: ffmpeg made no AC-3 frames\n");
    return 1;
  }
  const std::size_t sampleBytes = sampleFrames.back().offset + sampleFrames.back().length;

  // Whole copies of the sample, beyond every cache, so the check reads from memory as the
  // repair does.
  const std::size_t copies = std::max<std::size_t>(1, megabytes * 1024 * 1024 / sampleBytes);
  std::vector<std::uint8_t> buffer(copies * sampleBytes);
  std::vector<Frame> frames;
  frames.reserve(copies * sampleFrames.size());
  for (std::size_t c = 0; c < copies; ++c) {
    std::memcpy(buffer.data() + c * sampleBytes, sample.data(), sampleBytes);
    for (const Frame& f : sampleFrames) frames.push_back({c * sampleBytes + f.offset, f.length});
  }
  std::vector<std::uint8_t> target(buffer.size(), 1);  // touched, so no page faults are timed

  std::size_t good = 0;
  const double check = bestSeconds(rounds, [&] {
    good = 0;
    for (const Frame& f : frames) {
      good += tolvane::engine::crcsCheck(buffer.data() + f.offset, f.length) ? 1U : 0U;
    }
  });
  std::uint32_t sink = 0;
  double pathSeconds[3] = {0, 0, 0};
  const CrcPath paths[3] = {CrcPath::Sliced, CrcPath::Clmul, CrcPath::WideClmul};
  for (int i = 0; i < 3; ++i) {
    if (!tolvane::engine::crcPathAvailable(paths[i])) continue;
    pathSeconds[i] = bestSeconds(rounds, [&] {
      for (const Frame& f : frames) {
        sink += tolvane::engine::crc16On(paths[i], buffer.data() + f.offset + 2, f.length - 2);
      }
    });
  }
  // One plain pass that reads every byte: what memory gives a reader that does nothing.
  const double read = bestSeconds(rounds, [&] {
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at + 8 <= buffer.size(); at += 8) {
      std::uint64_t word;
      std::memcpy(&word, buffer.data() + at, 8);
      sum ^= word;
    }
    sink += static_cast<std::uint32_t>(sum);
  });
  const double copy = bestSeconds(rounds, [&] {
    std::memcpy(target.data(), buffer.data(), buffer.size());
    sink += target[buffer.size() / 2];
  });

  const double gigabytes = static_cast<double>(buffer.size()) / 1e9;
  std::printf("buffer: %zu frames, %.1f MB of real 48 kHz 448 kbit/s 5.1 frames\n", frames.size(),
              static_cast<double>(buffer.size()) / 1e6);
  std::printf("crcsCheck:               %6.2f GB/s (%zu of %zu frames good)\n", gigabytes / check,
              good, frames.size());
  const char* const names[3] = {"sliced tables", "128-bit clmul", "256-bit clmul"};
  for (int i = 0; i < 3; ++i) {
    if (pathSeconds[i] > 0) {
      std::printf("crc16, %-17s %6.2f GB/s\n", names[i], gigabytes / pathSeconds[i]);
    }
  }
  std::printf("read every byte:         %6.2f GB/s\n", gigabytes / read);
  std::printf("memcpy:                  %6.2f GB/s\n", gigabytes / copy);
  std::printf("crcsCheck / memcpy:      %6.2f\n", copy / check);
  return good == frames.size() && sink != 1 ? 0 : 1;
}
