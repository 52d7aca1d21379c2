// Input/output failures of the byte file layer: one exception type that carries
// a numeric code and the message the front ends show.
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

class IoError : public std::runtime_error {
 public:
  IoError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The message the user sees for a code: "File not found", ..., else "I/O error <code>".
std::string ioErrorMessage(int code);
IoError makeIoError(int code);

// Maps a POSIX errno value onto the failure codes above.
int codeFromErrno(int err);

// The text of the failure notice for a failure's message: "." is appended when the
// message is not empty and its last character sorts after ".".
std::string failureNoticeText(const std::string& message);

}  // namespace tolvane::engine
