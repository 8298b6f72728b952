// Writer lifecycle: opening with a reserved prefix, the positional file
// sink, the in-memory central directory and the end record.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "archive/archive_writer.h"
#include "archive/le_coding.h"
#include "archive/writer_internal.h"

namespace {

// Source of the zeros that write_zero_bytes sends, so padding of any length needs no buffer of its
// own; its size caps each single write.
const unsigned char kZeroChunk[kZeroChunkSize] = {};

// End of central directory record.
constexpr uint32_t kEndSignature = 0x06054B50;
// Offsets within the 22-byte end record; the comment follows it directly, at most
// kMaxCommentLength bytes since its length field is 16 bits.
constexpr size_t kEndSignatureAt = 0;
constexpr size_t kEndDiskNumberAt = 4;
constexpr size_t kEndCentralDirDiskAt = 6;
constexpr size_t kEndEntriesOnDiskAt = 8;
constexpr size_t kEndTotalEntriesAt = 10;
constexpr size_t kEndCentralDirSizeAt = 12;
constexpr size_t kEndCentralDirOffsetAt = 16;
constexpr size_t kEndCommentLengthAt = 20;
constexpr size_t kMaxCommentLength = 0xFFFF;

// ZIP64 end of central directory record.
constexpr uint32_t kZip64EndSignature = 0x06064B50;
// Offsets within the 56-byte ZIP64 end record; the size field at 4 is 8 bytes wide, so the version
// fields start at 12.
constexpr size_t kZip64EndSignatureAt = 0;
constexpr size_t kZip64EndRecordSizeAt = 4;  // of what follows this field
constexpr size_t kZip64EndVersionMadeByAt = 12;
constexpr size_t kZip64EndVersionNeededAt = 14;
constexpr size_t kZip64EndDiskNumberAt = 16;
constexpr size_t kZip64EndCentralDirDiskAt = 20;
constexpr size_t kZip64EndEntriesOnDiskAt = 24;
constexpr size_t kZip64EndTotalEntriesAt = 32;
constexpr size_t kZip64EndCentralDirSizeAt = 40;
constexpr size_t kZip64EndCentralDirOffsetAt = 48;

// ZIP64 end of central directory locator.
constexpr uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr size_t kZip64LocatorSignatureAt = 0;
constexpr size_t kZip64LocatorEndDiskAt = 4;
constexpr size_t kZip64LocatorEndOffsetAt = 8;
constexpr size_t kZip64LocatorTotalDisksAt = 16;

void* default_allocate(void*, size_t count, size_t size) {
  return std::malloc(count * size);
}

void default_release(void*, void* block) { std::free(block); }

// Why the platform refused the archive's path, leaving it untouched, or
// kNone when it failed to create it.
WriterError refusal_of(platform::ErrorKind kind) {
  // Only the refusals below get an error of their own; any other kind maps to kNone, and the
  // caller then reports kCreateFailed with the platform's result.
  switch (kind) {
    case platform::ErrorKind::kInUse: return WriterError::kArchiveInUse;
    case platform::ErrorKind::kNotDiskFile:
      return WriterError::kArchiveNotDiskFile;
    case platform::ErrorKind::kTerminal: return WriterError::kArchiveIsTerminal;
    case platform::ErrorKind::kStandardOutput:
      return WriterError::kArchiveIsStandardOutput;
    case platform::ErrorKind::kStandardError:
      return WriterError::kArchiveIsStandardError;
    default: return WriterError::kNone;
  }
}

bool is_power_of_two(uint32_t value) { return (value & (value - 1)) == 0; }

// Each block was had from writer->allocate in one piece with its bytes, so one release frees both;
// the directory is then zeroed, with first and last null.
void release_central_dir(ArchiveWriter* writer, CentralDirectory* central_dir) {
  for (CentralDirBlock* block = central_dir->first; block;) {
    CentralDirBlock* next = block->next;
    writer->release(writer->alloc_opaque, block);
    block = next;
  }
  *central_dir = CentralDirectory{};
}

// The ZIP64 end record and its locator, for a central directory of
// |cd_size| bytes at |cd_offset|; the end record follows it directly.
void make_zip64_end(unsigned char* at, uint64_t total_files, uint64_t cd_size,
                    uint64_t cd_offset) {
  put_le32(at + kZip64EndSignatureAt, kZip64EndSignature);
  // The size field counts the record past the signature and itself: 56 - 12 = 44.
  put_le64(at + kZip64EndRecordSizeAt, kZip64EndRecordSize - 12);
  put_le16(at + kZip64EndVersionMadeByAt, kVersionNeededZip64);
  put_le16(at + kZip64EndVersionNeededAt, kVersionNeededZip64);
  put_le32(at + kZip64EndDiskNumberAt, 0);
  put_le32(at + kZip64EndCentralDirDiskAt, 0);
  put_le64(at + kZip64EndEntriesOnDiskAt, total_files);
  put_le64(at + kZip64EndTotalEntriesAt, total_files);
  put_le64(at + kZip64EndCentralDirSizeAt, cd_size);
  put_le64(at + kZip64EndCentralDirOffsetAt, cd_offset);

  unsigned char* locator = at + kZip64EndRecordSize;
  put_le32(locator + kZip64LocatorSignatureAt, kZip64LocatorSignature);
  put_le32(locator + kZip64LocatorEndDiskAt, 0);
  // The locator finds the ZIP64 end record at cd_offset + cd_size, where finish_archive writes it
  // for an archive with entries.
  put_le64(locator + kZip64LocatorEndOffsetAt, cd_offset + cd_size);
  put_le32(locator + kZip64LocatorTotalDisksAt, 1);
}

// The end record. Where the archive has ZIP64 records, its counts are the
// marker even where they fit, since some readers look for those records
// only behind a marker; its size and offset are the marker only where they
// do not fit, so that readers that know no ZIP64 records still find the
// central directory.
void make_end_record(unsigned char* at, uint64_t total_files,
                     uint64_t cd_size, uint64_t cd_offset, bool zip64,
                     uint16_t comment_length) {
  // For example, three entries in an archive with ZIP64 sizes get 0xFFFF in both count fields,
  // while a 200-byte directory keeps 200 in its size field.
  uint16_t count =
      zip64 ? kZip64CountMarker : static_cast<uint16_t>(total_files);
  put_le32(at + kEndSignatureAt, kEndSignature);
  put_le16(at + kEndDiskNumberAt, 0);
  put_le16(at + kEndCentralDirDiskAt, 0);
  put_le16(at + kEndEntriesOnDiskAt, count);
  put_le16(at + kEndTotalEntriesAt, count);
  put_le32(at + kEndCentralDirSizeAt,
           cd_size >= kZip64Marker ? kZip64Marker
                                   : static_cast<uint32_t>(cd_size));
  put_le32(at + kEndCentralDirOffsetAt,
           cd_offset >= kZip64Marker ? kZip64Marker
                                     : static_cast<uint32_t>(cd_offset));
  put_le16(at + kEndCommentLengthAt, comment_length);
}

// Sends what the central directory's blocks hold to the scratch file, after
// what it holds, and empties them. On failure (kWriteFailed) the blocks
// still hold it all, and the file's bytes past |spilled| count for nothing.
int spill_central_dir(ArchiveWriter* writer) {
  WriterState* state = writer->state;
  CentralDirectory* central_dir = &state->central_dir;
  uint64_t at = central_dir->spilled;
  for (CentralDirBlock* block = central_dir->first; block;
       block = block->next) {
    const unsigned char* bytes = block->bytes();
    size_t left = block->size;
    while (left > 0) {
      size_t written = 0;
      platform::Result wrote =
          state->scratch->Write(at, bytes, left, &written);
      // A write that reports success but moves no bytes would loop here forever; it is taken as a
      // full device.
      if (wrote.ok() && written == 0) {
        wrote = platform::Result::Error(platform::ErrorKind::kNoSpace);
      }
      // Returning here leaves every block's size and |spilled| as they were, so a later spill
      // writes the same bytes again from the same place.
      if (!wrote.ok()) return fail(writer, WriterError::kWriteFailed, wrote);
      bytes += written;
      left -= written;
      at += written;
    }
    // Blocks past |last| hold nothing, so the walk stops at it.
    if (block == central_dir->last) break;
  }
  // Sizes are cleared only after every block reached the file, so a failure above loses nothing;
  // the blocks and their room are kept to be filled again.
  for (CentralDirBlock* block = central_dir->first; block;
       block = block->next) {
    block->size = 0;
  }
  central_dir->spilled = at;
  central_dir->last = central_dir->first;
  return 1;
}

// Writes what the scratch file holds of the central directory at |at|, the
// archive's end, through the archive's buffer.
int copy_spilled_central_dir(ArchiveWriter* writer, uint64_t at) {
  WriterState* state = writer->state;
  platform::BufferedOutputFile* file = state->file;
  platform::Result copied = platform::Result::Ok();
  if (file->Position() != at) copied = file->Seek(at);
  if (copied.ok()) {
    // Copies only the first |spilled| bytes of the scratch file; any bytes past them come from a
    // failed spill and are left out.
    copied = file->AppendCopy(state->scratch, state->central_dir.spilled);
  }
  if (!copied.ok()) return fail(writer, WriterError::kWriteFailed, copied);
  return 1;
}

}  // namespace

