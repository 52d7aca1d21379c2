// Input/output failures of the byte file layer: one exception type that carries
// a numeric code, the message the front ends show and, where one is known, the
// path of the file that failed.
#pragma once

#include <stdexcept>
#include <string>

namespace tolvane::engine {

inline constexpr int kFileNotFound = 2;
inline constexpr int kInvalidFilename = 3;
inline constexpr int kTooManyOpenFiles = 4;
inline constexpr int kFileAccessDenied = 5;
inline constexpr int kDataError = 23;  // the device could not deliver the data (EIO)
inline constexpr int kReadBeyondEnd = 100;
inline constexpr int kDiskFull = 101;
inline constexpr int kFileNotOpen = 103;
inline constexpr int kNegativeSeek = 131;  // a seek before the start of the file
// A FIFO, socket or device where a file of bytes is needed: opening it could block forever
// or the bytes would go nowhere a user can find them.
inline constexpr int kNotRegularFile = 150;
// The source is not the file the run started on: written to, cut, grown or replaced while
// the run read it, so a repair of it could mix two versions.
inline constexpr int kFileChanged = 151;
// Every other system error: this base plus errno, so that no errno value can read as one of
// the codes above ("I/O error 1004" for EINTR rather than "Too many open files").
inline constexpr int kSystemErrorBase = 1000;

class IoError : public std::runtime_error {
 public:
  IoError(int code, const std::string& message, std::string path = {})
      : std::runtime_error(message), code_(code), path_(std::move(path)) {}
  int code() const noexcept { return code_; }
  // The file the failure is about, as the caller named it; empty when the message says it or
  // no single file is to blame.
  const std::string& path() const noexcept { return path_; }

 private:
  int code_;
  std::string path_;
};

// The message the user sees for a code: "File not found", ..., else "I/O error <code>".
std::string ioErrorMessage(int code);
IoError makeIoError(int code, const std::string& path = {});

// Maps a POSIX errno value onto the failure codes above.
int codeFromErrno(int err);

// The text of the failure notice for a failure's message: "." is appended when the
// message is not empty and its last character sorts after ".".
std::string failureNoticeText(const std::string& message);

}  // namespace tolvane::engine
