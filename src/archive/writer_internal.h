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
constexpr uint32_t kZip64EndRecordSize = 56;
constexpr uint32_t kZip64LocatorSize = 20;
constexpr uint32_t kMaxNameLength = 0xFFFF;
// A classic field holding its largest value says that the value is in a
// ZIP64 record instead: a value that reaches it goes there.
constexpr uint32_t kZip64Marker = 0xFFFFFFFF;
constexpr uint16_t kZip64CountMarker = 0xFFFF;
constexpr uint16_t kVersionNeededZip64 = 45;
// A local header's ZIP64 extra field: its header and both sizes.
constexpr uint32_t kLocalZip64ExtraSize = 4 + 2 * 8;
constexpr uint32_t kDirectoryAttribute = 0x10;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
// The archive file's buffer: few system calls for the whole archive, and
// small beside the central directory.
constexpr size_t kArchiveBufferSize = 1 << 20;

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

// The central directory, kept in memory until the archive is finished, in
// blocks chained in the order they were filled; its bytes follow each
// block's header. Growing it takes one more block, so that what it holds is
// never copied, nor held twice. A record never spans two blocks.
//
// Where the archive has a scratch file, a block that would take the room
// of the blocks past the writer's bound sends what they hold to the file
// instead, after what went there before, and they are filled again from
// the first: the blocks after |last| are then empty. The central directory
// is the file's |spilled| bytes followed by the blocks'.
struct CentralDirBlock {
  CentralDirBlock* next;
  size_t capacity;  // bytes of room
  size_t size;      // bytes used
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
};
struct CentralDirectory {
  CentralDirBlock* first;
  CentralDirBlock* last;
  uint64_t size;     // bytes in all, in the scratch file and in the blocks
  uint64_t spilled;  // bytes in the scratch file
  uint64_t room;     // bytes of room in all blocks
};
// The first block's room; each further one has twice its predecessor's, up
// to the largest, or more for a record that needs it.
constexpr size_t kFirstCentralDirBlock = 64 << 10;
constexpr size_t kLargestCentralDirBlock = 1 << 20;
// The blocks' room at most, where the archive has a scratch file and the
// writer names no bound of its own: blocks of 64 KiB to 1 MiB, 3.9 MiB in
// all. Small beside the rest of a run's memory (9 MiB for 315,810
// entries), and enough that a catalogue of some 45,000 entries never
// touches the file.
constexpr uint64_t kDefaultCentralDirMemory = 4 << 20;

// One entry's local record and payload, gathered to be written at once.
constexpr size_t kMaxEntryBytes = kLocalHeaderSize + kMaxNameLength +
                                  kLocalZip64ExtraSize + kMaxPlaceholderPayload;

struct WriterState {
  CentralDirectory central_dir;
  platform::BufferedOutputFile* file;
  // Where the central directory goes past the bound; null where the
  // archive has none. Known by its identity, as the archive is.
  platform::ScratchFile* scratch;
  bool scratch_identified;
  platform::FileIdentity scratch_identity;
  // The open archive's identity, so that a source that is the archive
  // itself is known by what it is, not by its path.
  bool archive_identified;
  platform::FileIdentity archive_identity;
  bool archive_special;  // a FIFO or a device
  PlaceholderPayload placeholder_payloads[kPlaceholderKinds];
  bool zip64_sizes;  // whether an entry's sizes are in ZIP64 fields
  unsigned char entry_bytes[kMaxEntryBytes];
};

// Room for |length| bytes in one piece at the end of the central
// directory, or null (kOutOfMemory when no block can be had, kWriteFailed
// when the scratch file takes no more); the directory then holds what it
// held. The bytes count once committed.
unsigned char* central_dir_room(ArchiveWriter* writer, size_t length);
void central_dir_commit(CentralDirectory* central_dir, size_t length);

// Whether the archive's end needs the ZIP64 end record and its locator: a
// value that the classic end record cannot hold, or an entry whose sizes
// are in ZIP64 fields (some readers look for those only in an archive that
// ends with the ZIP64 records).
bool needs_zip64_end(uint64_t total_files, uint64_t cd_size,
                     uint64_t cd_offset, bool zip64_sizes);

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

// Entry names: rejects a leading '/', and in a name in UTF-8 any ':', '\'
// or control byte; converts a name in Windows-1251 in place to CP866, with
// '_' for those bytes.
extern const unsigned char ansi_to_oem_table[256];
int prepare_entry_name(char* name,
                       NameEncoding encoding = NameEncoding::kWindows1251);
// The same for a name of |length| bytes, already measured.
int prepare_entry_name(char* name, size_t length, NameEncoding encoding);

// Entry records: what both of an entry's records hold about it.
struct EntryFields {
  const char* name;  // converted, not terminated
  uint16_t name_length;
  bool utf8_name;  // whether the name is in UTF-8, not CP866
  uint64_t uncompressed_size;
  uint64_t compressed_size;
  uint32_t crc32;
  uint16_t method;
  uint16_t dos_time;
  uint16_t dos_date;
  uint32_t external_attributes;  // in the central record only
};
void to_dos_timestamp(int64_t time, uint16_t* dos_time, uint16_t* dos_date);
// A record is its header, the name and, where a value needs one, the ZIP64
// extra field. Each make_ function fills as many bytes as the matching
// _length function says, and returns that count.
bool sizes_need_zip64(const EntryFields& entry);
size_t local_record_length(const EntryFields& entry);
size_t central_record_length(const EntryFields& entry,
                             uint64_t local_header_offset);
size_t make_local_record(unsigned char* buffer, const EntryFields& entry);
size_t make_central_record(unsigned char* buffer, const EntryFields& entry,
                           uint64_t local_header_offset);

// The compressor's output callback: gathers one placeholder payload.
struct PayloadSink {
  PlaceholderPayload* payload;
  bool overflowed;
};
int payload_sink_put(const void* data, int length, void* sink);

#endif  // ZIPCATALOG_ARCHIVE_WRITER_INTERNAL_H_
