// The archive's output file over a C stream. Each platform names its own
// calls for 64-bit positions and its own reading of errno.
#ifndef ZIPCATALOG_PLATFORM_STDIO_OUTPUT_FILE_H_
#define ZIPCATALOG_PLATFORM_STDIO_OUTPUT_FILE_H_

#include <cstdint>
#include <cstdio>

#include <memory>

#include "platform/buffered_output_file.h"
#include "platform/platform.h"

namespace platform {

// |Stream| provides:
//   static int64_t Tell(FILE*);             negative on failure
//   static bool Seek(FILE*, int64_t);       false on failure
//   static Result Identify(FILE*, FileIdentity*);
//   static Result LastError();              the failure errno describes
template <typename Stream>
class StdioOutputFile : public OutputFile {
 public:
  explicit StdioOutputFile(FILE* file) : file_(file) {}
  ~StdioOutputFile() override {
    if (file_) std::fclose(file_);
  }

  Result Identify(FileIdentity* identity) override {
    return Stream::Identify(file_, identity);
  }

  Result Tell(uint64_t* position) override {
    int64_t at = Stream::Tell(file_);
    if (at < 0) return Stream::LastError();
    *position = static_cast<uint64_t>(at);
    return Result::Ok();
  }

  Result Seek(uint64_t position) override {
    if (!Stream::Seek(file_, static_cast<int64_t>(position))) {
      return Stream::LastError();
    }
    return Result::Ok();
  }

  Result Write(const void* data, size_t length, size_t* written) override {
    *written = std::fwrite(data, 1, length, file_);
    if (*written != length) return Stream::LastError();
    return Result::Ok();
  }

  Result Flush() override {
    if (std::fflush(file_) != 0) return Stream::LastError();
    return Result::Ok();
  }

  Result Close() override {
    FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) return Stream::LastError();
    return Result::Ok();
  }

 private:
  FILE* file_;
};

// The archive's file: |file| behind a buffer that takes header patches in
// place.
template <typename Stream>
std::unique_ptr<OutputFile> BufferedStdioFile(FILE* file) {
  return std::unique_ptr<OutputFile>(new BufferedOutputFile(
      std::unique_ptr<OutputFile>(new StdioOutputFile<Stream>(file)),
      kArchiveBufferSize));
}

}  // namespace platform

#endif  // ZIPCATALOG_PLATFORM_STDIO_OUTPUT_FILE_H_
