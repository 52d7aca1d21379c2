/*
 * Stream appends every frame, cut frame and run of junk to one buffer, and its counter runs on
 * across frames() and cutFrame(), so each frame made takes the next number. TempDir draws random
 * names until one can be created.
 */
#include "tests/support/stream_builder.h"

#include <fstream>
#include <random>
#include <stdexcept>

namespace tolvane::test {

// Frame number 0x12 stamps 0x42, 0x41, then six 0x40 bytes at offsets 5 to 12, low nibble first.
Bytes makeFrame(int length, std::uint8_t codeByte, std::uint32_t frameNumber) {
  // The 0x55 filler is neither 0x0B nor 0x77, so no sync word forms in the body.
  Bytes f(static_cast<std::size_t>(length), 0x55);
  const std::uint8_t head[] = {0x0B, 0x77, 0x12, 0x34, codeByte};
  for (std::size_t i = 0; i < f.size() && i < 5; ++i) f[i] = head[i];
  // Nibbles mapped to 0x40..0x4F can never form 0x0B 0x77.
  for (std::size_t i = 0; i < 8 && 5 + i < f.size(); ++i)
    f[5 + i] = static_cast<std::uint8_t>(0x40 + ((frameNumber >> (4 * i)) & 0xF));
  return f;
}

Stream& Stream::frames(int count, int length, std::uint8_t codeByte) {
  for (int i = 0; i < count; ++i) {
    Bytes f = makeFrame(length, codeByte, frameNumber_++);
    data_.insert(data_.end(), f.begin(), f.end());
  }
  return *this;
}

Stream& Stream::cutFrame(int length, int keep, std::uint8_t codeByte) {
  Bytes f = makeFrame(length, codeByte, frameNumber_++);
  // keep must not exceed length, and the cut frame still uses up a frame number.
  data_.insert(data_.end(), f.begin(), f.begin() + keep);
  return *this;
}

Stream& Stream::junk(std::size_t n, std::uint8_t value) {
  data_.insert(data_.end(), n, value);
  return *this;
}

Stream& Stream::bytes(const Bytes& b) {
  data_.insert(data_.end(), b.begin(), b.end());
  return *this;
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = std::filesystem::temp_directory_path() / ("tolvane-test-" + std::to_string(rd()));
    // create_directory returns false when the name already exists, so a clash draws another
    // number.
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tolvane::test
