// How many of its costliest calls the Windows seam has made, for a test
// that checks that examining listed files opens none of them.
#ifndef ZIPCATALOG_PLATFORM_WIN32_WIN32_CALLS_H_
#define ZIPCATALOG_PLATFORM_WIN32_WIN32_CALLS_H_

#include <cstdint>

namespace platform {

struct Win32CallCounts {
  // CreateFileW and FindFirstFileExW: each goes through the system's whole
  // open, its file-system filters included.
  uint64_t opens = 0;
  // Queries of a directory's records, and FindNextFileW calls.
  uint64_t listing_queries = 0;
};

// The counts since the process started, from every thread.
Win32CallCounts CountedWin32Calls();

}  // namespace platform

#endif  // ZIPCATALOG_PLATFORM_WIN32_WIN32_CALLS_H_
