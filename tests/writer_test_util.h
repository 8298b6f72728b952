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
#include <iterator>
#include <map>
#include <string>
#include <utility>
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

  // The archive's first |size| bytes; anything a failed entry left beyond
  // them is not part of it.
  std::string Bytes(uint64_t size) const { return bytes.substr(0, size); }
};

// An archive's bytes where they are known: pieces at their offsets.
class ArchiveBytes {
 public:
  // The whole archive, from its first byte.
  ArchiveBytes(const std::string& whole) : size_(whole.size()) {  // NOLINT
    pieces_[0] = whole;
  }
  ArchiveBytes(std::map<uint64_t, std::string> pieces, uint64_t size)
      : pieces_(std::move(pieces)), size_(size) {}

  uint64_t size() const { return size_; }
  bool Knows(uint64_t offset, size_t length) const {
    auto piece = pieces_.upper_bound(offset);
    if (piece == pieces_.begin()) return false;
    --piece;
    return offset + length <= piece->first + piece->second.size();
  }
  // The |length| bytes at |offset|; zeros, and a test failure, where they
  // are not all known.
  std::string Get(uint64_t offset, size_t length) const {
    if (!Knows(offset, length)) {
      ADD_FAILURE() << length << " bytes at " << offset << " are not known";
      return std::string(length, '\0');
    }
    auto piece = --pieces_.upper_bound(offset);
    return piece->second.substr(static_cast<size_t>(offset - piece->first),
                                length);
  }

 private:
  std::map<uint64_t, std::string> pieces_;
  uint64_t size_;
};

// A positional sink that counts what it is given without keeping it, but
// for the writes that begin with a record's signature, so that an archive
// of any size takes little memory. The writer only appends: every write
// must start where the last one ended.
struct CountingSink {
  uint64_t end = 0;
  bool started = false;
  std::map<uint64_t, std::string> kept;

  static size_t Write(void* io_opaque, uint64_t offset, const void* data,
                      size_t length) {
    auto* sink = static_cast<CountingSink*>(io_opaque);
    if (sink->started) {
      EXPECT_EQ(sink->end, offset) << "not appended";
    }
    sink->started = true;
    const auto* bytes = static_cast<const char*>(data);
    if (length >= 2 && bytes[0] == 'P' && bytes[1] == 'K') {
      // A record that follows the last one kept makes one piece with it.
      auto last = sink->kept.empty() ? sink->kept.end()
                                      : std::prev(sink->kept.end());
      if (last != sink->kept.end() &&
          last->first + last->second.size() == offset) {
        last->second.append(bytes, length);
      } else {
        sink->kept[offset].assign(bytes, length);
      }
    }
    sink->end = offset + length;
    return length;
  }

  ArchiveBytes Bytes(uint64_t size) const { return ArchiveBytes(kept, size); }
};

// Counts the blocks that are live, and refuses one allocation when told to.
struct CountingAllocator {
  int requests = 0;
  int refused_request = 0;  // 0: refuse none
  int live_blocks = 0;

  void InstallIn(ArchiveWriter* writer) {
    writer->allocate = Allocate;
    writer->release = Release;
    writer->alloc_opaque = this;
  }
  // Refuses the |n|-th request from now on (1 is the next one).
  void RefuseRequestFromNow(int n) { refused_request = requests + n; }

  static void* Allocate(void* opaque, size_t count, size_t size) {
    auto* self = static_cast<CountingAllocator*>(opaque);
    if (++self->requests == self->refused_request) return nullptr;
    self->live_blocks += 1;
    return std::malloc(count * size);
  }
  static void Release(void* opaque, void* block) {
    if (block) static_cast<CountingAllocator*>(opaque)->live_blocks -= 1;
    std::free(block);
  }
};

// A writer begun on a |Sink| with a CountingAllocator, its first entry at
// |reserved_size| (by default after the 32-byte prefix a file archive
// has); closed, if still open, when it goes away.
template <typename Sink>
struct ArchiveOn {
  CountingAllocator allocator;
  Sink sink;
  ArchiveWriter writer;

  explicit ArchiveOn(uint64_t reserved_size = kReservedPrefixSize) {
    allocator.InstallIn(&writer);
    writer.write = Sink::Write;
    writer.io_opaque = &sink;
    EXPECT_EQ(1, begin_archive(&writer, reserved_size));
  }
  ~ArchiveOn() {
    if (writer.state) {
      EXPECT_EQ(1, close_archive(&writer));
    }
    EXPECT_EQ(0, allocator.live_blocks) << "blocks left after closing";
  }
  ArchiveOn(const ArchiveOn&) = delete;
  ArchiveOn& operator=(const ArchiveOn&) = delete;

