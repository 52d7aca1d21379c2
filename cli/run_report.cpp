#include "cli/run_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "cli/quoted_name.h"
#include "engine/io/byte_file.h"
#include "engine/io/file_system.h"
#include "engine/io/io_error.h"
#include "engine/precise/precise_replacement.h"

#ifndef TOLVANE_VERSION
#error "TOLVANE_VERSION must name the project's version"
#endif

namespace tolvane::cli {
namespace {

using json = nlohmann::ordered_json;

// All of text, through the file-system seam: at offsets into a file of its own, in order into
// a device or a pipe.
bool writeAll(int fd, const std::string& text, bool atOffsets) {
  engine::FileSystem& fs = engine::fileSystem();
  std::size_t done = 0;
  while (done < text.size()) {
    const std::size_t left = text.size() - done;
    const ssize_t n = atOffsets ? fs.writeAt(fd, text.data() + done, left, static_cast<off_t>(done))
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
  switch (kind) {
    case engine::SourceKind::ProgramStream:
      return "PS";
    case engine::SourceKind::TransportStream:
      return "TS";
    case engine::SourceKind::Raw:
      break;
  }
  return "raw";
}

json trackReport(const engine::TrackInfo& t) {
  const bool ts = t.container == engine::SourceKind::TransportStream;
  return {{"number", t.number},
          {"place", engine::trackPlace(t)},
          {"pid", ts ? json(t.pid) : json(nullptr)},
          {"program", ts ? json(t.program) : json(nullptr)},
          {"stream_id", ts ? json(nullptr) : json(t.streamId)},
          {"substream", ts || t.substream < 0 ? json(nullptr) : json(t.substream)},
          {"first_pts", t.firstPts ? json(*t.firstPts) : json(nullptr)}};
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

json sourceReport(const SourceFacts& facts, const RunRecord& record) {
  const engine::FrameClock clock = facts.format ? facts.format->clock : engine::FrameClock{};
  const bool timed = clock.known();
  json stretches = json::array();
  std::int64_t counted = 0;
  std::int64_t written = 0;
  std::int64_t added = 0;
  std::int64_t damagedBytes = 0;
  // Where a stretch sits in the audio: every frame number before it is one frame, except the
  // earlier stretches, which are the frames put in their place. A container's frame numbers
  // are places on its clock already.
  const bool container = facts.kind != engine::SourceKind::Raw;
  for (const engine::StretchRecord& s : record.stretches) {
    const std::int64_t startFrame = s.index - 1 + (container ? 0 : added);
    const std::int64_t frames = s.taken ? s.frames : 0;
    json entry = {{"first_frame", s.index},
                  {"frame_numbers", s.entries},
                  {"address", s.offset},
                  {"length", s.length},
                  {"reason", engine::stretchReasonText(s.reason)},
                  {"frames_written", frames},
                  {"counted_by", s.byTimestamps ? "timestamps" : "bytes"},
                  {"in_sum", s.counted},
                  {"accidental", s.accidental},
                  {"dropped", s.dropped}};
    if (timed) {
      entry["start"] = timeOf(startFrame, clock);
      entry["end"] = timeOf(startFrame + frames, clock);
    } else {
      entry["start"] = nullptr;
      entry["end"] = nullptr;
    }
    stretches.push_back(std::move(entry));
    if (s.counted) ++counted;
    written += frames;
    if (s.taken) added += s.frames - s.entries;
    damagedBytes += s.length;
  }

  json totals = {{"stretches", counted},
                 {"frames_replaced", written},
                 {"frames_added", added},
                 {"damaged_bytes", damagedBytes}};
  totals["percent_of_file"] =
      facts.size && *facts.size > 0
          ? json(100.0 * static_cast<double>(damagedBytes) / static_cast<double>(*facts.size))
          : json(nullptr);
  totals["damaged"] = timed ? timeOf(written, clock) : json(nullptr);
  // A container run counts every frame it wrote, the replacement frames among them.
  totals["duration"] = timed && facts.entries > 0
                           ? timeOf(facts.entries + (container ? 0 : added), clock)
                           : json(nullptr);

  return {{"path", facts.path},
          {"target", facts.target.empty() ? json(nullptr) : json(facts.target)},
          {"log_file", facts.log.empty() ? json(nullptr) : json(facts.log)},
          {"size", facts.size ? json(*facts.size) : json(nullptr)},
          {"kind", kindText(facts.kind)},
          {"track", facts.track ? trackReport(*facts.track) : json(nullptr)},
          {"format", facts.format ? formatReport(*facts.format) : json(nullptr)},
          {"outcome", facts.outcome},
          {"exit_status", facts.exitStatus},
          {"notices", record.notices},
          {"log", record.log},
          {"stretches", std::move(stretches)},
          {"totals", std::move(totals)}};
}

json optionsReport(const RunOptions& o) {
  return {{"mode", o.previousFrame ? "previous" : "silence"},        {"precise", o.precise},
          {"library", o.library ? json(*o.library) : json(nullptr)}, {"yes", o.answerYes},
          {"track", o.track > 0 ? json(o.track) : json(nullptr)},    {"raw", o.raw}};
}

json reportDocument(json options, json sources) {
  return {{"tool", {{"name", "tolvane-cli"}, {"version", TOLVANE_VERSION}}},
          {"options", std::move(options)},
          {"sources", std::move(sources)}};
}

void writeReport(const json& document, const std::string& path) {
  // Invalid UTF-8 in a file name or log line is replaced rather than refused: the report must
  // not fail for a name the file system allows.
  const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  if (path == "-") {
    std::fflush(stdout);
    if (!writeAll(STDOUT_FILENO, text, false))
      throw engine::makeIoError(engine::codeFromErrno(errno), path);
    return;
  }
  writeWholeFile(text, path);
}

void writeWholeFile(const std::string& text, const std::string& path) {
  engine::FileSystem& fs = engine::fileSystem();
  const engine::FileKind kind = engine::probeFile(path);
  if (kind == engine::FileKind::NullDevice || kind == engine::FileKind::Special) {
    const int fd = fs.openAt(AT_FDCWD, path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) throw engine::makeIoError(engine::codeFromErrno(errno), path);
    const bool ok = writeAll(fd, text, false);
    const int error = errno;
    fs.close(fd);
    if (!ok) throw engine::makeIoError(engine::codeFromErrno(error), path);
    return;
  }
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary;
  const int fd =
      createUnique(folder + (slash == std::string::npos ? "/." : ".") + name + ".", temporary);
  if (fd < 0) throw engine::makeIoError(engine::codeFromErrno(errno), path);
  bool ok = writeAll(fd, text, true);
  int error = errno;
  if (fs.close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && fs.renameAt(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), 0) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    throw engine::makeIoError(engine::codeFromErrno(error), path);
  }
}

std::string reportFailureNotice(const engine::IoError& failure) {
  // Standard output has no name of its own: "-" before the notice would tell a person nothing.
  if (failure.path() == "-") return "Cannot write the report to standard output.";
  return quotedName(failure.path()) + ": " + engine::failureNoticeText(failure.what());
}

}  // namespace tolvane::cli
