// The Matroska writer is a module the front ends open only when a run asks for Matroska, so
// that a program that never writes it never loads libavformat and the libraries behind it
// (most of a short run's start-up). This is all the program and the module share: one entry
// point with C linkage, which hands out the module's object if both were built from the same
// interface, and the host through which the module reaches the program's own file layer.
//
// The module links no part of the engine: every call into it goes through ModuleHost, so the
// module's failures are the program's own IoError, read and written through the file system
// the program uses (a test's failing one included).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/format/ac3_header.h"
#include "engine/format/eac3_frame.h"
#include "engine/io/byte_file.h"
#include "engine/io/io_error.h"
#include "engine/run/recording_output.h"

namespace tolvane::remux {

// Raised whenever this header changes what crosses it; a module of another build is refused.
inline constexpr int kMatroskaModuleVersion = 3;
inline constexpr char kMatroskaModuleFile[] = "tolvane-matroska.so";
inline constexpr char kMatroskaEntryPoint[] = "tolvane_matroska_module";

class ModuleHost {
 public:
  virtual std::int64_t readAt(engine::ByteFile& file, void* buffer, std::int64_t n,
                              std::int64_t offset) = 0;
  virtual void writeBlock(engine::ByteFile& file, const void* buffer, std::int64_t n) = 0;
  virtual std::int64_t size(engine::ByteFile& file) = 0;
  virtual void seek(engine::ByteFile& file, std::int64_t position) = 0;
  virtual void flush(engine::ByteFile& file) = 0;
  // The failure of a read of path: error is errno, or 0 where the bytes ended too soon.
  virtual engine::IoError readFailure(int error, const std::string& path) = 0;
  virtual std::optional<engine::Ac3Header> ac3Header(const std::uint8_t* bytes,
                                                     std::size_t available) = 0;
  virtual std::optional<engine::Eac3Header> eac3Header(const std::uint8_t* bytes,
                                                       std::size_t available) = 0;

 protected:
  ~ModuleHost() = default;
};

class MatroskaModule {
 public:
  // What MatroskaRecording::write and listStreams (matroska_recording.h) promise, the file
  // of listStreams already open.
  virtual std::vector<std::string> write(ModuleHost& host, engine::ByteFile& source,
                                         const engine::SourceContainer& container,
                                         const std::vector<engine::RepairedTrack>& tracks,
                                         engine::ByteFile& target,
                                         const std::function<void(std::int64_t)>& progress) = 0;
  virtual std::vector<std::string> listStreams(ModuleHost& host, engine::ByteFile& file,
                                               const engine::SourceContainer& container) = 0;

 protected:
  ~MatroskaModule() = default;
};

// The entry point's type: the module's object, which lives as long as the process, or null
// when version is not the module's own.
using MatroskaModuleEntry = MatroskaModule* (*)(int version);

}  // namespace tolvane::remux
