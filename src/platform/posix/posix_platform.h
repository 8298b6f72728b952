// What tests of the POSIX seam may reach beyond the interface, as a helper
// beside it.
#ifndef ZIPCATALOG_PLATFORM_POSIX_POSIX_PLATFORM_H_
#define ZIPCATALOG_PLATFORM_POSIX_POSIX_PLATFORM_H_

#include <cstddef>
#include <memory>

#include "platform/platform.h"

namespace platform {

class PosixTestHelper {
 public:
  // A POSIX platform of its own that holds at most |descriptor_budget|
  // descriptors at once, as a low limit on descriptors would have it.
  static std::unique_ptr<Platform> Create(size_t descriptor_budget);
  // One with the budget the process's limit on descriptors gives, as the
  // build's own has.
  static std::unique_ptr<Platform> CreateAtTheLimit();
  // Makes every listed type unknown, as some file systems list them.
  static void IgnoreListedTypes(Platform* posix);
  // Makes scratch files as a file system without unnamed files has them:
  // named, then removed at once.
  static void UseNamedScratchFiles(Platform* posix);
};

}  // namespace platform

#endif  // ZIPCATALOG_PLATFORM_POSIX_POSIX_PLATFORM_H_
