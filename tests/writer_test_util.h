// Helpers for the writer's tests: an archive kept in memory, an allocation
// trio that counts blocks and can refuse one request, and a reader that
// checks a finished archive holds together.
#ifndef ZIPCATALOG_TESTS_WRITER_TEST_UTIL_H_
#define ZIPCATALOG_TESTS_WRITER_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/le_coding.h"
#include "archive/writer_internal.h"

// A positional sink over a string. The |fail_write|-th write (counting
// from 1; 0 for none) stores only half its bytes and reports that.
struct MemorySink {
  std::string bytes;
  int writes = 0;
  int fail_write = 0;

  static size_t Write(void* io_opaque, uint64_t offset, const void* data,
                      size_t length) {
    auto* sink = static_cast<MemorySink*>(io_opaque);
    sink->writes += 1;
    if (sink->writes == sink->fail_write) length /= 2;
    auto start = static_cast<size_t>(offset);
    if (sink->bytes.size() < start + length) sink->bytes.resize(start + length);
    if (length > 0) std::memcpy(&sink->bytes[start], data, length);
    return length;
  }
};

// Counts the blocks that are live, and refuses one request (allocate or
// reallocate) when told to.
struct CountingAllocator {
  int requests = 0;
  int refused_request = 0;  // 0: refuse none
  int live_blocks = 0;

  void InstallIn(ArchiveWriter* writer) {
    writer->allocate = Allocate;
    writer->release = Release;
    writer->reallocate = Reallocate;
    writer->alloc_opaque = this;
  }
  // Refuses the |n|-th request from now on (1 is the next one).
  void RefuseRequestFromNow(int n) { refused_request = requests + n; }

  static void* Allocate(void* opaque, size_t count, size_t size) {
    auto* self = static_cast<CountingAllocator*>(opaque);
    if (!self->Grant()) return nullptr;
    self->live_blocks += 1;
    return std::malloc(count * size);
  }
  static void Release(void* opaque, void* block) {
    if (block) static_cast<CountingAllocator*>(opaque)->live_blocks -= 1;
    std::free(block);
  }
  static void* Reallocate(void* opaque, void* block, size_t count,
                          size_t size) {
    auto* self = static_cast<CountingAllocator*>(opaque);
    if (!self->Grant()) return nullptr;
    if (!block) self->live_blocks += 1;
    return std::realloc(block, count * size);
  }

 private:
  bool Grant() { return ++requests != refused_request; }
};

// A writer begun on a MemorySink with a CountingAllocator and the 32-byte
// prefix a file archive has; closed, if still open, when it goes away.
struct MemoryArchive {
  CountingAllocator allocator;
  MemorySink sink;
  ArchiveWriter writer;

  MemoryArchive() {
    allocator.InstallIn(&writer);
    writer.write = MemorySink::Write;
    writer.io_opaque = &sink;
    EXPECT_EQ(1, begin_archive(&writer, kReservedPrefixSize));
  }
  ~MemoryArchive() {
    if (writer.state) {
      EXPECT_EQ(1, close_archive(&writer));
    }
    EXPECT_EQ(0, allocator.live_blocks) << "blocks left after closing";
  }
  MemoryArchive(const MemoryArchive&) = delete;
  MemoryArchive& operator=(const MemoryArchive&) = delete;

  // Finishes the archive and returns its bytes; anything a failed entry
  // left beyond the end record is not part of it.
  std::string Finish() {
    EXPECT_EQ(1, finish_archive(&writer));
    return sink.bytes.substr(0, writer.archive_size);
  }
};

// The entry operations convert the name in place, so each call gets a
// copy. The file is examined as the walk examines it.
inline int AddFile(ArchiveWriter* writer, std::string name,
                   const std::string& source_path) {
  platform::Platform& os = platform::Current();
  size_t slash = source_path.rfind('/');
  std::string directory =
      slash == std::string::npos ? "" : source_path.substr(0, slash + 1);
  platform::DirectoryToken token;
  platform::FileIdentity identity;
  if (!os.OpenDirectory(platform::kTypedPath, directory, &token, &identity)
           .ok()) {
    return 0;
  }
  platform::FileStatus status;
  platform::Result examined =
      os.ExamineFile(token, source_path.substr(slash + 1), &status);
  os.CloseDirectory(token);
  if (!examined.ok()) return 0;
  return add_file_entry(writer, &name[0], status);
}

inline int AddDirectory(ArchiveWriter* writer, std::string name) {
  return add_directory_entry(writer, &name[0]);
}

// Bytes as "50 4B 03 04", so that a mismatch shows where it is.
inline std::string Hex(const std::string& bytes) {
  std::string text;
  char digits[4];
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02X ", byte);
    text += digits;
  }
  if (!text.empty()) text.pop_back();
  return text;
}