int fail(ArchiveWriter* writer, WriterError error,
         platform::Result system_error) {
  // A null writer is allowed so that entry points can report failure on it; the result is always
  // 0, for callers to return directly.
  if (writer) {
    writer->last_error = error;
    writer->last_system_error = system_error;
  }
  return 0;
}

unsigned char* central_dir_room(ArchiveWriter* writer, size_t length) {
  WriterState* state = writer->state;
  CentralDirectory* central_dir = &state->central_dir;
  CentralDirBlock* last = central_dir->last;
  // The blocks after the last one are empty, from before a spill.
  while (last && last->capacity - last->size < length && last->next) {
    last = central_dir->last = last->next;
  }
  // A record goes in one piece: a block with too little room is passed over, and what is left in
  // it stays unused.
  if (last && last->capacity - last->size >= length) {
    return last->bytes() + last->size;
  }
  // Sizes double up to 1 MiB yet never fall below |length|: after a 64 KiB block comes one of 128
  // KiB; a 70,000-byte record with no block yet gets 70,000 bytes.
  size_t capacity = kFirstCentralDirBlock;
  if (last) capacity = std::min(2 * last->capacity, kLargestCentralDirBlock);
  capacity = std::max(capacity, length);
  // A bound of zero on the writer means the default.
  const uint64_t bound = writer->central_dir_memory != 0
                             ? writer->central_dir_memory
                             : kDefaultCentralDirMemory;
  // Spills only with a scratch file, room that would pass the bound and bytes not yet spilled;
  // otherwise the block is taken even past the bound.
  if (state->scratch && central_dir->room + capacity > bound &&
      central_dir->size > central_dir->spilled) {
    if (!spill_central_dir(writer)) return nullptr;
    // After the spill the blocks are empty and |size| equals |spilled|, so this call finds room in
    // them or allocates without spilling again.
    return central_dir_room(writer, length);
  }
  // Header and room come from one allocation; bytes() points just past the header.
  auto* block = static_cast<CentralDirBlock*>(writer->allocate(
      writer->alloc_opaque, 1, sizeof(CentralDirBlock) + capacity));
  if (!block) {
    fail(writer, WriterError::kOutOfMemory);
    return nullptr;
  }
  block->next = nullptr;
  block->capacity = capacity;
  block->size = 0;
  if (last) {
    last->next = block;
  } else {
    central_dir->first = block;
  }
  central_dir->last = block;
  central_dir->room += capacity;
  return block->bytes();
}

