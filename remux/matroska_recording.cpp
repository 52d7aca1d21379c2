/*
 * Implements MatroskaRecording::write, listStreams and matroskaMissing by loading the Matroska
 * module with dlopen on first use and forwarding each call to it together with a Host. Host hands
 * each module call straight to the engine's ByteFile methods, its IoError builders and its AC-3
 * and E-AC-3 header parsers, so the module's failures come back as the program's own IoError. The
 * load result, a module or a problem text, lives in a function-local static. The folder is looked
 * up and dlopen runs once per process, and every later call reuses that outcome, success or
 * failure. When no module was obtained, write and listStreams throw IoError kFileNotFound carrying
 * that text.
 */
#include "remux/matroska_recording.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "engine/io/io_error.h"
#include "remux/matroska_module.h"

namespace tolvane::remux {
namespace {

namespace engine = tolvane::engine;

class Host final : public ModuleHost {
 public:
  std::int64_t readAt(engine::ByteFile& file, void* buffer, std::int64_t n,
                      std::int64_t offset) override {
    return file.readAt(buffer, n, offset);
  }
  void writeBlock(engine::ByteFile& file, const void* buffer, std::int64_t n) override {
    file.writeBlock(buffer, n);
  }
  std::int64_t size(engine::ByteFile& file) override { return file.size(); }
  void seek(engine::ByteFile& file, std::int64_t position) override { file.seek(position); }
  void flush(engine::ByteFile& file) override { file.flush(); }
  engine::IoError readFailure(int error, const std::string& path) override {
    // An error of 0 means the bytes ended too soon and maps to kReadBeyondEnd; any other value is
    // converted as an errno.
    return engine::makeIoError(error != 0 ? engine::codeFromErrno(error) : engine::kReadBeyondEnd,
                               path);
  }
  std::optional<engine::Ac3Header> ac3Header(const std::uint8_t* bytes,
                                             std::size_t available) override {
    return engine::parseAc3Header(bytes, available);
  }
  std::optional<engine::Eac3Header> eac3Header(const std::uint8_t* bytes,
                                               std::size_t available) override {
    return engine::parseEac3Header(bytes, available);
  }
};

// The folder of the running program, from the kernel: argv[0] may be a bare name found on
// PATH, or a link.
std::string programFolder() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  // readlink adds no terminating nul, and a result that fills the whole buffer may be cut short,
  // so that case and a failure both fall back to the current folder.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return ".";
  const std::string program(path, static_cast<std::size_t>(n));
  // For "/opt/t/bin/tolvane-cli" this gives "/opt/t/bin".
  return program.substr(0, program.rfind('/'));
}

struct Loaded {
  MatroskaModule* module = nullptr;
  std::string problem;
};

Loaded load() {
  const std::string folder = programFolder();
  // Beside the program is where a build folder has it; an installed program finds it in the
  // library folder, by the same way from bin/ as the install rules took.
  const std::string beside = folder + "/" + kMatroskaModuleFile;
  const std::string installed =
      std::filesystem::path(folder + "/" + TOLVANE_MODULE_FROM_BINDIR + "/" + kMatroskaModuleFile)
          .lexically_normal()
          .string();
  // The file beside the program wins whenever anything exists by that name. Otherwise the
  // installed path is tried even if it is missing, so the loader's message names it.
  const std::string path = ::access(beside.c_str(), F_OK) == 0 ? beside : installed;
  const auto failed = [&path](std::string reason) {
    // The loader's text usually starts with the path again.
    if (reason.rfind(path + ": ", 0) == 0) reason.erase(0, path.size() + 2);
    return Loaded{nullptr, "Cannot load the Matroska writer " + path + ": " + reason};
  };
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return failed(::dlerror());
  void* symbol = ::dlsym(handle, kMatroskaEntryPoint);
  if (symbol == nullptr) return failed(::dlerror());
  MatroskaModuleEntry entry = nullptr;
  // Copies the bits of dlsym's object pointer into the function-pointer type rather than casting
  // between the two kinds of pointer.
  std::memcpy(&entry, &symbol, sizeof entry);
  MatroskaModule* module = entry(kMatroskaModuleVersion);
  // Never closed: libavformat keeps state for the process once it has run.
  if (module == nullptr) return failed("it was built for another version of this program");
  return Loaded{module, {}};
}

const Loaded& loaded() {
  // C++ initialises a local static once, even when calls race, so load runs a single time.
  static const Loaded once = load();
  return once;
}

MatroskaModule& module() {
  const Loaded& l = loaded();
  if (l.module == nullptr) throw engine::IoError(engine::kFileNotFound, l.problem);
  return *l.module;
}

}  // namespace

std::vector<std::string> MatroskaRecording::write(
    engine::ByteFile& source, const engine::SourceContainer& container,
    const std::vector<engine::RepairedTrack>& tracks, engine::ByteFile& target,
    const std::function<void(std::int64_t)>& progress) {
  // Host holds no state, so a fresh one per call is enough.
  Host host;
  return module().write(host, source, container, tracks, target, progress);
}

std::vector<std::string> listStreams(const std::string& path,
                                     const engine::SourceContainer& container) {
  // The module is fetched before the file is opened, so a missing module is reported with its own
  // message before the file is touched.
  MatroskaModule& writer = module();
  engine::ByteFile file = engine::ByteFile::openForReading(path);
  Host host;
  return writer.listStreams(host, file, container);
}

std::optional<std::string> matroskaMissing() {
  const Loaded& l = loaded();
  if (l.module != nullptr) return std::nullopt;
  return l.problem;
}

}  // namespace tolvane::remux
