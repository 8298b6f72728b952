// The archive's file behind an append buffer, in the shape of leveldb's
// PosixWritableFile: the small writes of each entry gather in one large
// buffer and cost no system call; a seek writes out what the buffer holds,
// then moves the file.
#ifndef ZIPCATALOG_PLATFORM_BUFFERED_OUTPUT_FILE_H_
#define ZIPCATALOG_PLATFORM_BUFFERED_OUTPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace platform {

class BufferedOutputFile {
 public:
  // |file| is written from its position 0, through |buffer|, of |capacity|
  // bytes. The caller makes the buffer, so that it can do so before the
  // file is created.
  BufferedOutputFile(std::unique_ptr<OutputFile> file,
                     std::unique_ptr<unsigned char[]> buffer, size_t capacity);
  // Closes the file if Close() has not.
  ~BufferedOutputFile();
  BufferedOutputFile(const BufferedOutputFile&) = delete;
  BufferedOutputFile& operator=(const BufferedOutputFile&) = delete;

  Result Identify(FileIdentity* identity) { return file_->Identify(identity); }
  bool IsSpecial() { return file_->IsSpecial(); }
  Result CreateScratchFile(std::unique_ptr<ScratchFile>* scratch) {
    return file_->CreateScratchFile(scratch);
  }

  // The file offset the next append goes to.
  uint64_t Position() const { return buffer_start_ + buffered_; }

  // Takes all |length| bytes, or none that the file will see. The first
  // failure to write the buffer out is kept: it is returned by the call
  // that met it and by every later one, and nothing more reaches the file,
  // so that the file holds exactly what went out before it.
  Result Append(const void* data, size_t length);
  // Appends the first |length| bytes of |source|, a scratch file the file
  // made: after what the buffer holds, copied by the system where it can,
  // else through the buffer, so that it takes no memory. Fails as Append
  // does.
  Result AppendCopy(ScratchFile* source, uint64_t length);
  // Writes out what the buffer holds, then moves the file to |position|.
  Result Seek(uint64_t position);
  // Writes out what the buffer holds.
  Result Flush();
  // Writes out what the buffer holds and closes the file, which is closed
  // even when the write-out fails.
  Result Close();

 private:
  Result WriteOut(const unsigned char* data, size_t length);

  std::unique_ptr<OutputFile> file_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t capacity_;
  uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
  size_t buffered_ = 0;        // bytes held in buffer_
  Result error_;
  bool closed_ = false;
};

}  // namespace platform

#endif  // ZIPCATALOG_PLATFORM_BUFFERED_OUTPUT_FILE_H_