  // Finishes the archive and returns its bytes.
  auto Finish() {
    EXPECT_EQ(1, finish_archive(&writer));
    return sink.Bytes(writer.archive_size);
  }
};
using MemoryArchive = ArchiveOn<MemorySink>;
using CountedArchive = ArchiveOn<CountingSink>;

// The central directory the writer holds, its blocks in order.
inline std::string CentralDirBytes(const ArchiveWriter& writer) {
  std::string bytes;
  for (CentralDirBlock* block = writer.state->central_dir.first; block;
       block = block->next) {
    bytes.append(reinterpret_cast<const char*>(block->bytes()), block->size);
  }
  return bytes;
}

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
  if (!os.OpenDirectory(platform::MadeFor::kWriter, platform::kTypedPath,
                        directory, &token, &identity)
           .ok()) {
    return 0;
  }
  platform::FileStatus status;
  platform::Result examined =
      os.ExamineFile(platform::MadeFor::kWriter, token,
                     source_path.substr(slash + 1), &status);
  os.CloseDirectory(platform::MadeFor::kWriter, token);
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
  uint16_t version_needed = 0;  // the central record's
  bool utf8_name = false;  // general purpose bit 11, the only flag used
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc32 = 0;
  // The true values, from the ZIP64 extra field where they are there.
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  uint32_t external_attributes = 0;
  std::string central_extra;    // the central record's extra field
  std::string local_extra;      // the local header's
  uint16_t local_version_needed = 0;
  std::string payload;  // the compressed_size bytes after the local record
};

// The version an entry needs: 4.5 for ZIP64 fields, else 2.0 for deflate.
inline uint16_t ExpectedVersionNeeded(uint16_t method, bool zip64) {
  if (zip64) return 45;
  return method == kMethodDeflated ? 20 : 0;
}

// Reads the ZIP64 extra field |extra|: one field 0x0001 holding, in order,
// the 64-bit value of each of |fields| that holds the marker, and nothing
// else. Puts the values in place of the markers.
inline void ReadZip64Extra(const std::string& extra,
                           std::vector<uint64_t*> fields) {
  std::vector<uint64_t*> marked;
  for (uint64_t* field : fields) {
    if (*field == kZip64Marker) marked.push_back(field);
  }
  if (marked.empty()) {
    EXPECT_EQ("", Hex(extra)) << "an extra field where nothing needs one";
    return;
  }
  const auto* at = reinterpret_cast<const unsigned char*>(extra.data());
  if (extra.size() != 4 + 8 * marked.size()) {
    ADD_FAILURE() << "ZIP64 extra field of " << extra.size() << " bytes for "
                  << marked.size() << " values: " << Hex(extra);
    return;
  }
  EXPECT_EQ(0x0001u, get_le16(at)) << "extra field's header ID";
  EXPECT_EQ(8 * marked.size(), get_le16(at + 2)) << "extra field's size";
  for (size_t i = 0; i < marked.size(); ++i) {
    *marked[i] = get_le64(at + 4 + 8 * i);
  }
}

