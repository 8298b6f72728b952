#include "platform/buffered_output_file.h"

#include <algorithm>
#include <cstring>

namespace platform {

BufferedOutputFile::BufferedOutputFile(std::unique_ptr<OutputFile> backing,
                                       size_t capacity)
    : backing_(std::move(backing)), buffer_(capacity) {}

BufferedOutputFile::~BufferedOutputFile() {
  if (!closed_) Close();
}

Result BufferedOutputFile::Tell(uint64_t* position) {
  *position = position_;
  return Result::Ok();
}

Result BufferedOutputFile::Seek(uint64_t position) {
  position_ = position;
  return Result::Ok();
}

Result BufferedOutputFile::WriteOutWindow() {
  if (window_size_ == 0 || !error_.ok()) return error_;
  if (backing_position_ != window_start_) {
    Result sought = backing_->Seek(window_start_);
    if (!sought.ok()) return error_ = sought;
  }
  size_t written = 0;
  Result wrote = backing_->Write(buffer_.data(), window_size_, &written);
  backing_position_ = window_start_ + written;
  if (!wrote.ok()) return error_ = wrote;
  window_size_ = 0;
  return Result::Ok();
}

Result BufferedOutputFile::Write(const void* data, size_t length,
                                 size_t* written) {
  *written = 0;
  if (!error_.ok()) return error_;
  uint64_t window_end = window_start_ + window_size_;
  bool fits_window = position_ >= window_start_ && position_ <= window_end &&
                     position_ + length <= window_start_ + buffer_.size();
  if (!fits_window) {
    Result flushed = WriteOutWindow();
    if (!flushed.ok()) return flushed;
    window_start_ = position_;
  }
  if (length > buffer_.size()) {
    // Too large to gather: straight through.
    if (backing_position_ != position_) {
      Result sought = backing_->Seek(position_);
      if (!sought.ok()) return error_ = sought;
    }
    Result wrote = backing_->Write(data, length, written);
    backing_position_ = position_ + *written;
    position_ += *written;
    if (!wrote.ok()) error_ = wrote;
    return wrote;
  }
  size_t at = static_cast<size_t>(position_ - window_start_);
  std::memcpy(buffer_.data() + at, data, length);
  window_size_ = std::max(window_size_, at + length);
  position_ += length;
  *written = length;
  return Result::Ok();
}

Result BufferedOutputFile::Flush() {
  Result flushed = WriteOutWindow();
  if (!flushed.ok()) return flushed;
  return backing_->Flush();
}

Result BufferedOutputFile::Close() {
  closed_ = true;
  Result flushed = WriteOutWindow();
  Result closed = backing_->Close();
  return flushed.ok() ? closed : flushed;
}

}  // namespace platform