inline std::string Hex(const unsigned char* bytes, size_t length) {
  return Hex(std::string(reinterpret_cast<const char*>(bytes), length));
}

struct CatalogEntry {
  std::string name;
  uint16_t version_needed = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint32_t external_attributes = 0;
  uint32_t local_header_offset = 0;
  std::string payload;  // the compressed_size bytes after the local name
};

// Reads a finished archive back through its end record and central
// directory. Fails the test where the structure does not hold: the prefix
// is zero, the central directory ends where the end record starts, and
// every local header repeats its central record.
inline std::vector<CatalogEntry> ReadCatalog(const std::string& archive) {
  std::vector<CatalogEntry> entries;
  if (archive.size() < kReservedPrefixSize + kEndRecordSize) {
    ADD_FAILURE() << "an archive of " << archive.size() << " bytes";
    return entries;
  }
  auto at = [&archive](size_t offset) {
    return reinterpret_cast<const unsigned char*>(archive.data()) + offset;
  };
  EXPECT_EQ(std::string(kReservedPrefixSize, '\0'),
            archive.substr(0, kReservedPrefixSize));

  const size_t end = archive.size() - kEndRecordSize;
  EXPECT_EQ(0x06054B50u, get_le32(at(end)));
  EXPECT_EQ(0u, get_le32(at(end + 4))) << "disk numbers";
  const uint16_t count = get_le16(at(end + 10));
  EXPECT_EQ(count, get_le16(at(end + 8))) << "entries on this disk";
  const uint32_t cd_size = get_le32(at(end + 12));
  const uint32_t cd_offset = get_le32(at(end + 16));
  EXPECT_EQ(0u, get_le16(at(end + 20))) << "comment length";
  if (count == 0) {
    EXPECT_EQ(0u, cd_size);
    EXPECT_EQ(0u, cd_offset);
    return entries;
  }
  if (static_cast<uint64_t>(cd_offset) + cd_size != end) {
    ADD_FAILURE() << "central directory at " << cd_offset << " of "
                  << cd_size << " bytes does not end at the end record, "
                  << end;
    return entries;
  }

  size_t record = cd_offset;
  for (uint32_t i = 0; i < count; ++i) {
    if (record + kCentralHeaderSize > end ||
        record + kCentralHeaderSize + get_le16(at(record + 28)) > end) {
      ADD_FAILURE() << "central record " << i << " runs past the directory";
      return entries;
    }
    CatalogEntry entry;
    EXPECT_EQ(0x02014B50u, get_le32(at(record)));
    EXPECT_EQ(0u, get_le16(at(record + 4))) << "version made by";
    entry.version_needed = get_le16(at(record + 6));
    EXPECT_EQ(0u, get_le16(at(record + 8))) << "flags";
    entry.method = get_le16(at(record + 10));
    entry.dos_time = get_le16(at(record + 12));
    entry.dos_date = get_le16(at(record + 14));
    entry.crc32 = get_le32(at(record + 16));
    entry.compressed_size = get_le32(at(record + 20));
    entry.uncompressed_size = get_le32(at(record + 24));
    const uint16_t name_length = get_le16(at(record + 28));
    EXPECT_EQ(0u, get_le16(at(record + 30))) << "extra length";
    EXPECT_EQ(0u, get_le16(at(record + 32))) << "comment length";
    EXPECT_EQ(0u, get_le16(at(record + 34))) << "disk number start";
    EXPECT_EQ(0u, get_le16(at(record + 36))) << "internal attributes";
    entry.external_attributes = get_le32(at(record + 38));
    entry.local_header_offset = get_le32(at(record + 42));
    entry.name = archive.substr(record + kCentralHeaderSize, name_length);
    SCOPED_TRACE("entry " + std::to_string(i) + ", " + entry.name);

    const size_t local = entry.local_header_offset;
    const size_t payload_at = local + kLocalHeaderSize + name_length;
    if (local < kReservedPrefixSize ||
        payload_at + entry.compressed_size > cd_offset) {
      ADD_FAILURE() << "local entry at " << local
                    << " overlaps the prefix or the central directory";
      return entries;
    }
    EXPECT_EQ(0x04034B50u, get_le32(at(local)));
    // From the version needed to the name length the local header holds
    // the same fields as the central record, in the same order.
    EXPECT_EQ(Hex(at(record + 6), 24), Hex(at(local + 4), 24));
    EXPECT_EQ(0u, get_le16(at(local + 28))) << "local extra length";
    EXPECT_EQ(entry.name, archive.substr(local + kLocalHeaderSize,
                                         name_length));
    entry.payload = archive.substr(payload_at, entry.compressed_size);
    entries.push_back(entry);
    record += kCentralHeaderSize + name_length;
  }
  EXPECT_EQ(end, record) << "central records do not fill the directory";
  return entries;
}

#endif  // ZIPCATALOG_TESTS_WRITER_TEST_UTIL_H_