bool needs_zip64_end(uint64_t total_files, uint64_t cd_size,
                     uint64_t cd_offset, bool zip64_sizes) {
  return total_files >= kZip64CountMarker || cd_size >= kZip64Marker ||
         cd_offset >= kZip64Marker || zip64_sizes;
}

// Must follow central_dir_room for at least |length| bytes with no other call between, since it
// adds to the block that call left as |last|.
void central_dir_commit(CentralDirectory* central_dir, size_t length) {
  central_dir->last->size += length;
  central_dir->size += length;
}

int begin_archive(ArchiveWriter* writer, uint64_t reserved_size) {
  if (!writer) return 0;
  // A writer is opened once: it needs a sink, no state, the Idle mode, and an alignment that is
  // zero or a power of two.
  if (writer->state || !writer->write || writer->mode != WriterMode::Idle ||
      !is_power_of_two(writer->file_offset_alignment)) {
    return fail(writer, WriterError::kInvalidState);
  }
  // Allocators are filled in only where missing; close_archive releases the state with the same
  // pair.
  if (!writer->allocate) writer->allocate = default_allocate;
  if (!writer->release) writer->release = default_release;

  writer->mode = WriterMode::Writing;
  // Entries start after |reserved_size| bytes, so the first local header lies at that offset.
  writer->archive_size = reserved_size;
  writer->central_dir_offset = 0;
  writer->total_files = 0;
  writer->last_error = WriterError::kNone;

  auto* state = static_cast<WriterState*>(
      writer->allocate(writer->alloc_opaque, 1, sizeof(WriterState)));
  if (!state) return fail(writer, WriterError::kOutOfMemory);
  new (state) WriterState{};
  writer->state = state;
  return 1;
}

