// Writer lifecycle: opening with a reserved prefix, the positional file
// sink, the in-memory central directory and the end record.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "archive/archive_writer.h"
#include "archive/le_coding.h"
#include "archive/writer_internal.h"

namespace {

const unsigned char kZeroChunk[kZeroChunkSize] = {};

// End of central directory record.
constexpr uint32_t kEndSignature = 0x06054B50;
constexpr size_t kEndSignatureAt = 0;
constexpr size_t kEndDiskNumberAt = 4;
constexpr size_t kEndCentralDirDiskAt = 6;
constexpr size_t kEndEntriesOnDiskAt = 8;
constexpr size_t kEndTotalEntriesAt = 10;
constexpr size_t kEndCentralDirSizeAt = 12;
constexpr size_t kEndCentralDirOffsetAt = 16;
constexpr size_t kEndCommentLengthAt = 20;
constexpr size_t kMaxCommentLength = 0xFFFF;

void* default_allocate(void*, size_t count, size_t size) {
  return std::malloc(count * size);
}

void default_release(void*, void* block) { std::free(block); }

void* default_reallocate(void*, void* block, size_t count, size_t size) {
  return std::realloc(block, count * size);
}

bool is_power_of_two(uint32_t value) { return (value & (value - 1)) == 0; }

void release_array(ArchiveWriter* writer, GrowableArray* array) {
  writer->release(writer->alloc_opaque, array->data);
  array->data = nullptr;
  array->size = 0;
  array->capacity = 0;
}

}  // namespace

int fail(ArchiveWriter* writer, WriterError error,
         platform::Result system_error) {
  if (writer) {
    writer->last_error = error;
    writer->last_system_error = system_error;
  }
  return 0;
}

int growable_array_reserve(ArchiveWriter* writer, GrowableArray* array,
                           uint64_t min_capacity) {
  if (array->capacity >= min_capacity) return 1;
  if (min_capacity > UINT32_MAX) return fail(writer, WriterError::kOutOfMemory);
  uint64_t new_capacity = array->capacity > 1 ? array->capacity : 1;
  while (new_capacity < min_capacity) new_capacity *= 2;
  if (new_capacity > UINT32_MAX) new_capacity = UINT32_MAX;
  void* grown = writer->reallocate(writer->alloc_opaque, array->data,
                                   array->element_size, new_capacity);
  if (!grown) return fail(writer, WriterError::kOutOfMemory);
  array->data = grown;
  array->capacity = static_cast<uint32_t>(new_capacity);
  return 1;
}

int growable_array_append(ArchiveWriter* writer, GrowableArray* array,
                          const void* elements, uint32_t count) {
  if (!growable_array_reserve(writer, array,
                              static_cast<uint64_t>(array->size) + count)) {
    return 0;
  }
  if (count > 0) {
    std::memcpy(static_cast<unsigned char*>(array->data) +
                    static_cast<size_t>(array->size) * array->element_size,
                elements, static_cast<size_t>(count) * array->element_size);
  }
  array->size += count;
  return 1;
}

int begin_archive(ArchiveWriter* writer, uint64_t reserved_size) {
  if (!writer) return 0;
  if (writer->state || !writer->write || writer->mode != WriterMode::Idle ||
      !is_power_of_two(writer->file_offset_alignment)) {
    return fail(writer, WriterError::kInvalidState);
  }
  if (!writer->allocate) writer->allocate = default_allocate;
  if (!writer->release) writer->release = default_release;
  if (!writer->reallocate) writer->reallocate = default_reallocate;

  writer->mode = WriterMode::Writing;
  writer->archive_size = reserved_size;
  writer->central_dir_offset = 0;
  writer->total_files = 0;
  writer->last_error = WriterError::kNone;

  auto* state = static_cast<WriterState*>(
      writer->allocate(writer->alloc_opaque, 1, sizeof(WriterState)));
  if (!state) return fail(writer, WriterError::kOutOfMemory);
  new (state) WriterState{};
  state->central_dir.element_size = 1;
  state->central_dir_offsets.element_size = sizeof(uint32_t);
  state->entry_bytes.element_size = 1;
  writer->state = state;
  return 1;
}