// Reads a finished archive back through its end records and central
// directory. Fails the test where the structure does not hold: the prefix
// is zero, the central directory ends where the end records start, every
// local header repeats its central record, and ZIP64 records stand exactly
// where a classic field cannot hold the value. |*zip64_end| tells whether
// the archive ends with the ZIP64 end record and locator. The end record
// carries |*comment|, or none where |comment| is null.
inline std::vector<CatalogEntry> ReadCatalog(const ArchiveBytes& archive,
                                             bool* zip64_end = nullptr,
                                             std::string* comment = nullptr) {
  std::vector<CatalogEntry> entries;
  if (archive.size() < kEndRecordSize) {
    ADD_FAILURE() << "an archive of " << archive.size() << " bytes";
    return entries;
  }
  std::string bytes;
  auto get = [&archive, &bytes](uint64_t offset, size_t length) {
    bytes = archive.Get(offset, length);
    return reinterpret_cast<const unsigned char*>(bytes.data());
  };
  if (archive.Knows(0, kReservedPrefixSize)) {
    EXPECT_EQ(Hex(std::string(kReservedPrefixSize, '\0')),
              Hex(archive.Get(0, kReservedPrefixSize)));
  }

  // The end record is the last one whose comment ends the archive.
  uint64_t end = archive.size() - kEndRecordSize;
  const unsigned char* at = nullptr;
  for (;; --end) {
    if (archive.Knows(end, kEndRecordSize)) {
      at = get(end, kEndRecordSize);
      if (get_le32(at) == 0x06054B50u &&
          end + kEndRecordSize + get_le16(at + 20) == archive.size()) {
        break;
      }
    }
    if (end == 0 || archive.size() - end >= kEndRecordSize + 0xFFFF) {
      ADD_FAILURE() << "no end record ends the archive";
      return entries;
    }
  }
  const std::string found_comment =
      archive.Get(end + kEndRecordSize, get_le16(at + 20));
  if (comment) {
    *comment = found_comment;
  } else {
    EXPECT_EQ("", found_comment) << "comment";
  }
  at = get(end, kEndRecordSize);
  EXPECT_EQ(0u, get_le32(at + 4)) << "disk numbers";
  uint64_t count = get_le16(at + 10);
  EXPECT_EQ(count, get_le16(at + 8)) << "entries on this disk";
  uint64_t cd_size = get_le32(at + 12);
  uint64_t cd_offset = get_le32(at + 16);

  uint64_t cd_end = end;
  const bool has_locator = end >= kZip64LocatorSize &&
                           archive.Knows(end - kZip64LocatorSize, 4) &&
                           archive.Get(end - kZip64LocatorSize, 4) ==
                               std::string("PK\x06\x07", 4);
  if (zip64_end) *zip64_end = has_locator;
  if (has_locator) {
    const uint64_t classic_count = count;
    const uint64_t classic_size = cd_size;
    const uint64_t classic_offset = cd_offset;
    at = get(end - kZip64LocatorSize, kZip64LocatorSize);
    EXPECT_EQ(0u, get_le32(at + 4)) << "locator's disk";
    EXPECT_EQ(1u, get_le32(at + 16)) << "total disks";
    cd_end = end - kZip64LocatorSize - kZip64EndRecordSize;
    EXPECT_EQ(cd_end, get_le64(at + 8)) << "ZIP64 end record's offset";
    at = get(cd_end, kZip64EndRecordSize);
    EXPECT_EQ(0x06064B50u, get_le32(at));
    EXPECT_EQ(44u, get_le64(at + 4)) << "ZIP64 end record's size";
    EXPECT_EQ(45u, get_le16(at + 12)) << "version made by";
    EXPECT_EQ(45u, get_le16(at + 14)) << "version needed";
    EXPECT_EQ(0u, get_le64(at + 16)) << "ZIP64 disk numbers";
    count = get_le64(at + 32);
    EXPECT_EQ(count, get_le64(at + 24)) << "ZIP64 entries on this disk";
    cd_size = get_le64(at + 40);
    cd_offset = get_le64(at + 48);
    // The classic record's counts send readers to the ZIP64 records; its
    // size and offset hold each value that fits their field.
    EXPECT_EQ(0xFFFFu, classic_count) << "classic entry count";
    EXPECT_EQ(cd_size < kZip64Marker ? cd_size : kZip64Marker, classic_size)
        << "classic central directory size";
    EXPECT_EQ(cd_offset < kZip64Marker ? cd_offset : kZip64Marker,
              classic_offset)
        << "classic central directory offset";
  } else {
    EXPECT_LT(count, 0xFFFFu) << "an entry count that needs ZIP64";
    EXPECT_LT(cd_offset, kZip64Marker) << "an offset that needs ZIP64";
  }
  if (count == 0) {
    EXPECT_EQ(0u, cd_size);
    EXPECT_EQ(0u, cd_offset);
    return entries;
  }
  if (cd_offset + cd_size != cd_end) {
    ADD_FAILURE() << "central directory at " << cd_offset << " of "
                  << cd_size << " bytes does not end at the end records, "
                  << cd_end;
    return entries;
  }

  uint64_t record = cd_offset;
  bool zip64_sizes_seen = false;
  for (uint64_t i = 0; i < count; ++i) {
    if (record + kCentralHeaderSize > cd_end) {
      ADD_FAILURE() << "central record " << i << " runs past the directory";
      return entries;
    }
    at = get(record, kCentralHeaderSize);
    const std::string central(reinterpret_cast<const char*>(at),
                              kCentralHeaderSize);
    CatalogEntry entry;
    EXPECT_EQ(0x02014B50u, get_le32(at));
    entry.version_needed = get_le16(at + 6);
    const uint16_t flags = get_le16(at + 8);
    EXPECT_EQ(0u, flags & ~0x0800u) << "flags";
    entry.utf8_name = (flags & 0x0800u) != 0;
    // DOS; NTFS, version 6.3, for a name in UTF-8.
    EXPECT_EQ(entry.utf8_name ? 0x0B3Fu : 0u, get_le16(at + 4))
        << "version made by";
    entry.method = get_le16(at + 10);
    entry.dos_time = get_le16(at + 12);
    entry.dos_date = get_le16(at + 14);
    entry.crc32 = get_le32(at + 16);
    entry.compressed_size = get_le32(at + 20);
    entry.uncompressed_size = get_le32(at + 24);
    const uint16_t name_length = get_le16(at + 28);
    const uint16_t extra_length = get_le16(at + 30);
    EXPECT_EQ(0u, get_le16(at + 32)) << "comment length";
    EXPECT_EQ(0u, get_le16(at + 34)) << "disk number start";
    EXPECT_EQ(0u, get_le16(at + 36)) << "internal attributes";
    entry.external_attributes = get_le32(at + 38);
    entry.local_header_offset = get_le32(at + 42);
    if (record + kCentralHeaderSize + name_length + extra_length > cd_end) {
      ADD_FAILURE() << "central record " << i << " runs past the directory";
      return entries;
    }
    entry.name = archive.Get(record + kCentralHeaderSize, name_length);
    entry.central_extra =
        archive.Get(record + kCentralHeaderSize + name_length, extra_length);
    SCOPED_TRACE("entry " + std::to_string(i) + ", " + entry.name);
    const bool zip64_sizes = entry.uncompressed_size == kZip64Marker;
    EXPECT_EQ(zip64_sizes, entry.compressed_size == kZip64Marker)
        << "both size fields hold the marker, or neither";
    zip64_sizes_seen |= zip64_sizes;
    const bool zip64_offset = entry.local_header_offset == kZip64Marker;
    ReadZip64Extra(entry.central_extra,
                   {&entry.uncompressed_size, &entry.compressed_size,
                    &entry.local_header_offset});
    if (zip64_sizes) {
      EXPECT_TRUE(entry.uncompressed_size >= kZip64Marker ||
                  entry.compressed_size >= kZip64Marker)
          << "ZIP64 sizes that the classic fields hold";
    }
    if (zip64_offset) {
      EXPECT_GE(entry.local_header_offset, kZip64Marker)
          << "a ZIP64 offset that the classic field holds";
    }
    EXPECT_EQ(ExpectedVersionNeeded(entry.method, !entry.central_extra.empty()),
              entry.version_needed);

    const uint64_t local = entry.local_header_offset;
    if (local < cd_offset && local + kLocalHeaderSize <= cd_offset) {
      at = get(local, kLocalHeaderSize);
      EXPECT_EQ(0x04034B50u, get_le32(at));
      entry.local_version_needed = get_le16(at + 4);
      EXPECT_EQ(ExpectedVersionNeeded(entry.method, zip64_sizes),
                entry.local_version_needed);
      // From the flags to the name length the local header holds the same
      // fields as the central record, in the same order.
      EXPECT_EQ(Hex(central.substr(8, 22)), Hex(bytes.substr(6, 22)));
      const uint16_t local_extra_length = get_le16(at + 28);
      EXPECT_EQ(entry.name,
                archive.Get(local + kLocalHeaderSize, name_length));
      entry.local_extra = archive.Get(local + kLocalHeaderSize + name_length,
                                      local_extra_length);
      uint64_t local_uncompressed = zip64_sizes ? kZip64Marker : 0;
      uint64_t local_compressed = local_uncompressed;
      ReadZip64Extra(entry.local_extra,
                     {&local_uncompressed, &local_compressed});
      if (zip64_sizes) {
        EXPECT_EQ(entry.uncompressed_size, local_uncompressed);
        EXPECT_EQ(entry.compressed_size, local_compressed);
      }
      const uint64_t payload_at =
          local + kLocalHeaderSize + name_length + local_extra_length;
      if (local >= kReservedPrefixSize &&
          payload_at + entry.compressed_size <= cd_offset) {
        entry.payload = archive.Get(
            payload_at, static_cast<size_t>(entry.compressed_size));
      } else {
        ADD_FAILURE() << "local entry at " << local
                      << " overlaps the prefix or the central directory";
      }
    } else {
      ADD_FAILURE() << "local header at " << local << " is not before the "
                    << "central directory at " << cd_offset;
    }
    entries.push_back(entry);
    record += kCentralHeaderSize + name_length + extra_length;
  }
  EXPECT_EQ(cd_end, record) << "central records do not fill the directory";
  if (has_locator) {
    EXPECT_TRUE(count >= 0xFFFF || cd_size >= kZip64Marker ||
                cd_offset >= kZip64Marker || zip64_sizes_seen)
        << "ZIP64 end records where the classic one would do";
  }
  return entries;
}

#endif  // ZIPCATALOG_TESTS_WRITER_TEST_UTIL_H_
