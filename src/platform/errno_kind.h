// How the C runtime's errno values read as the seam's kinds of failure.
#ifndef ZIPCATALOG_PLATFORM_ERRNO_KIND_H_
#define ZIPCATALOG_PLATFORM_ERRNO_KIND_H_

#include <cerrno>

#include "platform/platform.h"

namespace platform {

inline ErrorKind KindOfErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::kAccessDenied;
    case ENAMETOOLONG:
      return ErrorKind::kNameTooLong;
    case ENOSPC:
      return ErrorKind::kNoSpace;
    case ENOMEM:
      return ErrorKind::kNoMemory;
    case EINTR:
      return ErrorKind::kInterrupted;
    case EMFILE:
    case ENFILE:
      return ErrorKind::kTooManyOpenFiles;
    default:
      return ErrorKind::kOther;
  }
}

}  // namespace platform

#endif  // ZIPCATALOG_PLATFORM_ERRNO_KIND_H_
