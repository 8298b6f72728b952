#include "platform/buffered_output_file.h"

#include <algorithm>
#include <cstring>

namespace platform {

BufferedOutputFile::BufferedOutputFile(std::unique_ptr<OutputFile> file,
                                       std::unique_ptr<unsigned char[]> buffer,
                                       size_t capacity)
    : file_(std::move(file)), buffer_(std::move(buffer)), capacity_(capacity) {}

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
  // What does not fit beside what the buffer holds makes it go out first;
  // what would not fit even in the empty buffer goes straight through.
  if (length > capacity_ - buffered_) {
    Result flushed = Flush();
    if (!flushed.ok()) return flushed;
    if (length > capacity_) {
      Result wrote =
          WriteOut(static_cast<const unsigned char*>(data), length);
      if (wrote.ok()) buffer_start_ += length;
      return wrote;
    }
  }
  std::memcpy(buffer_.get() + buffered_, data, length);
  buffered_ += length;
  return Result::Ok();
}

Result BufferedOutputFile::AppendCopy(ScratchFile* source, uint64_t length) {
  Result flushed = Flush();
  if (!flushed.ok()) return flushed;
  uint64_t copied = 0;
  Result result = file_->CopyFrom(source, 0, length, &copied);
  if (!result.ok()) return error_ = result;
  while (copied < length) {
    size_t piece = static_cast<size_t>(
        std::min<uint64_t>(capacity_, length - copied));
    size_t read = 0;
    result = source->Read(copied, buffer_.get(), piece, &read);
    if (!result.ok()) return error_ = result;
    // The scratch file holds less than was written to it.
    if (read == 0) return error_ = Result::Error(ErrorKind::kOther);
    result = WriteOut(buffer_.get(), read);
    if (!result.ok()) return result;
    copied += read;
  }
  buffer_start_ += length;
  return Result::Ok();
}

Result BufferedOutputFile::Flush() {
  if (buffered_ == 0) return error_;
  Result wrote = WriteOut(buffer_.get(), buffered_);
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