int open_archive_file(ArchiveWriter* writer, const char* path) {
  // An open writer keeps the sink it writes through.
  if (!writer || !path || writer->state) {
    return fail(writer, WriterError::kInvalidState);
  }
  // The sink is set before begin_archive, which refuses a writer without one; the writer itself is
  // the sink's opaque pointer.
  writer->write = file_sink_write;
  writer->io_opaque = writer;
  if (!begin_archive(writer, kReservedPrefixSize)) return 0;

  // The buffer is had before the file is created, which ends what it held:
  // a run without the memory leaves the archive as it was.
  std::unique_ptr<unsigned char[]> buffer(
      new (std::nothrow) unsigned char[kArchiveBufferSize]);
  // Raw memory for the buffered file, constructed only once the file exists, so every memory
  // failure comes before creation.
  auto* buffered = static_cast<platform::BufferedOutputFile*>(
      ::operator new(sizeof(platform::BufferedOutputFile), std::nothrow));
  if (!buffer || !buffered) {
    ::operator delete(buffered);
    close_archive(writer);
    return fail(writer, WriterError::kOutOfMemory);
  }
  std::unique_ptr<platform::OutputFile> file;
  platform::Result created = platform::Current().CreateOutputFile(path, &file);
  if (!created.ok()) {
    ::operator delete(buffered);
    close_archive(writer);
    // A refusal gets its own error with no system error; any other failure keeps the platform's
    // result.
    WriterError refused = refusal_of(created.kind);
    if (refused != WriterError::kNone) return fail(writer, refused);
    return fail(writer, WriterError::kCreateFailed, created);
  }
  writer->state->file = new (buffered) platform::BufferedOutputFile(
      std::move(file), std::move(buffer), kArchiveBufferSize);
  writer->state->archive_identified =
      writer->state->file->Identify(&writer->state->archive_identity).ok();
  writer->state->archive_special = writer->state->file->IsSpecial();

  // The prefix is flushed at once, so that an archive that cannot be written
  // at all (a full device) fails here, before anything is walked.
  platform::Result flushed = platform::Result::Ok();
  if (!write_zero_bytes(writer, 0, kReservedPrefixSize) ||
      !(flushed = writer->state->file->Flush()).ok()) {
    // Error and system error are taken before close_archive, which can overwrite them when closing
    // fails.
    WriterError error = flushed.ok() ? writer->last_error
                                     : WriterError::kWriteFailed;
    platform::Result system_error =
        flushed.ok() ? writer->last_system_error : flushed;
    close_archive(writer);
    return fail(writer, error, system_error);
  }

  // Made before the walk, so that no listing meets it while it has a name.
  // Without one, the central directory stays in memory.
  std::unique_ptr<platform::ScratchFile> scratch;
  // Failing to create the scratch file is no error; spill_central_dir then never runs and the
  // directory has no memory bound.
  if (writer->state->file->CreateScratchFile(&scratch).ok()) {
    writer->state->scratch_identified =
        scratch->Identify(&writer->state->scratch_identity).ok();
    writer->state->scratch = scratch.release();
  }
  return 1;
}

// Returns |length| on success and 0, through fail, on a failed seek or append; write_at takes
// anything short as failure.
size_t file_sink_write(void* io_opaque, uint64_t offset, const void* data,
                       size_t length) {
  auto* writer = static_cast<ArchiveWriter*>(io_opaque);
  platform::BufferedOutputFile* file = writer->state->file;
  // Seeks only when the write is not where the last one ended, so sequential writes go straight
  // into the buffer.
  if (file->Position() != offset) {
    platform::Result sought = file->Seek(offset);
    if (!sought.ok()) return fail(writer, WriterError::kWriteFailed, sought);
  }
  platform::Result appended = file->Append(data, length);
  if (!appended.ok()) return fail(writer, WriterError::kWriteFailed, appended);
  return length;
}

// Writes in pieces of at most kZeroChunkSize: 10,000 bytes go as 4,096, 4,096 and 1,808.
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
  // Errors are cleared first so that a sink failing without calling fail leaves kNone, which is
  // caught below.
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