int open_archive_file(ArchiveWriter* writer, const char* path) {
  // An open writer keeps the sink it writes through.
  if (!writer || !path || writer->state) {
    return fail(writer, WriterError::kInvalidState);
  }
  writer->write = file_sink_write;
  writer->io_opaque = writer;
  if (!begin_archive(writer, kReservedPrefixSize)) return 0;

  std::unique_ptr<platform::OutputFile> file;
  platform::Result created = platform::Current().CreateOutputFile(path, &file);
  if (!created.ok()) {
    close_archive(writer);
    if (created.kind == platform::ErrorKind::kInUse) {
      return fail(writer, WriterError::kArchiveInUse);
    }
    return fail(writer, WriterError::kCreateFailed, created);
  }
  writer->state->file =
      new platform::BufferedOutputFile(std::move(file), kArchiveBufferSize);
  writer->state->archive_identified =
      writer->state->file->Identify(&writer->state->archive_identity).ok();

  // The prefix is flushed at once, so that an archive that cannot be written
  // at all (a full device) fails here, before anything is walked.
  platform::Result flushed = platform::Result::Ok();
  if (!write_zero_bytes(writer, 0, kReservedPrefixSize) ||
      !(flushed = writer->state->file->Flush()).ok()) {
    WriterError error = flushed.ok() ? writer->last_error
                                     : WriterError::kWriteFailed;
    platform::Result system_error =
        flushed.ok() ? writer->last_system_error : flushed;
    close_archive(writer);
    return fail(writer, error, system_error);
  }
  return 1;
}

size_t file_sink_write(void* io_opaque, uint64_t offset, const void* data,
                       size_t length) {
  auto* writer = static_cast<ArchiveWriter*>(io_opaque);
  platform::BufferedOutputFile* file = writer->state->file;
  if (static_cast<int64_t>(offset) < 0) {
    return fail(writer, WriterError::kArchiveTooLarge);
  }
  if (file->Position() != offset) {
    platform::Result sought = file->Seek(offset);
    if (!sought.ok()) return fail(writer, WriterError::kWriteFailed, sought);
  }
  platform::Result appended = file->Append(data, length);
  if (!appended.ok()) return fail(writer, WriterError::kWriteFailed, appended);
  return length;
}

int write_zero_bytes(ArchiveWriter* writer, uint64_t offset, uint64_t count) {
  while (count > 0) {
    size_t piece = count < kZeroChunkSize ? static_cast<size_t>(count)
                                          : kZeroChunkSize;
    if (!write_at(writer, offset, kZeroChunk, piece)) return 0;
    offset += piece;
    count -= piece;
  }
  return 1;
}

int write_at(ArchiveWriter* writer, uint64_t offset, const void* data,
             size_t length) {
  writer->last_error = WriterError::kNone;
  writer->last_system_error = platform::Result::Ok();
  if (writer->write(writer->io_opaque, offset, data, length) == length) {
    return 1;
  }
  // A sink may come up short without saying why.
  if (writer->last_error == WriterError::kNone) {
    return fail(writer, WriterError::kWriteFailed);
  }
  return 0;
}

uint32_t alignment_gap(const ArchiveWriter* writer) {
  uint32_t alignment = writer->file_offset_alignment;
  if (alignment == 0) return 0;
  uint32_t remainder =
      static_cast<uint32_t>(writer->archive_size) & (alignment - 1);
  return (alignment - remainder) & (alignment - 1);
}

int archive_identity(const ArchiveWriter* writer,
                     platform::FileIdentity* identity) {
  if (!writer || !writer->state || !writer->state->archive_identified) {
    return 0;
  }
  *identity = writer->state->archive_identity;
  return 1;
}

