// The writer's building blocks, shared by its source files and their tests.
#ifndef ZIPCATALOG_ARCHIVE_WRITER_INTERNAL_H_
#define ZIPCATALOG_ARCHIVE_WRITER_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "archive/archive_writer.h"
#include "platform/buffered_output_file.h"
#include "platform/platform.h"

constexpr uint64_t kReservedPrefixSize = 32;
constexpr size_t kZeroChunkSize = 4096;
constexpr uint32_t kLocalHeaderSize = 30;
constexpr uint32_t kCentralHeaderSize = 46;
constexpr uint32_t kEndRecordSize = 22;
constexpr uint32_t kMaxEntries = 0xFFFF;
constexpr uint32_t kMaxNameLength = 0xFFFF;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint32_t kDirectoryAttribute = 0x10;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
// The archive file's buffer: few system calls for the whole archive, and
// small beside the central directory.
constexpr size_t kArchiveBufferSize = 1 << 20;

// A block of elements that grows by doubling and never shrinks its block.
struct GrowableArray {
  void* data;
  uint32_t size;
  uint32_t capacity;
  uint32_t element_size;
};

// The placeholder payload the compressor makes for one kind of file. It
// depends only on min(size, 4) and on whether the file is larger than 4
// bytes, so a run needs at most five, each computed once.
constexpr size_t kPlaceholderKinds = 5;
constexpr size_t kMaxPlaceholderPayload = 16;
struct PlaceholderPayload {
  bool known;
  uint8_t length;
  unsigned char bytes[kMaxPlaceholderPayload];
};

struct WriterState {
  GrowableArray central_dir;          // central records and names
  GrowableArray central_dir_offsets;  // uint32 offset of each record
  GrowableArray entry_bytes;          // one entry, gathered to be written
  platform::BufferedOutputFile* file;
  // The open archive's identity, so that a source that is the archive
  // itself is known by what it is, not by its path.
  bool archive_identified;
  platform::FileIdentity archive_identity;
  PlaceholderPayload placeholder_payloads[kPlaceholderKinds];
};

// Makes room for at least |min_capacity| elements; on failure the array is
// left as it was.
int growable_array_reserve(ArchiveWriter* writer, GrowableArray* array,
                           uint64_t min_capacity);
int growable_array_append(ArchiveWriter* writer, GrowableArray* array,
                          const void* elements, uint32_t count);

// Records why the current operation fails and returns 0 for it to return.
int fail(ArchiveWriter* writer, WriterError error,
         platform::Result system_error = platform::Result::Ok());

// The positional sink over the writer's open file; |io_opaque| is the writer.
size_t file_sink_write(void* io_opaque, uint64_t offset, const void* data,
                       size_t length);
// Writes through the writer's sink; a short write fails the operation.
int write_at(ArchiveWriter* writer, uint64_t offset, const void* data,
             size_t length);
int write_zero_bytes(ArchiveWriter* writer, uint64_t offset, uint64_t count);
uint32_t alignment_gap(const ArchiveWriter* writer);

// Entry names: rejects a leading '/' and any '\' or ':', and converts the
// rest in place from Windows-1251 to CP866.
extern const unsigned char ansi_to_oem_table[256];
int prepare_entry_name(char* name);
// The same for a name of |length| bytes, already measured.
int prepare_entry_name(char* name, size_t length);

// Entry records: what both of an entry's records hold about it.
struct EntryFields {
  const char* name;  // converted, not terminated
  uint16_t name_length;
  uint64_t uncompressed_size;
  uint64_t compressed_size;
  uint32_t crc32;
  uint16_t method;
  uint16_t dos_time;
  uint16_t dos_date;
  uint32_t external_attributes;  // in the central record only
};
void to_dos_timestamp(int64_t time, uint16_t* dos_time, uint16_t* dos_date);
void make_local_header(unsigned char* buffer, const EntryFields& entry);
void make_central_header(unsigned char* buffer, const EntryFields& entry,
                         uint64_t local_header_offset);
int append_central_record(ArchiveWriter* writer, const EntryFields& entry,
                          uint64_t local_header_offset);

// The compressor's output callback: gathers one placeholder payload.
struct PayloadSink {
  PlaceholderPayload* payload;
  bool overflowed;
};
int payload_sink_put(const void* data, int length, void* sink);

#endif  // ZIPCATALOG_ARCHIVE_WRITER_INTERNAL_H_
