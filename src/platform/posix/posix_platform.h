// The POSIX platform made afresh, beside the build's own.
#ifndef ZIPCATALOG_PLATFORM_POSIX_POSIX_PLATFORM_H_
#define ZIPCATALOG_PLATFORM_POSIX_POSIX_PLATFORM_H_

#include <memory>

#include "platform/platform.h"

namespace platform {

// A POSIX platform of its own, made as Native() is: its budget of
// descriptors is what the process's soft limit leaves free as it is made,
// kept for its life.
std::unique_ptr<Platform> NewPosixPlatform();

}  // namespace platform

#endif  // ZIPCATALOG_PLATFORM_POSIX_POSIX_PLATFORM_H_
