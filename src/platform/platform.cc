#include "platform/platform.h"

#include <cstdio>

namespace platform {
namespace {

Platform* installed = nullptr;

}  // namespace

Platform& Current() { return installed ? *installed : Native(); }

ScopedPlatform::ScopedPlatform(Platform* replacement) : previous_(installed) {
  installed = replacement;
}

ScopedPlatform::~ScopedPlatform() { installed = previous_; }

void Platform::PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
}

void Platform::PrintError(const std::string& message) {
  // Directory lines already printed come first when both go to one place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
}

const char* DescribeKind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOk: return "success";
    case ErrorKind::kNoMatch: return "no matching files";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kAccessDenied: return "access denied";
    case ErrorKind::kNameTooLong: return "name too long";
    case ErrorKind::kNotRegularFile: return "not a regular file";
    case ErrorKind::kNoSpace: return "no space left";
    case ErrorKind::kOther: return "unknown error";
  }
  return "unknown error";
}

}  // namespace platform
