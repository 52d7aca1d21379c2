// Fuzz target of the whole repair: every input is a source file run through repairRun, with
// the rules and the replacement chosen by its first byte, in a folder on tmpfs that holds a
// silence library planted once. Whatever the bytes, the source must stay as it was and
// nothing but the repair and its log may be left beside it. Under the default rules the log
// and target must be exactly what the rules, read one step at a time, make of those bytes.
// The precise rules' counts are still being tuned, so there the log must list stretches that,
// with good frames between them, make up the source, and the target must be those good frames
// in order with the listed number of replacement frames (the planted silence frame or a copy
// of the previous good frame) in each stretch's place. An input that is a program or transport
// stream is repaired as a container: there the target must be whole frames, each one that
// passes every check or a planted silence frame; a transport stream is repaired a second time
// into the recording itself, whose run must read line for line as the track's, whose track
// must read back as exactly the track the first run wrote and whose every other byte must be
// the source's, in its place. Any difference aborts, so the fuzzer keeps
// the input that shows it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/classic/replacement_count_rule.h"
#include "engine/container/container_format.h"
#include "engine/container/container_repair.h"
#include "engine/container/demux.h"
#include "engine/format/ac3_frame.h"
#include "engine/format/eac3_frame.h"
#include "engine/io/byte_file.h"
#include "engine/io/io_error.h"
#include "engine/io/source_reader.h"
#include "engine/precise/eac3_detection.h"
#include "engine/precise/precise_detection.h"
#include "engine/precise/precise_replacement.h"
#include "engine/repair/repair_run.h"
#include "engine/run/audio_time.h"
#include "engine/run/run_state.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/classic_model.h"
#include "tests/support/eac3_builder.h"
#include "tests/support/recording_sinks.h"

namespace tolvane::fuzz {
namespace {

namespace fs = std::filesystem;
using engine::FrameFault;
using engine::RunOutcome;
using engine::StreamFormat;
using test::Bytes;
using test::Lines;
using Kind = RunOutcome::Kind;

// What an input's first byte selects (its low three bits).
struct Mode {
  bool precise = false;
  int replaceMode = 0;  // 0 silence, 1 the previous good frame
  bool raw = false;     // a container is read as a raw stream
};

Mode modeOf(std::uint8_t selector) {
  return Mode{(selector & 2) != 0, selector & 1, (selector & 4) != 0};
}

// The workspace folder once made: an abort skips its destructor, and a long fuzzing session
// with findings would otherwise fill /dev/shm with abandoned libraries.
std::string workspaceDir;

[[noreturn]] void fail(const std::string& what, const Lines& log) {
  std::fprintf(stderr, "repair_fuzz: %s\nlog:\n", what.c_str());
  for (const std::string& line : log) std::fprintf(stderr, "  %s\n", line.c_str());
  if (!workspaceDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(workspaceDir, ec);
  }
  std::abort();
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Finished:
      return "Finished";
    case Kind::NothingToRepair:
      return "NothingToRepair";
    case Kind::Failed:
      return "Failed";
    case Kind::StoppedOnData:
      return "StoppedOnData";
    case Kind::StoppedByCheck:
      return "StoppedByCheck";
    case Kind::IoFailure:
      return "IoFailure";
    case Kind::Interrupted:
      return "Interrupted";
  }
  return "?";
}

// The layouts planted in every rate and bitrate, with their acmod and LFE bit; the others are
// missing on purpose, so that the precise rules' fallback to the previous good frame is
// reached as well.
struct PlantedLayout {
  const char* folder;
  int acmod;
  int lfeon;
};
const PlantedLayout kPlantedLayouts[] = {{"1.0", 1, 0}, {"2.0", 2, 0}, {"3.2-lfe", 7, 1}};

// A silence file's bytes: a frame header of its rate and bitrate (never checked by the
// default rules) and a body that names the file, so a frame taken from the wrong file shows.
Bytes silenceFileBytes(std::size_t fscod, std::size_t pair, std::uint8_t tag) {
  const std::uint16_t size = engine::kFrameSizeTable[2 * pair][fscod];
  // 0xE0 to 0xEF: never the sync word's first byte.
  Bytes b(size, 0xE0);
  const std::uint8_t head[] = {
      0x0B, 0x77, 0xC0, 0xDE, static_cast<std::uint8_t>(fscod << 6 | 2 * pair), 0x40, 0x40};
  std::copy(std::begin(head), std::end(head), b.begin());
  for (std::size_t i = std::size(head); i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(0xE0 | ((i + tag) & 0x0F));
  b[7] = static_cast<std::uint8_t>(0xE0 | (tag >> 4));
  b[8] = static_cast<std::uint8_t>(0xE0 | (tag & 0x0F));
  b[9] = static_cast<std::uint8_t>(0xE0 | fscod);
  b[10] = static_cast<std::uint8_t>(0xE0 | (pair & 0x0F));
  return b;
}

// A layout file's bytes: the same named body behind the header of a good frame of the
// layout, rate and bitrate, both CRC words right, since the precise rules refuse anything
// else.
Bytes layoutSilenceBytes(std::size_t fscod, std::size_t pair, const PlantedLayout& layout,
                         std::uint8_t tag) {
  Bytes b = silenceFileBytes(fscod, pair, tag);
  const Bytes head = test::headerBytes(test::fields(
      static_cast<int>(fscod), static_cast<int>(2 * pair), layout.acmod, layout.lfeon));
  std::copy(head.begin(), head.end(), b.begin());
  test::sealFrame(b);
  return b;
}

void writeWhole(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create " + path, {});
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) fail("cannot write " + path, {});
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::optional<Bytes> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes out;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) fail("cannot read " + path, {});
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  ::close(fd);
  return out;
}

