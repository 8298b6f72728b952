#include "platform/buffered_output_file.h"

#include <algorithm>
#include <cstring>

namespace platform {

BufferedOutputFile::BufferedOutputFile(std::unique_ptr<OutputFile> file,
                                       size_t capacity)
    : file_(std::move(file)), buffer_(capacity) {}

BufferedOutputFile::~BufferedOutputFile() {
  if (!closed_) Close();
}

// The one place that writes to the file, whatever the platform: a write
// may take fewer bytes than it was given, and is repeated for the rest.
Result BufferedOutputFile::WriteOut(const unsigned char* data,
                                    size_t length) {
  if (!error_.ok()) return error_;
  while (length > 0) {
    size_t written = 0;
    Result wrote = file_->Write(data, length, &written);
    if (!wrote.ok()) return error_ = wrote;
    if (written == 0) return error_ = Result::Error(ErrorKind::kNoSpace);
    data += written;
    length -= written;
  }
  return Result::Ok();
}

Result BufferedOutputFile::Append(const void* data, size_t length) {
  if (!error_.ok()) return error_;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // As much as fits goes into the buffer.
  size_t copied = std::min(length, buffer_.size() - buffered_);
  std::memcpy(buffer_.data() + buffered_, bytes, copied);
  buffered_ += copied;
  bytes += copied;
  length -= copied;
  if (length == 0) return Result::Ok();

  // The buffer is full: it goes out, and what is left starts it again,
  // unless it would fill it at once.
  Result flushed = Flush();
  if (!flushed.ok()) return flushed;
  if (length < buffer_.size()) {
    std::memcpy(buffer_.data(), bytes, length);
    buffered_ = length;
    return Result::Ok();
  }
  Result wrote = WriteOut(bytes, length);
  if (wrote.ok()) buffer_start_ += length;
  return wrote;
}

Result BufferedOutputFile::Flush() {
  if (buffered_ == 0) return error_;
  Result wrote = WriteOut(buffer_.data(), buffered_);
  if (!wrote.ok()) return wrote;
  buffer_start_ += buffered_;
  buffered_ = 0;
  return Result::Ok();
}

Result BufferedOutputFile::Seek(uint64_t position) {
  Result flushed = Flush();
  if (!flushed.ok()) return flushed;
  Result sought = file_->Seek(position);
  if (!sought.ok()) return error_ = sought;
  buffer_start_ = position;
  return Result::Ok();
}

Result BufferedOutputFile::Close() {
  closed_ = true;
  Result flushed = Flush();
  Result closed = file_->Close();
  return flushed.ok() ? closed : flushed;
}

}  // namespace platform
