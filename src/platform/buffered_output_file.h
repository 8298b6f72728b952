// An output file that gathers writes in one large buffer covering a window
// of the file, so that the small writes of each entry cost no system call,
// and a write back into the window costs no seek.
#ifndef ZIPCATALOG_PLATFORM_BUFFERED_OUTPUT_FILE_H_
#define ZIPCATALOG_PLATFORM_BUFFERED_OUTPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/platform.h"

namespace platform {

// Few system calls for the whole archive, and small beside the central
// directory.
constexpr size_t kArchiveBufferSize = 1 << 20;

class BufferedOutputFile : public OutputFile {
 public:
  BufferedOutputFile(std::unique_ptr<OutputFile> backing, size_t capacity);
  ~BufferedOutputFile() override;

  Result Identify(FileIdentity* identity) override {
    return backing_->Identify(identity);
  }
  Result Tell(uint64_t* position) override;
  Result Seek(uint64_t position) override;
  // Takes the bytes into the buffer; a failure to write them out surfaces
  // at the next write that needs room, at Flush or at Close.
  Result Write(const void* data, size_t length, size_t* written) override;
  Result Flush() override;
  Result Close() override;

 private:
  // Writes the window out to the backing file and empties it.
  Result WriteOutWindow();

  std::unique_ptr<OutputFile> backing_;
  std::vector<unsigned char> buffer_;
  uint64_t window_start_ = 0;  // file offset of buffer_[0]
  size_t window_size_ = 0;     // valid bytes in buffer_
  uint64_t position_ = 0;
  uint64_t backing_position_ = 0;
  Result error_;               // the first write-out failure, kept
  bool closed_ = false;
};

}  // namespace platform

#endif  // ZIPCATALOG_PLATFORM_BUFFERED_OUTPUT_FILE_H_