// The folder every run works in, with the library planted once for the whole process.
class Workspace {
 public:
  Workspace() {
    // tmpfs keeps the thousands of runs a second off the disk.
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
    std::string templ = base + "/tolvane-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) fail("cannot create a folder in " + base, {});
    dir_ = templ;
    workspaceDir = dir_;
    source = dir_ + "/source.ac3";
    target = dir_ + "/target.ac3";
    log = dir_ + "/target.log";
    plantLibrary();
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    workspaceDir.clear();
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::string& dir() const { return dir_; }

  // The planted file at path, if any.
  const Bytes* planted(const std::string& path) const {
    const auto it = library_.find(path);
    return it == library_.end() ? nullptr : &it->second;
  }

  std::string source, target, log;

 private:
  void plant(const std::string& folder, const std::string& name, const Bytes& bytes) {
    fs::create_directories(folder);
    const std::string path = folder + "/" + name;
    writeWhole(path, bytes.data(), bytes.size());
    library_[path] = bytes;
  }

  // As the shipped library has them: the classic files at 48 and 44.1 kHz (not 32 and 640
  // kbit/s at 44.1), none at 32 kHz, so that a stream the default rules cannot find a file
  // for is reached too; the layout files in a few layouts at every rate.
  void plantLibrary() {
    std::uint8_t tag = 0;
    for (std::size_t fscod = 0; fscod < engine::kSampleRateCodes; ++fscod) {
      const std::string rateDir =
          dir_ + "/silence/" + std::to_string(engine::kSampleRateByFscod[fscod]);
      for (std::size_t pair = 0; pair < engine::kBitrateByCodePair.size(); ++pair) {
        const std::string name = "sil" + std::to_string(engine::kBitrateByCodePair[pair]) + ".dat";
        const bool classic =
            fscod == 0 || (fscod == 1 && pair > 0 && pair + 1 < engine::kBitrateByCodePair.size());
        if (classic) plant(rateDir, name, silenceFileBytes(fscod, pair, tag++));
        for (const PlantedLayout& layout : kPlantedLayouts)
          plant(rateDir + "/" + layout.folder, name,
                layoutSilenceBytes(fscod, pair, layout, tag++));
      }
      // E-AC-3: a small silent frame of six blocks in the planted layouts, as the library
      // holds them.
      for (const PlantedLayout& layout : kPlantedLayouts) {
        const test::Eac3Fields fields =
            test::eac3Fields(static_cast<int>(fscod), 3, layout.acmod, layout.lfeon);
        plant(dir_ + "/silence/eac3/" + std::to_string(engine::kSampleRateByFscod[fscod]) + "/" +
                  layout.folder,
              "blocks6.dat", test::makeEac3Frame(fields, 160, tag++));
      }
    }
  }

  std::string dir_;
  std::map<std::string, Bytes> library_;
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The number in line between prefix and suffix, when line has exactly that form.
std::optional<std::int64_t> numberIn(std::string_view line, std::string_view prefix,
                                     std::string_view suffix = {}) {
  if (!startsWith(line, prefix) || line.size() < prefix.size() + suffix.size() ||
      line.substr(line.size() - suffix.size()) != suffix)
    return std::nullopt;
  const std::string_view digits =
      line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// What a run must end in: its outcome, its whole log, its notices and, when it wrote one,
// its target.
struct Expected {
  Kind kind = Kind::Finished;
  int code = 0;  // for IoFailure
  Lines lines;
  std::vector<std::string> errors;
  std::optional<Bytes> target;  // set when the run writes one
};

constexpr char kFirstFrameNotice[] =
    "First frame has bad length. The program can not fix it without loading silence file";

// The default rules after the frame length detection chose: the silence file, the scan, the
// report and the writer, step by step.
Expected expectClassic(const Bytes& source, const Lines& log, int replaceMode) {
  Expected e;
  if (source.empty()) {
    e.kind = Kind::IoFailure;
    e.code = engine::kReadBeyondEnd;
    return e;
  }
  std::size_t i = 0;
  if (i < log.size() && log[i] == "Warning. Sample rate is not constant.")
    e.lines.push_back(log[i++]);
  // Detection reads the code byte of every sync word in its window after the first byte,
  // so a sync word within four bytes of the end fails the run as a read past the end.
  const std::size_t window = std::min<std::size_t>(source.size(), 23040);
  for (std::size_t s = 1; s + 1 < window; ++s) {
    if (source[s] == 0x0B && source[s + 1] == 0x77 && s + 4 >= source.size()) {
      e.kind = Kind::IoFailure;
      e.code = engine::kReadBeyondEnd;
      return e;
    }
  }
  if (i < log.size() && startsWith(log[i], "Error: wrong framelength: ")) {
    // Detection found no length of AC-3's; nothing else happens.
    static const engine::RunState tables = [] {
      engine::RunState s;
      s.fillTables();
      return s;
    }();
    const auto L = numberIn(log[i], "Error: wrong framelength: ", " bytes");
    if (!L || tables.bitrateOfLength(*L) != 0) fail("detection refused a good length", log);
    e.kind = Kind::StoppedOnData;
    e.lines.push_back(log[i]);
    return e;
  }
  if (i + 3 > log.size()) fail("detection lines missing", log);
  const auto L = numberIn(log[i], "Framelength: ", " bytes");
  const auto bitrate = numberIn(log[i + 1], "Bitrate: ", " kbps");
  std::int64_t rate = 0;
  if (log[i + 2] != "Warning. Couldn't find sample rate.") {
    const auto r = numberIn(log[i + 2], "Sample rate: ", " Hz");
    if (!r) fail("no sample rate line", log);
    rate = *r;
  }
  if (!L || !bitrate || *L < 1) fail("detection lines malformed", log);
  if (engine::frameBytesOf(44100, static_cast<std::uint32_t>(*bitrate)) != *L &&
      engine::frameBytesOf(48000, static_cast<std::uint32_t>(*bitrate)) != *L)
    fail("bitrate does not go with the frame length", log);
  e.lines.insert(e.lines.end(), log.begin() + static_cast<std::ptrdiff_t>(i),
                 log.begin() + static_cast<std::ptrdiff_t>(i + 3));

  const std::string silencePath = workspace().dir() + "/silence/" + std::to_string(rate) + "/sil" +
                                  std::to_string(*bitrate) + ".dat";
  Bytes silence(static_cast<std::size_t>(*L), 0);
  bool loaded = false;
  if (const Bytes* file = workspace().planted(silencePath)) {
    if (static_cast<std::int64_t>(file->size()) < *L) {
      // A 48 kHz file for a 44.1 kHz length: the file ends before the frame does.
      e.kind = Kind::IoFailure;
      e.code = engine::kReadBeyondEnd;
      return e;
    }
    std::copy(file->begin(), file->begin() + *L, silence.begin());
    loaded = true;
  } else if (replaceMode == 0) {
    e.kind = Kind::StoppedByCheck;
    e.errors.push_back("Couldn't load silence file");
    return e;
  } else {
    e.lines.push_back("Warning. Couldn't load silence file");
  }

  const test::ClassicTable table = test::modelScan(source, *L);
  const Lines report = test::modelReport(table, *L);
  e.lines.insert(e.lines.end(), report.begin(), report.end());
  if (table.badCount == 0) {
    e.lines.insert(e.lines.end(), {"There is no bad frames to fix.", "Finished."});
    e.kind = Kind::NothingToRepair;
    return e;
  }
  if (table.entry(1).length != *L && !loaded) {
    e.errors.push_back(kFirstFrameNotice);
    e.lines.push_back("Failed.");
    e.kind = Kind::StoppedByCheck;
    return e;
  }
  test::ClassicOutput out = test::modelWrite(source, table, *L, replaceMode, silence);
  e.lines.insert(e.lines.end(), out.lines.begin(), out.lines.end());
  e.kind = std::find(out.lines.begin(), out.lines.end(), "Failed.") != out.lines.end()
               ? Kind::Failed
               : Kind::Finished;
  e.target = std::move(out.target);
  return e;
}

// A stretch as the precise rules' report lists it.
struct ListedStretch {
  std::int64_t index = 0;
  std::int64_t offset = 0;  // bytes
  std::int64_t length = 0;  // bytes
  std::int64_t frames = 0;  // replacement frames; 0 when dropped
  std::string at;           // where it plays in the repaired stream
  std::string plays;        // how long its replacement frames play; empty when dropped
};

// "Bad frame #<index> at <time>, address <offset>, <length> bytes, <reason>" followed by
// ": replaced by <n> frames (<time>)" or ", after the last frame: dropped".
std::optional<ListedStretch> parseStretch(std::string_view line) {
  const std::string_view head = "Bad frame #";
  if (!startsWith(line, head)) return std::nullopt;
  ListedStretch s;
  std::size_t at = head.size();
  auto number = [&](std::int64_t& out, std::string_view after) {
    const std::size_t end = line.find(after, at);
    if (end == std::string_view::npos) return false;
    const auto n = numberIn(line.substr(at, end - at), "");
    if (!n) return false;
    out = *n;
    at = end + after.size();
    return true;
  };
  if (!number(s.index, " at ")) return std::nullopt;
  const std::size_t timeEnd = line.find(", address ", at);
  if (timeEnd == std::string_view::npos) return std::nullopt;
  s.at = std::string(line.substr(at, timeEnd - at));
  at = timeEnd + std::string_view(", address ").size();
  if (!number(s.offset, ", ") || !number(s.length, " bytes, ")) return std::nullopt;
  std::string_view tail = line.substr(at);
  const std::string_view byBytes = ", counted by bytes, sizes vary";
  if (tail.size() >= byBytes.size() && tail.substr(tail.size() - byBytes.size()) == byBytes)
    tail.remove_suffix(byBytes.size());
  const std::size_t replaced = tail.find(": replaced by ");
  const std::string_view droppedTail = ", after the last frame: dropped";
  const bool dropped = tail.size() >= droppedTail.size() &&
                       tail.substr(tail.size() - droppedTail.size()) == droppedTail;
  if (dropped) return s;
  if (replaced == std::string_view::npos || tail.back() != ')') return std::nullopt;
  const std::size_t open = tail.find(" frames (", replaced);
  if (open == std::string_view::npos) return std::nullopt;
  const auto frames = numberIn(tail.substr(replaced, open - replaced), ": replaced by ");
  if (!frames) return std::nullopt;
  s.frames = *frames;
  const std::size_t from = open + std::string_view(" frames (").size();
  s.plays = std::string(tail.substr(from, tail.size() - 1 - from));
  return s;
}

// A stretch's times say where its frames sit among the frames written before it, and how
// long they play.
void checkTimes(const ListedStretch& s, std::int64_t writtenBefore, const engine::FrameClock& clock,
                const Lines& log) {
  if (s.at != clock.text(writtenBefore))
    fail("stretch #" + std::to_string(s.index) + " at " + s.at + ", not " +
             clock.text(writtenBefore),
         log);
  if (s.frames > 0 && s.plays != clock.text(s.frames))
    fail("stretch #" + std::to_string(s.index) + " plays " + s.plays, log);
}

// The library's silence for a format a stream switches to; nullptr where none is planted.
const Bytes* plantedSilence(const engine::FrameFormat& f) {
  const std::string layout = engine::layoutFolder(f.acmod, f.lfeon);
  if (layout.empty()) return nullptr;
  return workspace().planted(workspace().dir() + "/silence/" + std::to_string(f.sampleRate) + "/" +
                             layout + "/sil" + std::to_string(f.bitrate) + ".dat");
}

// The precise rules, by what holds whatever their counts: the detection's lines name the
// format of the stream's good frames; the listed stretches, the listed format changes and the
// good frames between them (each passing every check where the one before ends, in the format
// of its section) make up the source; the sum counts the stretches; the run ends as the
// report decides; and the target is every good frame in source order with each stretch's
// listed number of replacement frames in its place, silence of the stretch's section (in
// silence mode, or before any good frame) or else the last good frame.
Expected expectPrecise(const Bytes& source, const Lines& log, const Bytes* silence,
                       const engine::PreciseDetection& found, int replaceMode) {
  Expected e;
  if (source.empty()) {
    e.kind = Kind::IoFailure;
    e.code = engine::kReadBeyondEnd;
    return e;
  }
  if (found.validFrames == 0) {
    e.kind = Kind::StoppedOnData;
    e.lines.push_back("Error: wrong framelength: 0 bytes");
    return e;
  }
  const StreamFormat format = found.format;
  e.lines.push_back("Framelength: " + std::to_string(found.frameLength) + " bytes");
  e.lines.push_back("Bitrate: " + std::to_string(format.bitrate) + " kbps");
  e.lines.push_back("Sample rate: " + std::to_string(format.sampleRate) + " Hz");
  if (silence == nullptr) {
    const std::string layout = engine::layoutFolder(found.acmod, found.lfeon);
    e.lines.push_back("Warning. Couldn't load silence file for layout " +
                      (layout.empty() ? std::string("1+1") : layout) + " at " +
                      std::to_string(format.sampleRate) + " Hz and " +
                      std::to_string(format.bitrate) + " kbps; previous good frames are repeated");
  }
  e.lines.push_back("Scanning...");

  const auto size = static_cast<std::int64_t>(source.size());
  // A good frame of any format at at, and its format.
  auto check = [&](std::int64_t at, engine::FrameFormat* f) {
    engine::Ac3Header h;
    const engine::FrameCheck c =
        engine::checkAnyFrame(source.data() + at, static_cast<std::size_t>(size - at), &h);
    if (c.fault == FrameFault::None) *f = engine::frameFormatOf(h);
    return c;
  };
  // The stream starts in the format of its first good frame.
  engine::FrameFormat section{format.sampleRate, format.bitrate, found.acmod, found.lfeon};
  for (std::int64_t at = 0; at + 1 < size; ++at) {
    engine::FrameFormat f;
    if (check(at, &f).fault == FrameFault::None) {
      section = f;
      break;
    }
  }
  Bytes target;
  std::int64_t lastGood = -1, lastGoodLength = 0;
  std::int64_t p = 0, index = 1, written = 0;
  // Good frames of the current section up to end.
  auto goodFramesUpTo = [&](std::int64_t end) {
    while (p < end) {
      engine::FrameFormat f;
      const engine::FrameCheck c = check(p, &f);
      if (c.fault != FrameFault::None)
        fail("the bytes at " + std::to_string(p) + " are in no stretch and no good frame", log);
      if (!(f == section))
        fail("the good frame at " + std::to_string(p) + " starts a section no line announced", log);
      lastGood = p;
      lastGoodLength = static_cast<std::int64_t>(c.frameBytes);
      target.insert(target.end(), source.begin() + p, source.begin() + p + lastGoodLength);
      p += lastGoodLength;
      ++index;
      ++written;
    }
    if (p != end) fail("a good frame runs into the stretch at " + std::to_string(end), log);
  };
  const engine::FrameClock clock{format.sampleRate, engine::kSamplesPerFrame};
  std::size_t i = e.lines.size();
  std::int64_t listed = 0;
  bool firstBad = false;
  for (; i < log.size(); ++i) {
    if (startsWith(log[i], "Format change at frame #")) {
      // The good frames of the section before it, then the first of the new one.
      engine::FrameFormat f;
      for (engine::FrameCheck c;
           p < size && (c = check(p, &f)).fault == FrameFault::None && f == section;)
        goodFramesUpTo(p + static_cast<std::int64_t>(c.frameBytes));
      if (p >= size || check(p, &f).fault != FrameFault::None)
        fail("a format change where no good frame starts: " + log[i], log);
      if (log[i] != engine::formatChangeLine(index, clock.text(written), f))
        fail("the format change is told otherwise: " + log[i], log);
      section = f;
      e.lines.push_back(log[i]);
      continue;
    }
    const std::optional<ListedStretch> s = parseStretch(log[i]);
    if (!s) break;
    goodFramesUpTo(s->offset);
    if (s->index != index) fail("stretch numbered " + std::to_string(s->index), log);
    engine::FrameFormat f;
    if (s->length < 1 || s->offset + s->length > size || check(p, &f).fault == FrameFault::None)
      fail("a stretch that is no damage: " + log[i], log);
    if (index == 1) firstBad = true;
    checkTimes(*s, written, clock, log);
    written += s->frames;
    const Bytes* own =
        section == engine::FrameFormat{format.sampleRate, format.bitrate, found.acmod, found.lfeon}
            ? silence
            : plantedSilence(section);
    if (own == nullptr && lastGood < 0) own = silence;  // nothing else keeps the time
    for (std::int64_t k = 0; k < s->frames; ++k) {
      if (own != nullptr && (replaceMode == 0 || lastGood < 0)) {
        target.insert(target.end(), own->begin(), own->end());  // planted one frame long
      } else if (lastGood >= 0) {
        target.insert(target.end(), source.begin() + lastGood,
                      source.begin() + lastGood + lastGoodLength);
      }
    }
    p += s->length;
    ++index;
    ++listed;
    e.lines.push_back(log[i]);
  }
  goodFramesUpTo(size);
  e.lines.push_back("Sum of the bad frames:" + std::to_string(listed));
  if (listed == 0) {
    e.lines.insert(e.lines.end(), {"There is no bad frames to fix.", "Finished."});
    e.kind = Kind::NothingToRepair;
    return e;
  }
  if (firstBad && silence == nullptr) {
    e.errors.push_back(kFirstFrameNotice);
    e.lines.push_back("Failed.");
    e.kind = Kind::StoppedByCheck;
    return e;
  }
  // The writer's lines as they came, when they run from "Fixing..." to the end of the run.
  const std::size_t writer = i + 1;
  if (writer < log.size() && log[writer] == "Fixing..." &&
      (log.back() == "Finished." || log.back() == "Failed.")) {
    e.lines.insert(e.lines.end(), log.begin() + static_cast<std::ptrdiff_t>(writer), log.end());
    e.kind = log.back() == "Finished." ? Kind::Finished : Kind::Failed;
    e.target = std::move(target);
  } else {
    e.lines.push_back("Fixing...");
    e.kind = Kind::Finished;
  }
  return e;
}

// The library's silent frame for a slot shape; nullptr where none is planted.
const Bytes* plantedEac3Silence(const engine::SlotShape& shape) {
  const std::string layout = engine::layoutFolder(shape.frame[0].acmod, shape.frame[0].lfeon);
  if (layout.empty()) return nullptr;
  return workspace().planted(workspace().dir() + "/silence/eac3/" +
                             std::to_string(shape.sampleRate) + "/" + layout + "/blocks" +
                             std::to_string(shape.blocks) + ".dat");
}

// The precise rules on an E-AC-3 source, by the same measure: the detection's lines name the
// typical slot of the shape found in good slots; the listed stretches, the listed format
// changes and the good slots between them (each passing the slot check of its section where
// the one before ends) make up the source; and the target is every good slot in order with
// each stretch's listed number of replacement slots: its section's planted silent frame padded
// to the stretch (one slot that a frame can fill) or to the section's typical slot, or else
// the last good slot. A section starts at a good slot of another shape: the run of slots of
// that shape in the next 16 KiB (the scan's window) gives its typical size.
Expected expectPreciseEac3(const Bytes& source, const Lines& log, const Bytes* silence,
                           const engine::Eac3Detection& found, int replaceMode) {
  Expected e;
  const engine::SlotShape& shape = found.shape;
  const std::int64_t typical = found.typicalSlotBytes;
  e.lines.push_back("Framelength: " + std::to_string(typical) + " bytes");
  e.lines.push_back(
      "Bitrate: " +
      std::to_string(engine::eac3Bitrate(typical, shape.sampleRate, shape.blocks * 256U)) +
      " kbps");
  e.lines.push_back("Sample rate: " + std::to_string(shape.sampleRate) + " Hz");
  const std::string layout = engine::layoutFolder(shape.frame[0].acmod, shape.frame[0].lfeon);
  if (silence == nullptr) {
    e.lines.push_back("Warning. Couldn't load silence file for layout " +
                      (layout.empty() ? std::string("1+1") : layout) + " at " +
                      std::to_string(shape.sampleRate) + " Hz and " + std::to_string(shape.blocks) +
                      " blocks; previous good frames are repeated");
  } else if (shape.frames > 1 && replaceMode == 0) {
    e.lines.push_back("Warning. No silence for the dependent substreams: silence in layout " +
                      layout +
                      " stands in for whole frames; only --mode previous keeps their channels "
                      "and objects carried in extension data");
  }
  e.lines.push_back("Scanning...");

  const auto size = static_cast<std::int64_t>(source.size());
  struct Section {
    engine::SlotShape shape;
    std::int64_t typical = 0;
  };
  Section section{shape, typical};
  // A good slot of the section's shape at at, or of the section the slots from there make.
  auto check = [&](std::int64_t at, Section* found) {
    const std::uint8_t* bytes = source.data() + at;
    const auto n = static_cast<std::size_t>(size - at);
    const engine::SlotCheck own = engine::checkEac3Slot(bytes, n, section.shape);
    *found = section;
    if (own.fault == engine::Eac3Fault::None) {
      const std::optional<engine::Eac3Header> next =
          engine::parseEac3Header(bytes + own.slotBytes, n - own.slotBytes);
      if (!next || next->opensSlot()) return own;
    } else if (own.fault != engine::Eac3Fault::Header) {
      return own;
    }
    const engine::Eac3Detection d = engine::slotRunAt(bytes, std::min<std::size_t>(n, 16 << 10));
    if (d.shapeSlots < 2 || d.shape == section.shape) return own;
    *found = {d.shape, d.typicalSlotBytes};
    return engine::checkEac3Slot(bytes, n, d.shape);
  };
  // The stream starts in the section of its first good slot.
  for (std::int64_t at = 0; at + 1 < size; ++at) {
    Section found;
    if (check(at, &found).fault == engine::Eac3Fault::None) {
      section = found;
      break;
    }
  }
  auto padded = [&](const Bytes& silent, std::int64_t bytes) {
    const auto small = static_cast<std::int64_t>(silent.size());
    const std::int64_t to = std::clamp<std::int64_t>(
        bytes & ~std::int64_t{1}, small, static_cast<std::int64_t>(engine::kLargestEac3Frame));
    return engine::padEac3Frame(silent.data(), silent.size(), static_cast<std::size_t>(to));
  };
  Bytes target;
  std::int64_t lastGood = -1, lastGoodLength = 0;
  std::int64_t p = 0, index = 1, written = 0;
  auto goodSlotsUpTo = [&](std::int64_t end) {
    while (p < end) {
      Section found;
      const engine::SlotCheck c = check(p, &found);
      if (c.fault != engine::Eac3Fault::None)
        fail("the bytes at " + std::to_string(p) + " are in no stretch and no good slot", log);
      if (!(found.shape == section.shape))
        fail("the good slot at " + std::to_string(p) + " starts a section no line announced", log);
      lastGood = p;
      lastGoodLength = static_cast<std::int64_t>(c.slotBytes);
      target.insert(target.end(), source.begin() + p, source.begin() + p + lastGoodLength);
      p += lastGoodLength;
      ++index;
      ++written;
    }
    if (p != end) fail("a good slot runs into the stretch at " + std::to_string(end), log);
  };
  const engine::FrameClock clock{shape.sampleRate, std::int64_t{shape.blocks} * 256};
  std::size_t i = e.lines.size();
  std::int64_t listed = 0;
  bool firstBad = false;
  for (; i < log.size(); ++i) {
    if (startsWith(log[i], "Format change at frame #")) {
      Section found;
      for (engine::SlotCheck c; p < size &&
                                (c = check(p, &found)).fault == engine::Eac3Fault::None &&
                                found.shape == section.shape;)
        goodSlotsUpTo(p + static_cast<std::int64_t>(c.slotBytes));
      if (p >= size || check(p, &found).fault != engine::Eac3Fault::None)
        fail("a format change where no good slot starts: " + log[i], log);
      const engine::SlotShape& to = found.shape;
      const engine::FrameFormat format{to.sampleRate,
                                       static_cast<std::uint16_t>(engine::eac3Bitrate(
                                           found.typical, to.sampleRate, to.blocks * 256U)),
                                       to.frame[0].acmod, to.frame[0].lfeon};
      if (log[i] != engine::formatChangeLine(index, clock.text(written), format))
        fail("the format change is told otherwise: " + log[i], log);
      section = found;
      e.lines.push_back(log[i]);
      continue;
    }
    const std::optional<ListedStretch> s = parseStretch(log[i]);
    if (!s) break;
    goodSlotsUpTo(s->offset);
    if (s->index != index) fail("stretch numbered " + std::to_string(s->index), log);
    // The scan checked the stretch's first slot in the section of the slot before it, or
    // before any, in the detected one.
    Section found;
    const Section current = section;
    if (lastGood < 0) section = {shape, typical};
    const bool good = check(p, &found).fault == engine::Eac3Fault::None;
    section = current;
    if (s->length < 1 || s->offset + s->length > size || good)
      fail("a stretch that is no damage: " + log[i], log);
    if (index == 1) firstBad = true;
    checkTimes(*s, written, clock, log);
    written += s->frames;
    const Bytes* own = section.shape == shape ? silence : plantedEac3Silence(section.shape);
    if (own == nullptr && lastGood < 0) own = silence;  // nothing else keeps the time
    const bool useSilence = own != nullptr && (replaceMode == 0 || lastGood < 0);
    const bool ownSize = s->frames == 1 && s->length % 2 == 0 &&
                         s->length >= static_cast<std::int64_t>(own ? own->size() : 0) &&
                         s->length <= static_cast<std::int64_t>(engine::kLargestEac3Frame);
    for (std::int64_t k = 0; k < s->frames; ++k) {
      if (useSilence) {
        const std::vector<std::uint8_t> frame = padded(*own, ownSize ? s->length : section.typical);
        target.insert(target.end(), frame.begin(), frame.end());
      } else if (lastGood >= 0) {
        target.insert(target.end(), source.begin() + lastGood,
                      source.begin() + lastGood + lastGoodLength);
      }
    }
    p += s->length;
    ++index;
    ++listed;
    e.lines.push_back(log[i]);
  }
  goodSlotsUpTo(size);
  e.lines.push_back("Sum of the bad frames:" + std::to_string(listed));
  if (listed == 0) {
    e.lines.insert(e.lines.end(), {"There is no bad frames to fix.", "Finished."});
    e.kind = Kind::NothingToRepair;
    return e;
  }
  if (firstBad && silence == nullptr) {
    e.errors.push_back(kFirstFrameNotice);
    e.lines.push_back("Failed.");
    e.kind = Kind::StoppedByCheck;
    return e;
  }
  const std::size_t writer = i + 1;
  if (writer < log.size() && log[writer] == "Fixing..." &&
      (log.back() == "Finished." || log.back() == "Failed.")) {
    e.lines.insert(e.lines.end(), log.begin() + static_cast<std::ptrdiff_t>(writer), log.end());
    e.kind = log.back() == "Finished." ? Kind::Finished : Kind::Failed;
    e.target = std::move(target);
  } else {
    e.lines.push_back("Fixing...");
    e.kind = Kind::Finished;
  }
  return e;
}

void checkFolder(bool finished, const Lines& log) {
  const Workspace& w = workspace();
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(w.dir()))
    names.insert(entry.path().filename().string());
  std::set<std::string> expected = {"silence", "source.ac3"};
  if (finished) expected.insert({"target.ac3", "target.log"});
  if (names != expected) {
    std::string listing;
    for (const std::string& n : names) listing += " " + n;
    fail("the folder holds:" + listing, log);
  }
}

// A container's run, by what holds whatever the track's damage: it ends without an
// input/output failure, a stop names the source, the log starts with the track, and a target
// is whole frames, each one good or a planted silence frame (for E-AC-3, padded).
void judgeContainer(const RunOutcome& outcome, const test::RecordingSinks& rec,
                    const std::string& sourcePath) {
  const Lines& log = rec.lines;
  if (outcome.kind == Kind::IoFailure) fail("a container failed: " + outcome.message, log);
  for (const std::string& error : rec.errors)
    if (!startsWith(error, sourcePath + ": ") && error != kFirstFrameNotice)
      fail("a notice that names no file: " + error, log);
  if (outcome.kind != Kind::StoppedByCheck &&
      (log.empty() ||
       (!startsWith(log.front(), "Track: ") && log.front() != "Error: wrong framelength: 0 bytes")))
    fail("a container's log does not start with its track", log);
  const bool finished = outcome.kind == Kind::Finished || outcome.kind == Kind::Failed;
  checkFolder(finished, log);
  if (!finished) return;
  const std::optional<Bytes> target = readWhole(workspace().target);
  if (!target) fail("no target", log);
  for (std::size_t at = 0; at < target->size();) {
    const std::uint8_t* p = target->data() + at;
    const std::size_t left = target->size() - at;
    // An E-AC-3 track's slots: every frame good, the planted silence padded with its CRC
    // word made right included.
    const std::optional<engine::Eac3Header> e = engine::parseEac3Header(p, left);
    if (e && left >= 2 && p[0] == 0x0B && p[1] == 0x77) {
      if (left < e->frameBytes || !engine::eac3CrcChecks(p, e->frameBytes))
        fail("the target holds a bad E-AC-3 frame at " + std::to_string(at), log);
      at += e->frameBytes;
      continue;
    }
    const std::optional<engine::Ac3Header> h = engine::parseAc3Header(p, left);
    if (!h || left < h->frameBytes) fail("the target holds no frame at " + std::to_string(at), log);
    const std::size_t planted = engine::frameBytesOf(h->sampleRate, h->bitrate);
    bool silence = false;
    for (const PlantedLayout& layout : kPlantedLayouts) {
      const Bytes* file =
          workspace().planted(workspace().dir() + "/silence/" + std::to_string(h->sampleRate) +
                              "/" + layout.folder + "/sil" + std::to_string(h->bitrate) + ".dat");
      silence = silence || (file != nullptr && left >= planted &&
                            std::equal(file->begin(),
                                       file->begin() + static_cast<std::ptrdiff_t>(planted), p));
    }
    if (silence) {
      at += planted;
      continue;
    }
    if (engine::checkFrame(p, left, {h->sampleRate, h->bitrate}).fault != FrameFault::None)
      fail("the target holds a bad frame at " + std::to_string(at), log);
    at += h->frameBytes;
  }
  fs::remove(workspace().target);
  fs::remove(workspace().log);
}

// A transport stream read back as the demultiplexer reads it: the chosen track's payload, and
// the source's bytes as the walk took them, in order: packets (the track's or not) and bytes
// that are no packet.
struct ReadBack : engine::DemuxObserver, engine::TrackSink {
  explicit ReadBack(int trackPid) : pid(trackPid) {}
  engine::TrackSink* trackFound(const std::vector<engine::TrackInfo>& tracks,
                                std::size_t index) override {
    return tracks[index].pid == pid ? this : nullptr;
  }
  bool wantsSourceBytes() const override { return true; }
  void sourceBytes(const std::uint8_t* bytes, std::size_t n, std::int64_t offset, int prefix,
                   int packetSize, const engine::TrackSink* sink) override {
    // Every byte of the source once, in order: what the walk skips, no output can copy.
    if (offset != static_cast<std::int64_t>(handed)) gaps = true;
    handed += n;
    pieces.push_back({Bytes(bytes, bytes + n), prefix, packetSize, sink == this});
    if (sink == this) trackPids.insert(((bytes[prefix + 1] & 0x1F) << 8) | bytes[prefix + 2]);
  }
  void pesStart(std::optional<std::int64_t>, std::int64_t, bool, std::int64_t) override {}
  void payload(const std::uint8_t* bytes, std::size_t n, std::int64_t) override {
    track.insert(track.end(), bytes, bytes + n);
  }
  void lost(std::int64_t) override {}

  struct Piece {
    Bytes bytes;
    int prefix = 0;  // -1: bytes that are no packet
    int size = 0;    // of a whole packet
    bool ofTrack = false;
  };
  int pid;
  Bytes track;
  std::vector<Piece> pieces;
  std::set<int> trackPids;
  std::size_t handed = 0;
  bool gaps = false;
};

ReadBack readBack(const Bytes& ts, int pid, int packetSize) {
  const std::string path = workspace().dir() + "/recording.ts";
  writeWhole(path, ts.data(), ts.size());
  ReadBack back(pid);
  {
    engine::ByteFile file = engine::ByteFile::openForReading(path);
    engine::SourceReader reader(file, file.size());
    std::vector<engine::TrackInfo> tracks;
    engine::demuxTransportStream(reader, packetSize, tracks, back);
  }
  fs::remove(path);
  return back;
}

// A packet's 188 bytes, without a timestamp in front or parity behind.
void appendBare(Bytes& out, const std::uint8_t* packet, std::size_t n, int prefix) {
  const auto from = static_cast<std::size_t>(prefix);
  out.insert(out.end(), packet + from, packet + std::min(n, from + 188));
}

// The recording laid against its source: every byte that is not the track's comes out as it
// came in, and where the source had packets of the track only whole packets of the track's
// PIDs stand (any number of them, none included). packets gets the recording's packets, bare
// and without the bytes that are no packet: the walk's reading of those depends on how many
// packets happen to follow them, so the track is read back from what is left. "" when it holds.
std::string layAgainst(const ReadBack& in, const Bytes& written, Bytes* packets) {
  std::size_t at = 0;
  auto matches = [&](const ReadBack::Piece& piece) {
    return written.size() - at >= piece.bytes.size() &&
           std::equal(piece.bytes.begin(), piece.bytes.end(),
                      written.begin() + static_cast<std::ptrdiff_t>(at));
  };
  for (std::size_t k = 0; k < in.pieces.size(); ++k) {
    const ReadBack::Piece& piece = in.pieces[k];
    if (!piece.ofTrack) {
      if (!matches(piece))
        return "a byte that is not the track's differs from the source's at " + std::to_string(at);
      if (piece.prefix >= 0)
        appendBare(*packets, piece.bytes.data(), piece.bytes.size(), piece.prefix);
      at += piece.bytes.size();
      continue;
    }
    // Where the source's run of track packets ends, the next bytes that are not the track's.
    while (k + 1 < in.pieces.size() && in.pieces[k + 1].ofTrack) ++k;
    const ReadBack::Piece* next = k + 1 < in.pieces.size() ? &in.pieces[k + 1] : nullptr;
    const auto size = static_cast<std::size_t>(piece.size);
    while (at < written.size() && (next == nullptr || !matches(*next))) {
      const std::uint8_t* p = written.data() + at;
      if (written.size() - at < size || p[piece.prefix] != 0x47 ||
          !in.trackPids.count(((p[piece.prefix + 1] & 0x1F) << 8) | p[piece.prefix + 2]))
        return "no whole packet of the track at " + std::to_string(at) +
               ", where the source had the track's";
      appendBare(*packets, written.data() + at, size, piece.prefix);
      at += size;
    }
  }
  if (at != written.size()) return "more bytes after the source's last, at " + std::to_string(at);
  return "";
}

// The same transport stream repaired into the recording itself: the same run, and a target
// whose every byte that is not the track's is the source's, in its place, and whose track is
// the track the run wrote alone.
void judgeRecording(engine::RunInputs inputs, const RunOutcome& trackRun, const Lines& trackLog,
                    const std::optional<Bytes>& track) {
  Workspace& w = workspace();
  const engine::SourceProbe probe = engine::probeSourceFile(w.source);
  const engine::TrackSurvey survey = engine::surveyTracks(w.source, probe);
  std::string problem;
  const engine::TrackInfo* chosen = engine::chooseTrack(survey, 0, &problem);
  inputs.targetPath = w.dir() + "/target.ts";
  inputs.logPath = w.dir() + "/target.ts.log";
  inputs.output = engine::OutputKind::TransportStream;
  test::RecordingSinks rec;
  engine::RunSinks sinks = rec.sinks();
  const RunOutcome outcome = engine::repairRun(inputs, sinks);
  const Lines& log = rec.lines;
  if (outcome.kind != trackRun.kind)
    fail(std::string("the recording's run ended ") + kindName(outcome.kind) + ", the track's " +
             kindName(trackRun.kind),
         log);
  if (log != trackLog) fail("the recording's log is not the track's", log);
  const std::optional<Bytes> written = readWhole(inputs.targetPath);
  fs::remove(inputs.targetPath);
  fs::remove(inputs.logPath);
  if (written.has_value() != track.has_value())
    fail(written ? "a recording where no track was written" : "no recording", log);
  if (!written || chosen == nullptr) return;
  const std::optional<Bytes> source = readWhole(w.source);
  const ReadBack in = readBack(*source, chosen->pid, probe.packetSize);
  if (in.gaps || in.handed != source->size())
    fail("the walk handed on " + std::to_string(in.handed) + " of the source's " +
             std::to_string(source->size()) + " bytes" + (in.gaps ? ", with gaps" : ""),
         log);
  Bytes packets;
  const std::string misplaced = layAgainst(in, *written, &packets);
  if (!misplaced.empty()) fail("the recording against its source: " + misplaced, log);
  if (readBack(packets, chosen->pid, 188).track != *track)
    fail("the recording's track is not the track written alone", log);
}

void runOne(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  Workspace& w = workspace();
  const Mode mode = modeOf(data[0]);
  const Bytes source(data + 1, data + size);
  writeWhole(w.source, source.data(), source.size());

  engine::RunInputs inputs;
  inputs.sourcePath = w.source;
  inputs.targetPath = w.target;
  inputs.logPath = w.log;
  inputs.autoSave = true;
  inputs.startDirectory = w.dir();
  inputs.replaceMode =
      mode.replaceMode == 0 ? engine::ReplaceMode::Silence : engine::ReplaceMode::PreviousFrame;
  inputs.precise = mode.precise;
  inputs.raw = mode.raw;
  test::RecordingSinks rec;
  engine::RunSinks sinks = rec.sinks();
  const RunOutcome outcome = engine::repairRun(inputs, sinks);
  const Lines& log = rec.lines;
  // For looking at what one input does: the mode, how the run ended and its log.
  static const bool show = std::getenv("TOLVANE_FUZZ_SHOW") != nullptr;
  if (show) {
    std::fprintf(stderr, "mode %s rules, %s; %zu source bytes; %s\n",
                 mode.precise ? "precise" : "default",
                 mode.replaceMode == 0 ? "silence" : "previous frame", source.size(),
                 kindName(outcome.kind));
    for (const std::string& line : log) std::fprintf(stderr, "  %s\n", line.c_str());
  }

  if (readWhole(w.source) != source) fail("the source changed", log);
  if (!rec.questions.empty()) fail("a question was asked: " + rec.questions.front(), log);

  const bool container = !mode.raw && engine::probeSource(source.data(), source.size()).kind !=
                                          engine::SourceKind::Raw;
  if (container) {
    const std::optional<Bytes> track = readWhole(w.target);
    judgeContainer(outcome, rec, w.source);
    if (engine::probeSource(source.data(), source.size()).kind ==
        engine::SourceKind::TransportStream)
      judgeRecording(inputs, outcome, log, track);
    return;
  }
  std::optional<engine::PreciseDetection> found;
  const Bytes* layoutSilence = nullptr;
  if (mode.precise) {
    found = engine::formatOfGoodFrames(source.data(), source.size());  // inputs stay below 4 MiB
    const std::string layout = engine::layoutFolder(found->acmod, found->lfeon);
    if (!layout.empty())
      layoutSilence =
          w.planted(w.dir() + "/silence/" + std::to_string(found->format.sampleRate) + "/" +
                    layout + "/sil" + std::to_string(found->format.bitrate) + ".dat");
  }
  // An E-AC-3 source is judged slot by slot (inputs stay below the detection window).
  const bool enhanced =
      mode.precise && !source.empty() && engine::looksLikeEac3(source.data(), source.size());
  std::optional<engine::Eac3Detection> enhancedFound;
  const Bytes* eac3Silence = nullptr;
  if (enhanced) {
    enhancedFound = engine::detectEac3Format(source.data(), source.size());
    const engine::SlotFrameShape& first = enhancedFound->shape.frame[0];
    const std::string layout = engine::layoutFolder(first.acmod, first.lfeon);
    if (!layout.empty() && enhancedFound->shape.blocks == 6)
      eac3Silence =
          w.planted(w.dir() + "/silence/eac3/" + std::to_string(enhancedFound->shape.sampleRate) +
                    "/" + layout + "/blocks6.dat");
  }
  const Expected e =
      enhanced       ? expectPreciseEac3(source, log, eac3Silence, *enhancedFound, mode.replaceMode)
      : mode.precise ? expectPrecise(source, log, layoutSilence, *found, mode.replaceMode)
                     : expectClassic(source, log, mode.replaceMode);
  if (outcome.kind != e.kind)
    fail(std::string("the run ended ") + kindName(outcome.kind) + ", expected " + kindName(e.kind) +
             " (" + outcome.message + ")",
         log);
  if (e.kind == Kind::IoFailure && outcome.code != e.code)
    fail("failure code " + std::to_string(outcome.code), log);
  if (log != e.lines) {
    std::string diff = "the log differs from the rules'; expected:";
    for (const std::string& line : e.lines) diff += "\n  " + line;
    fail(diff, log);
  }
  if (rec.errors != e.errors) fail("the notices differ from the rules'", log);

  const bool finished = outcome.kind == Kind::Finished || outcome.kind == Kind::Failed;
  checkFolder(finished, log);
  if (finished) {
    const std::optional<Bytes> target = readWhole(w.target);
    if (!target || !e.target || *target != *e.target)
      fail("the target bytes differ from the rules'", log);
    std::string saved;
    for (const std::string& line : log) saved += line + "\r\n";
    const std::optional<Bytes> logFile = readWhole(w.log);
    if (!logFile || *logFile != Bytes(saved.begin(), saved.end()))
      fail("the saved log differs from the lines shown", log);
    fs::remove(w.target);
    fs::remove(w.log);
  }
}

}  // namespace
}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvane::fuzz::runOne(data, size);
  return 0;
}
