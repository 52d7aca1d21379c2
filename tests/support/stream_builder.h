// Builds AC-3-like streams inside a test: frames of a chosen length that begin with
// the sync word and a code byte, junk where a case needs damage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::test {

using Bytes = std::vector<std::uint8_t>;

class Stream {
 public:
  // count frames of length bytes: 0B 77, two CRC bytes, the code byte, then a body that
  // stamps the frame's running number so copies can be told apart, and holds no sync word.
  Stream& frames(int count, int length, std::uint8_t codeByte = 0x1C);
  // One frame cut to its first keep bytes (a frame that lost its tail).
  Stream& cutFrame(int length, int keep, std::uint8_t codeByte = 0x1C);
  // n bytes of value (0 by default), never a sync word unless asked for.
  Stream& junk(std::size_t n, std::uint8_t value = 0);
  Stream& bytes(const Bytes& b);
  const Bytes& data() const { return data_; }
  std::size_t size() const { return data_.size(); }

 private:
  Bytes data_;
  std::uint32_t frameNumber_ = 0;
};

// The bytes of one frame as frames() makes it, for comparing targets with sources.
Bytes makeFrame(int length, std::uint8_t codeByte, std::uint32_t frameNumber);

void writeFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes readFile(const std::filesystem::path& path);

// A fresh directory below the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvane::test
