/*
 * Maps errno values onto the engine's failure codes and codes onto user messages. codeFromErrno
 * folds related errno values into one named code and offsets every other value by
 * kSystemErrorBase. ioErrorMessage gives fixed text for the named codes and a numbered text
 * otherwise. makeIoError combines that message with the path.
 */
#include "engine/io/io_error.h"

#include <cerrno>

namespace tolvane::engine {

std::string ioErrorMessage(int code) {
  switch (code) {
    case kFileNotFound:
      return "File not found";
    case kInvalidFilename:
      return "Invalid filename";
    case kTooManyOpenFiles:
      return "Too many open files";
    case kFileAccessDenied:
      return "File access denied";
    case kReadBeyondEnd:
      return "Read beyond end of file";
    case kDiskFull:
      return "Disk full";
    case kFileNotOpen:
      return "File not open";
    case kNotRegularFile:
      return "Not a regular file";
    case kFileChanged:
      return "file changed during the repair";
    // Codes without a case, such as kDataError or kNegativeSeek, fall here: 23 gives "I/O error
    // 23".
    default:
      return "I/O error " + std::to_string(code);
  }
}

IoError makeIoError(int code, const std::string& path) {
  return IoError(code, ioErrorMessage(code), path);
}

int codeFromErrno(int err) {
  switch (err) {
    case ENOENT:
      return kFileNotFound;
    case ENAMETOOLONG:
    case ENOTDIR:
    case EINVAL:
    case ELOOP:
      return kInvalidFilename;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
      return kFileAccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kDiskFull;
    case EBADF:
      return kFileNotOpen;
    // Opening a FIFO or socket without a peer, non-blocking, as the file layer does.
    case ENXIO:
    case ENODEV:
    case EWOULDBLOCK:
      return kNotRegularFile;
    // EIO shares its number with "access denied"; a damaged medium is a data error.
    case EIO:
      return kDataError;
    default:
      // EINTR, 4 on Linux, becomes 1004 and reads "I/O error 1004".
      return kSystemErrorBase + err;
  }
}

std::string failureNoticeText(const std::string& message) {
  // Only bytes after '.' gain one: "Disk full" becomes "Disk full.", while "Disk full." and
  // "Stopped!" stay as they are. Bytes of 0x80 and above, as in UTF-8 text, also gain a dot.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

}  // namespace tolvane::engine
