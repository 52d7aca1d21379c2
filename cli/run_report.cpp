#include "cli/run_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <istream>
#include <random>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/quoted_name.h"
#include "engine/container/container_reader.h"
#include "engine/io/byte_file.h"
#include "engine/io/file_system.h"
#include "engine/io/io_error.h"
#include "engine/io/spill_file.h"
#include "engine/precise/precise_replacement.h"

#ifndef TOLVANE_VERSION
#error "TOLVANE_VERSION must name the project's version"
#endif

namespace tolvane::cli {
namespace {

using json = nlohmann::ordered_json;

// All of text, through the file-system seam: at offsets into a file of its own, in order into
// a device or a pipe.
bool writeAll(int fd, const std::string& text, bool atOffsets, off_t base = 0) {
  engine::FileSystem& fs = engine::fileSystem();
  std::size_t done = 0;
  while (done < text.size()) {
    const std::size_t left = text.size() - done;
    const ssize_t n =
        atOffsets ? fs.writeAt(fd, text.data() + done, left, base + static_cast<off_t>(done))
                  : fs.write(fd, text.data() + done, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates a file of a name nobody has, prefix followed by six characters as mkstemp makes
// them, through the file-system seam; its descriptor, or -1 with errno set.
int createUnique(const std::string& prefix, std::string& name) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    // The mode a new file gets, less the umask, as any file the user makes.
    const int fd = engine::fileSystem().openAt(AT_FDCWD, name.c_str(),
                                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

json timeOf(std::int64_t frames, const engine::FrameClock& clock) {
  return {{"seconds", clock.seconds(frames)}, {"time", clock.text(frames)}};
}

json formatReport(const StreamFormat& f) {
  return {{"codec", f.codec},
          {"frame_length", f.frameLength},
          {"bitrate_kbps", f.bitrate},
          {"sample_rate", f.sampleRate == 0 ? json(nullptr) : json(f.sampleRate)},
          {"layout", f.layout.empty() ? json(nullptr) : json(f.layout)}};
}

const char* kindText(engine::SourceKind kind) {
  const engine::ContainerReader* reader = engine::containerReader(kind);
  return reader != nullptr ? reader->reportName : "raw";
}

json trackReport(const engine::TrackInfo& t, std::optional<std::int64_t> video) {
  const engine::ContainerReader* reader = engine::containerReader(t.container);
  const bool ts = reader != nullptr && reader->tracksByPid;
  // Signed milliseconds, rounded as the log's clock text is: what a muxer's sync option takes.
  json afterVideo = nullptr;
  if (t.firstPts && video) {
    const std::int64_t ticks = engine::ptsDistance(*video, *t.firstPts);
    const std::int64_t ms = (std::abs(ticks) + 45) / 90;
    afterVideo = ticks < 0 ? -ms : ms;
  }
  return {{"number", t.number},
          {"place", engine::trackPlace(t)},
          {"pid", ts ? json(t.pid) : json(nullptr)},
          {"program", ts ? json(t.program) : json(nullptr)},
          {"stream_id", ts ? json(nullptr) : json(t.streamId)},
          {"substream", ts || t.substream < 0 ? json(nullptr) : json(t.substream)},
          {"first_pts", t.firstPts ? json(*t.firstPts) : json(nullptr)},
          {"first_video_pts", video ? json(*video) : json(nullptr)},
          {"starts_after_video_ms", afterVideo}};
}

// Items kept in memory before they go on to a file: a run with this many stretches is rare,
// and one with many more would otherwise hold every one of them until the report is written.
constexpr std::size_t kKeptInMemory = 4096;

void readExactly(std::FILE* file, void* into, std::size_t n) {
  if (std::fread(into, 1, n, file) != n)
    throw engine::makeIoError(engine::kReadBeyondEnd, "report record");
}

// What the report writes of the stretches, from the records in order: each stretch's entry
// and the totals they add up to.
class StretchEntries {
 public:
  StretchEntries(const SourceFacts& facts)
      : clock_(facts.format ? facts.format->clock : engine::FrameClock{}),
        container_(facts.kind != engine::SourceKind::Raw) {}

  json entry(const engine::StretchRecord& s) {
    const std::int64_t startFrame = s.position;
    const std::int64_t frames = s.taken ? s.frames : 0;
    json e = {
        {"first_frame", s.index},
        {"frame_numbers", s.entries},
        {"address", s.offset},
        {"length", s.length},
        {"reason", engine::stretchReasonText(s.reason)},
        {"frames_written", frames},
        {"counted_by", s.countedBy == engine::StretchCounting::Clock ? "timestamps" : "bytes"},
        {"in_sum", s.counted},
        {"accidental", s.accidental},
        {"dropped", s.dropped}};
    if (clock_.known()) {
      e["start"] = timeOf(startFrame, clock_);
      e["end"] = timeOf(startFrame + frames, clock_);
    } else {
      e["start"] = nullptr;
      e["end"] = nullptr;
    }
    if (s.counted) ++counted_;
    written_ += frames;
    if (s.taken) added_ += s.frames - s.entries;
    damagedBytes_ += s.length;
    return e;
  }

  json totals(const SourceFacts& facts) const {
    const bool timed = clock_.known();
    json t = {{"stretches", counted_},
              {"frames_replaced", written_},
              {"frames_added", added_},
              {"damaged_bytes", damagedBytes_}};
    t["percent_of_file"] =
        facts.size && *facts.size > 0
            ? json(100.0 * static_cast<double>(damagedBytes_) / static_cast<double>(*facts.size))
            : json(nullptr);
    t["damaged"] = timed ? timeOf(written_, clock_) : json(nullptr);
    // A container run counts every frame it wrote, the replacement frames among them.
    t["duration"] = timed && facts.entries > 0
                        ? timeOf(facts.entries + (container_ ? 0 : added_), clock_)
                        : json(nullptr);
    return t;
  }

 private:
  engine::FrameClock clock_;
  bool container_;
  std::int64_t counted_ = 0;
  std::int64_t written_ = 0;
  std::int64_t added_ = 0;
  std::int64_t damagedBytes_ = 0;
};

json sourceEntry(const SourceFacts& facts, const RunRecord& record, json log, json stretches,
                 json totals) {
  return {{"path", facts.path},
          {"target", facts.target.empty() ? json(nullptr) : json(facts.target)},
          {"log_file", facts.log.empty() ? json(nullptr) : json(facts.log)},
          {"size", facts.size ? json(*facts.size) : json(nullptr)},
          {"kind", kindText(facts.kind)},
          {"track", facts.track ? trackReport(*facts.track, facts.firstVideoPts) : json(nullptr)},
          {"format", facts.format ? formatReport(*facts.format) : json(nullptr)},
          {"outcome", facts.outcome},
          {"exit_status", facts.exitStatus},
          {"notices", record.notices},
          {"log", std::move(log)},
          {"stretches", std::move(stretches)},
          {"totals", std::move(totals)}};
}

std::string dumped(const json& value, int indent) {
  // Invalid UTF-8 in a file name or log line is replaced rather than refused: the report must
  // not fail for a name the file system allows.
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Text handed out in pieces, to a file beside its final name or to standard output.
using Emit = std::function<void(std::string_view)>;

// Gathers pieces into blocks, so that a report of many small pieces takes few system calls.
class BlockWriter {
 public:
  // atOffsets: a file of our own, written at its offsets; else a device or pipe, in sequence.
  BlockWriter(int fd, bool atOffsets) : fd_(fd), atOffsets_(atOffsets) {}
  bool put(std::string_view text) {
    buffer_.append(text);
    return buffer_.size() < kBlock || flush();
  }
  bool flush() {
    const bool ok = writeAll(fd_, buffer_, atOffsets_, offset_);
    offset_ += static_cast<off_t>(buffer_.size());
    buffer_.clear();
    return ok;
  }

 private:
  static constexpr std::size_t kBlock = 1 << 16;
  int fd_;
  bool atOffsets_;
  off_t offset_ = 0;
  std::string buffer_;
};

// Writes what produce hands out to path, "-" being standard output, a device as it is, and
// returns ""; or writes it to a file beside path's final name, all through the file-system seam,
// and returns that file's name: the caller renames it into place once it is whole.
std::string stageWholeFileBy(const std::function<void(const Emit&)>& produce,
                             const std::string& path) {
  auto writeTo = [&](int fd, bool atOffsets) {
    BlockWriter out(fd, atOffsets);
    bool ok = true;
    produce([&](std::string_view piece) {
      if (ok) ok = out.put(piece);
    });
    return ok && out.flush();
  };
  if (path == "-") {
    std::fflush(stdout);
    if (!writeTo(STDOUT_FILENO, false))
      throw engine::makeIoError(engine::codeFromErrno(errno), path);
    return {};
  }
  engine::FileSystem& fs = engine::fileSystem();
  const engine::FileKind kind = engine::probeFile(path);
  if (kind == engine::FileKind::NullDevice || kind == engine::FileKind::Special) {
    const int fd = fs.openAt(AT_FDCWD, path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) throw engine::makeIoError(engine::codeFromErrno(errno), path);
    const bool ok = writeTo(fd, false);
    const int error = errno;
    fs.close(fd);
    if (!ok) throw engine::makeIoError(engine::codeFromErrno(error), path);
    return {};
  }
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary;
  const int fd =
      createUnique(folder + (slash == std::string::npos ? "/." : ".") + name + ".", temporary);
  if (fd < 0) throw engine::makeIoError(engine::codeFromErrno(errno), path);
  bool ok = false;
  int error = 0;
  try {
    ok = writeTo(fd, true);
    error = errno;
  } catch (...) {
    fs.close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (fs.close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    throw engine::makeIoError(engine::codeFromErrno(error), path);
  }
  return temporary;
}

// Renames a staged file into place; a failure removes it and names path.
void placeStaged(const std::string& temporary, const std::string& path) {
  if (temporary.empty()) return;
  if (engine::fileSystem().renameAt(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), 0) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw engine::makeIoError(engine::codeFromErrno(error), path);
  }
}

void writeWholeFileBy(const std::function<void(const Emit&)>& produce, const std::string& path) {
  placeStaged(stageWholeFileBy(produce, path), path);
}

}  // namespace

std::optional<StreamFormat> formatOf(const engine::RunState& state, bool precise) {
  StreamFormat f;
  f.frameLength = state.frameLength;
  f.sampleRate = state.sampleRate;
  f.clock = engine::frameClockOf(state);
  if (precise) {
    if (state.eac3.active) f.codec = "E-AC-3";
    f.bitrate = state.bitrate;
    // Dual mono has no folder of its own; the report still names it.
    f.layout =
        state.channelMode == 0 ? "1+1" : engine::layoutFolder(state.channelMode, state.lfeOn);
  } else {
    // The default rules know the bitrate only from the frame length, and no layout.
    f.bitrate = state.bitrateOfLength(state.frameLength);
  }
  if (f.frameLength <= 0 || f.bitrate == 0) return std::nullopt;
  return f;
}

std::string_view outcomeText(engine::RunOutcome::Kind kind) {
  using Kind = engine::RunOutcome::Kind;
  switch (kind) {
    case Kind::Finished:
      return "finished";
    case Kind::NothingToRepair:
      return "nothing to repair";
    case Kind::Failed:
      return "failed";
    case Kind::StoppedOnData:
      return "stopped on data";
    case Kind::StoppedByCheck:
      return "stopped by check";
    case Kind::IoFailure:
      return "input/output failure";
    case Kind::Interrupted:
      return "interrupted";
  }
  return "";
}

// ---- the record ---------------------------------------------------------------------------

// Items of one kind, in memory and then, past kKeptInMemory, in a file without a name.
struct RunRecord::Store {
  std::vector<std::string> kept;  // each item's bytes
  std::FILE* file = nullptr;      // the items after the kept ones; null while there are none
  std::size_t inFile = 0;

  ~Store() {
    if (file != nullptr) std::fclose(file);
  }
  void add(const std::string& folder, std::string_view item) {
    if (file == nullptr && (kept.size() < kKeptInMemory || folder.empty())) {
      kept.emplace_back(item);
      return;
    }
    if (file == nullptr) {
      try {
        file = engine::openSpillFile(folder);
      } catch (const engine::IoError&) {
        kept.emplace_back(item);  // no room for the file: memory it is
        return;
      }
    }
    const auto size = static_cast<std::uint32_t>(item.size());
    if (std::fwrite(&size, sizeof size, 1, file) != 1 ||
        std::fwrite(item.data(), 1, item.size(), file) != item.size())
      throw engine::makeIoError(engine::codeFromErrno(errno), folder);
    ++inFile;
  }
  std::size_t size() const { return kept.size() + inFile; }
  void clear() {
    kept.clear();
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    inFile = 0;
  }
  void forEach(const std::function<void(std::string_view)>& take) const {
    for (const std::string& item : kept) take(item);
    if (file == nullptr) return;
    if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0)
      throw engine::makeIoError(engine::codeFromErrno(errno), "report record");
    std::string item;
    for (std::size_t i = 0; i < inFile; ++i) {
      std::uint32_t size = 0;
      readExactly(file, &size, sizeof size);
      item.resize(size);
      readExactly(file, item.data(), size);
      take(item);
    }
    std::fseek(file, 0, SEEK_END);
  }
};

RunRecord::RunRecord(std::string spillFolder)
    : spillFolder_(std::move(spillFolder)),
      lines_(std::make_unique<Store>()),
      stretches_(std::make_unique<Store>()) {}

RunRecord::~RunRecord() = default;

void RunRecord::stretch(const engine::StretchRecord& record) {
  stretches_->add(spillFolder_,
                  std::string_view(reinterpret_cast<const char*>(&record), sizeof record));
}

void RunRecord::addLine(std::string_view line) { lines_->add(spillFolder_, line); }

void RunRecord::clearLines() { lines_->clear(); }

std::size_t RunRecord::lineCount() const { return lines_->size(); }

std::size_t RunRecord::stretchCount() const { return stretches_->size(); }

void RunRecord::forEachLine(const std::function<void(std::string_view)>& take) const {
  lines_->forEach(take);
}

void RunRecord::forEachStretch(
    const std::function<void(const engine::StretchRecord&)>& take) const {
  stretches_->forEach([&](std::string_view bytes) {
    engine::StretchRecord record;
    std::memcpy(&record, bytes.data(), sizeof record);
    take(record);
  });
}

// ---- the report ---------------------------------------------------------------------------

json sourceReport(const SourceFacts& facts, const RunRecord& record) {
  json log = json::array();
  record.forEachLine([&](std::string_view line) { log.push_back(line); });
  StretchEntries entries(facts);
  json stretches = json::array();
  record.forEachStretch(
      [&](const engine::StretchRecord& s) { stretches.push_back(entries.entry(s)); });
  return sourceEntry(facts, record, std::move(log), std::move(stretches), entries.totals(facts));
}

json optionsReport(const RunOptions& o) {
  return {{"mode", o.previousFrame ? "previous" : "silence"},
          {"precise", o.precise},
          {"library", o.library ? json(*o.library) : json(nullptr)},
          {"yes", o.answerYes},
          {"track", o.track > 0                     ? json(o.track)
                    : o.track == engine::kAllTracks ? json("all")
                                                    : json(nullptr)},
          {"raw", o.raw}};
}

json reportDocument(json options, json sources) {
  return {{"tool", {{"name", "tolvane-cli"}, {"version", TOLVANE_VERSION}}},
          {"options", std::move(options)},
          {"sources", std::move(sources)}};
}

void writeReport(const json& document, const std::string& path) {
  const std::string text = dumped(document, 2) + "\n";
  writeWholeFileBy([&](const Emit& emit) { emit(text); }, path);
}
void writeRunReport(json options, const SourceFacts& facts, const RunRecord& record,
                    const std::string& path) {
  // The document with a mark in place of the log and of the stretches, each written out
  // from the record where its mark stands. A mark is found by its key and the quotes around
  // it, which only the document's own structure can hold: a quote in a value is escaped.
  StretchEntries totals(facts);
  record.forEachStretch([&](const engine::StretchRecord& s) { totals.entry(s); });
  json sources = json::array();
  sources.push_back(
      sourceEntry(facts, record, "\x01log\x01", "\x01stretches\x01", totals.totals(facts)));
  const std::string text = dumped(reportDocument(std::move(options), std::move(sources)), 2) + "\n";
  const std::string logKey = R"("log": "\u0001log\u0001")";
  const std::string stretchesKey = R"("stretches": "\u0001stretches\u0001")";
  const std::size_t logAt = text.find(logKey);
  const std::size_t stretchesAt = text.find(stretchesKey, logAt);
  if (logAt == std::string::npos || stretchesAt == std::string::npos)
    throw std::logic_error("report marks not found");

  // An array in the document's own layout: its items one more step in than its key.
  auto writeArray = [&](const Emit& emit, std::size_t keyAt, bool empty,
                        const std::function<void(const std::function<void(const json&)>&)>& each) {
    const std::size_t lineStart = text.rfind('\n', keyAt) + 1;
    const std::string indent(keyAt - lineStart, ' ');
    const std::string itemIndent = indent + "  ";
    if (empty) {
      emit("[]");
      return;
    }
    emit("[\n");
    bool first = true;
    each([&](const json& item) {
      std::string piece = dumped(item, 2);
      for (std::size_t at = 0; (at = piece.find('\n', at)) != std::string::npos; at += 1)
        piece.insert(at + 1, itemIndent);
      emit(first ? itemIndent : ",\n" + itemIndent);
      emit(piece);
      first = false;
    });
    emit("\n" + indent + "]");
  };

  const std::size_t lineCount = record.lineCount();
  const std::size_t stretchCount = record.stretchCount();
  writeWholeFileBy(
      [&](const Emit& emit) {
        const std::size_t logValue = logAt + logKey.find(": ") + 2;
        emit(std::string_view(text).substr(0, logValue));
        writeArray(emit, logAt, lineCount == 0, [&](const auto& put) {
          record.forEachLine([&](std::string_view line) { put(json(line)); });
        });
        const std::size_t logEnd = logAt + logKey.size();
        const std::size_t stretchesValue = stretchesAt + stretchesKey.find(": ") + 2;
        emit(std::string_view(text).substr(logEnd, stretchesValue - logEnd));
        StretchEntries entries(facts);
        writeArray(emit, stretchesAt, stretchCount == 0, [&](const auto& put) {
          record.forEachStretch([&](const engine::StretchRecord& s) { put(entries.entry(s)); });
        });
        emit(std::string_view(text).substr(stretchesAt + stretchesKey.size()));
      },
      path);
}

namespace {

// A file read in blocks through the file-system seam, for the parser, which takes a stream.
class FileBlocks : public std::streambuf {
 public:
  explicit FileBlocks(const std::string& path) : file_(engine::ByteFile::openForReading(path)) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::int64_t n =
        file_.readAt(block_.data(), static_cast<std::int64_t>(block_.size()), at_);
    if (n <= 0) return traits_type::eof();
    at_ += n;
    setg(block_.data(), block_.data(), block_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  engine::ByteFile file_;
  std::vector<char> block_ = std::vector<char>(std::size_t{1} << 16);
  std::int64_t at_ = 0;
};

// Where a run's report lays out its one entry: after the line that opens the sources, up to
// the lines that close them and the document. A newline inside a value is escaped, so these
// can only be the document's own structure.
constexpr std::string_view kSourcesOpen = "\n  \"sources\": [\n";
constexpr std::string_view kSourcesClose = "\n  ]\n}\n";

// Copies the entries of a single run's report as they stand, a block at a time.
void copyRunEntry(const std::string& runReport, const Emit& emit) {
  engine::ByteFile file = engine::ByteFile::openForReading(runReport);
  const std::int64_t size = file.size();
  auto notAReport = [&] { return engine::makeIoError(engine::kReadBeyondEnd, runReport); };
  // The tool and the options come first, a few hundred bytes; the entry follows them.
  std::string head;
  std::size_t open = std::string::npos;
  while (open == std::string::npos && static_cast<std::int64_t>(head.size()) < size) {
    const std::size_t had = head.size();
    head.resize(had + (std::size_t{1} << 16));
    const std::int64_t n =
        file.readAt(head.data() + had, static_cast<std::int64_t>(head.size() - had),
                    static_cast<std::int64_t>(had));
    if (n <= 0) throw notAReport();
    head.resize(had + static_cast<std::size_t>(n));
    open = head.find(kSourcesOpen);
  }
  std::string close(kSourcesClose.size(), '\0');
  const std::int64_t closeAt = size - static_cast<std::int64_t>(close.size());
  if (open == std::string::npos ||
      closeAt < static_cast<std::int64_t>(open + kSourcesOpen.size()) ||
      file.readAt(close.data(), static_cast<std::int64_t>(close.size()), closeAt) !=
          static_cast<std::int64_t>(close.size()) ||
      close != kSourcesClose)
    throw notAReport();
  std::vector<char> block(std::size_t{1} << 16);
  for (std::int64_t at = static_cast<std::int64_t>(open + kSourcesOpen.size()); at < closeAt;) {
    const std::int64_t n = file.readAt(
        block.data(), std::min<std::int64_t>(closeAt - at, static_cast<std::int64_t>(block.size())),
        at);
    if (n <= 0) throw notAReport();
    emit(std::string_view(block.data(), static_cast<std::size_t>(n)));
    at += n;
  }
}

}  // namespace

json runReportSummaries(const std::string& runReport) {
  FileBlocks blocks(runReport);
  std::istream in(&blocks);
  // A run's log and stretches grow with the run; the batch needs neither before it writes its
  // report, which copies them from the file, so they are skipped as they are read.
  const json::parser_callback_t skipGrowing = [](int depth, json::parse_event_t event,
                                                 json& parsed) {
    return !(event == json::parse_event_t::key && depth == 3 &&
             (parsed == "log" || parsed == "stretches"));
  };
  const json document = json::parse(in, skipGrowing);
  const json& sources = document.at("sources");
  if (!sources.is_array() || sources.empty()) throw std::runtime_error("a report without sources");
  return sources;
}

void writeBatchReport(json options, std::size_t count,
                      const std::function<BatchEntry(std::size_t)>& entryFrom,
                      const std::string& path) {
  // As a single run's report: the document with a mark in place of the sources, each entry
  // written where the mark stands, in the document's layout.
  const std::string text = dumped(reportDocument(std::move(options), "\x01sources\x01"), 2) + "\n";
  const std::string key = R"("sources": "\u0001sources\u0001")";
  const std::size_t keyAt = text.find(key);
  if (keyAt == std::string::npos) throw std::logic_error("report mark not found");
  const std::size_t lineStart = text.rfind('\n', keyAt) + 1;
  const std::string indent(keyAt - lineStart, ' ');
  const std::string itemIndent = indent + "  ";
  writeWholeFileBy(
      [&](const Emit& emit) {
        emit(std::string_view(text).substr(0, keyAt + key.find(": ") + 2));
        if (count == 0) {
          emit("[]");
        } else {
          emit("[\n");
          for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) emit(",\n");
            const BatchEntry source = entryFrom(i);
            if (!source.runReport.empty()) {
              copyRunEntry(source.runReport, emit);
              continue;
            }
            std::string piece = dumped(source.entry, 2);
            for (std::size_t at = 0; (at = piece.find('\n', at)) != std::string::npos; at += 1)
              piece.insert(at + 1, itemIndent);
            emit(itemIndent);
            emit(piece);
          }
          emit("\n" + indent + "]");
        }
        emit(std::string_view(text).substr(keyAt + key.size()));
      },
      path);
}

void writeWholeFile(const std::string& text, const std::string& path) {
  writeWholeFileBy([&](const Emit& emit) { emit(text); }, path);
}

StagedFile::StagedFile(const std::string& text, std::string path)
    : path_(std::move(path)),
      temporary_(stageWholeFileBy([&](const Emit& emit) { emit(text); }, path_)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, {})) {}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void StagedFile::place() {
  const std::string temporary = std::exchange(temporary_, {});
  placeStaged(temporary, path_);
}

std::string reportFailureNotice(const engine::IoError& failure) {
  // Standard output has no name of its own: "-" before the notice would tell a person nothing.
  if (failure.path() == "-") return "Cannot write the report to standard output.";
  return quotedName(failure.path()) + ": " + engine::failureNoticeText(failure.what());
}

}  // namespace tolvane::cli