int finish_archive(ArchiveWriter* writer, const char* comment) {
  if (!writer) return 0;
  const size_t comment_length = comment ? std::strlen(comment) : 0;
  WriterState* state = writer->state;
  if (!state || writer->mode != WriterMode::Writing) {
    return fail(writer, WriterError::kInvalidState);
  }
  if (writer->total_files > kMaxEntries) {
    return fail(writer, WriterError::kTooManyEntries);
  }
  if (comment_length > kMaxCommentLength) {
    return fail(writer, WriterError::kInvalidState);
  }
  if (writer->archive_size + state->central_dir.size + kEndRecordSize >
      kMax32) {
    return fail(writer, WriterError::kArchiveTooLarge);
  }

  uint64_t cd_offset = 0;
  uint64_t cd_size = 0;
  if (writer->total_files != 0) {
    cd_offset = writer->archive_size;
    cd_size = state->central_dir.size;
    writer->central_dir_offset = writer->archive_size;
    if (!write_at(writer, writer->archive_size, state->central_dir.data,
                  static_cast<size_t>(cd_size))) {
      return 0;
    }
    writer->archive_size += cd_size;
  }

  unsigned char end_record[kEndRecordSize] = {};
  put_le32(end_record + kEndSignatureAt, kEndSignature);
  put_le16(end_record + kEndDiskNumberAt, 0);
  put_le16(end_record + kEndCentralDirDiskAt, 0);
  put_le16(end_record + kEndEntriesOnDiskAt,
           static_cast<uint16_t>(writer->total_files));
  put_le16(end_record + kEndTotalEntriesAt,
           static_cast<uint16_t>(writer->total_files));
  put_le32(end_record + kEndCentralDirSizeAt, static_cast<uint32_t>(cd_size));
  put_le32(end_record + kEndCentralDirOffsetAt,
           static_cast<uint32_t>(cd_offset));
  put_le16(end_record + kEndCommentLengthAt,
           static_cast<uint16_t>(comment_length));
  if (!write_at(writer, writer->archive_size, end_record, kEndRecordSize) ||
      (comment_length > 0 &&
       !write_at(writer, writer->archive_size + kEndRecordSize, comment,
                 comment_length))) {
    return 0;
  }

  if (state->file) {
    platform::Result flushed = state->file->Flush();
    if (!flushed.ok()) return fail(writer, WriterError::kWriteFailed, flushed);
  }
  writer->archive_size += kEndRecordSize + comment_length;
  writer->mode = WriterMode::Finished;
  return 1;
}

int close_archive(ArchiveWriter* writer) {
  if (!writer) return 0;
  WriterState* state = writer->state;
  if (!state || !writer->allocate || !writer->release ||
      (writer->mode != WriterMode::Writing &&
       writer->mode != WriterMode::Finished)) {
    return fail(writer, WriterError::kInvalidState);
  }
  writer->state = nullptr;
  release_array(writer, &state->central_dir);
  release_array(writer, &state->central_dir_offsets);
  release_array(writer, &state->entry_bytes);

  // Everything is released even when closing the file reports an error, but
  // the error is not swallowed: the archive's last bytes may be lost.
  platform::Result closed = platform::Result::Ok();
  if (state->file) {
    closed = state->file->Close();
    delete state->file;
  }
  writer->release(writer->alloc_opaque, state);
  writer->mode = WriterMode::Idle;
  if (!closed.ok()) return fail(writer, WriterError::kCloseFailed, closed);
  return 1;
}

const char* describe_writer_error(WriterError error) {
  switch (error) {
    case WriterError::kNone: return "no error";
    case WriterError::kInvalidState: return "the writer is not open";
    case WriterError::kInvalidName:
      return "name not allowed in an archive (leading '/', backslash or ':')";
    case WriterError::kNameTooLong: return "name longer than 65535 bytes";
    case WriterError::kTooManyEntries: return "archive holds 65535 entries";
    case WriterError::kArchiveTooLarge: return "archive would exceed 4 GiB";
    case WriterError::kOutOfMemory: return "out of memory";
    case WriterError::kSourceIsArchive:
      return "is the archive being written; not catalogued";
    case WriterError::kCreateFailed: return "cannot create";
    case WriterError::kArchiveInUse: return "in use by another process";
    case WriterError::kWriteFailed: return "cannot write";
    case WriterError::kCloseFailed: return "cannot close";
  }
  return "unknown error";
}