// Padding up to the next multiple of the alignment: with 16 and a size of 37 the remainder is 5
// and the gap 11; with 48 the final mask turns 16 into 0.
uint32_t alignment_gap(const ArchiveWriter* writer) {
  uint32_t alignment = writer->file_offset_alignment;
  if (alignment == 0) return 0;
  uint32_t remainder =
      static_cast<uint32_t>(writer->archive_size) & (alignment - 1);
  return (alignment - remainder) & (alignment - 1);
}

int archive_is_special(const ArchiveWriter* writer) {
  return writer && writer->state && writer->state->archive_special;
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
  WriterState* state = writer->state;
  // A null comment is an empty one; the end record's 16-bit length field limits it to 65,535
  // bytes.
  const size_t comment_length = comment ? std::strlen(comment) : 0;
  if (!state || writer->mode != WriterMode::Writing ||
      comment_length > kMaxCommentLength) {
    return fail(writer, WriterError::kInvalidState);
  }

  // An empty archive's end record locates no central directory at all.
  uint64_t cd_offset = writer->total_files != 0 ? writer->archive_size : 0;
  uint64_t cd_size = state->central_dir.size;
  // The directory goes at the archive's current end, spilled part first, then the blocks, in the
  // order the records were made.
  uint64_t at = writer->archive_size;
  if (state->central_dir.spilled > 0) {
    if (!copy_spilled_central_dir(writer, at)) return 0;
    at += state->central_dir.spilled;
  }
  for (CentralDirBlock* block = state->central_dir.first; block;
       block = block->next) {
    if (!write_at(writer, at, block->bytes(), block->size)) return 0;
    at += block->size;
    if (block == state->central_dir.last) break;
  }

  bool zip64 = needs_zip64_end(writer->total_files, cd_size, cd_offset,
                               state->zip64_sizes);
  // Room for the largest end: 56 + 20 + 22 = 98 bytes; without ZIP64 only the 22-byte end record
  // is used, from the buffer's start.
  unsigned char end_records[kZip64EndRecordSize + kZip64LocatorSize +
                            kEndRecordSize];
  size_t end_length = kEndRecordSize;
  if (zip64) {
    make_zip64_end(end_records, writer->total_files, cd_size, cd_offset);
    end_length += kZip64EndRecordSize + kZip64LocatorSize;
  }
  make_end_record(end_records + end_length - kEndRecordSize,
                  writer->total_files, cd_size, cd_offset, zip64,
                  static_cast<uint16_t>(comment_length));
  if (!write_at(writer, at, end_records, end_length) ||
      (comment_length > 0 &&
       !write_at(writer, at + end_length, comment, comment_length))) {
    return 0;
  }
  end_length += comment_length;

  if (state->file) {
    platform::Result flushed = state->file->Flush();
    if (!flushed.ok()) return fail(writer, WriterError::kWriteFailed, flushed);
  }
  // The writer's offsets change only once everything is written and flushed; a failure above
  // leaves it in Writing.
  writer->central_dir_offset = cd_offset;
  writer->archive_size = at + end_length;
  writer->mode = WriterMode::Finished;
  return 1;
}

int close_archive(ArchiveWriter* writer) {
  if (!writer) return 0;
  WriterState* state = writer->state;
  // An unfinished archive can be closed as well as a finished one; an unfinished one is left
  // without a central directory.
  if (!state || !writer->allocate || !writer->release ||
      (writer->mode != WriterMode::Writing &&
       writer->mode != WriterMode::Finished)) {
    return fail(writer, WriterError::kInvalidState);
  }
  // The state is detached first, so the writer no longer counts as open whatever follows.
  writer->state = nullptr;
  release_central_dir(writer, &state->central_dir);
  delete state->scratch;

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
      return "name not allowed in an archive";
    case WriterError::kNameTooLong: return "name longer than 65535 bytes";
    case WriterError::kOutOfMemory: return "out of memory";
    case WriterError::kSourceIsArchive:
      return "is the archive being written; not catalogued";
    case WriterError::kSourceIsScratch:
      return "is this run's scratch file; not catalogued";
    case WriterError::kCreateFailed: return "cannot create";
    case WriterError::kArchiveInUse: return "in use by another process";
    case WriterError::kArchiveNotDiskFile: return "not a disk file";
    case WriterError::kArchiveIsTerminal:
      return "is a terminal; the archive would be binary on the screen";
    case WriterError::kArchiveIsStandardOutput:
      return "is also standard output";
    case WriterError::kArchiveIsStandardError:
      return "is also standard error";
    case WriterError::kWriteFailed: return "cannot write";
    case WriterError::kCloseFailed: return "cannot close";
  }
  return "unknown error";
}
