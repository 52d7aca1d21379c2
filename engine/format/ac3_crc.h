// The two CRC words of an AC-3 frame, and the CRC-16 they are made of.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane::engine {

// The CRC-16 of an AC-3 frame (generator x^16 + x^15 + x^2 + 1, most significant bit first),
// run over size bytes from the register value state. A frame region whose CRC word is right
// leaves the register at 0.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size, std::uint16_t state = 0);
// The ways crc16 can run: sliced tables anywhere, carry-less multiplication where the
// processor has it, 128 or 256 bits at a time. crc16 takes the fastest available; the tests
// and the benchmark hold each against the others.
enum class CrcPath { Sliced, Clmul, WideClmul };
bool crcPathAvailable(CrcPath path);
// crc16 through one path; an unavailable path runs the sliced tables instead.
std::uint16_t crc16On(CrcPath path, const std::uint8_t* data, std::size_t size,
                      std::uint16_t state = 0);

// True when both CRC words of the frame check: crc1 over the first five eighths of the
// frame and crc2 over the rest, neither covering the sync word. frameBytes is the frame's
// size from its own code byte; frames too short to hold both words fail.
bool crcsCheck(const std::uint8_t* frame, std::size_t frameBytes);

}  // namespace tolvane::engine
