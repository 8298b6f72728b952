#include "platform/platform.h"

#include <cerrno>
#include <cstdio>

#include "platform/errno_kind.h"

namespace platform {
namespace {

Platform* installed = nullptr;

}  // namespace

Platform& Current() { return installed ? *installed : Native(); }

ScopedPlatform::ScopedPlatform(Platform* replacement) : previous_(installed) {
  installed = replacement;
}

ScopedPlatform::~ScopedPlatform() { installed = previous_; }

Result Platform::PrintLine(const std::string& line) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
      std::fputc('\n', stdout) == EOF) {
    NoteOutputError();
  }
  return output_error_;
}

void Platform::PrintError(const std::string& message) {
  // Directory lines already printed come first when both go to one place.
  if (std::fflush(stdout) != 0) NoteOutputError();
  std::fprintf(stderr, "%s\n", message.c_str());
}

Result Platform::FlushOutput() {
  if (std::fflush(stdout) != 0) NoteOutputError();
  return output_error_;
}

Result Platform::FromErrno(int error_number) {
  return Result::Error(KindOfErrno(error_number), error_number);
}

void Platform::NoteOutputError() {
  if (output_error_.ok()) output_error_ = FromErrno(errno);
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
    case ErrorKind::kInUse: return "in use by another process";
    case ErrorKind::kOther: return "unknown error";
  }
  return "unknown error";
}

}  // namespace platform
