#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/writer_internal.h"
#include "platform/fake/fake_platform.h"
#include "writer_test_util.h"

using platform::ErrorKind;

namespace {

constexpr int64_t kModificationTime = 961076759;  // 2000-06-15 13:45:59
constexpr uint16_t kModificationDosTime = 0x6DBD;
constexpr uint16_t kModificationDosDate = 0x28CF;

// Every source file the kinds below add is this one, three bytes long,
// but for the one of a size the archive has not seen yet.
const char kSourceFile[] = "src/file";
const char kFourByteFile[] = "src/four";

// The two ways into the archive, for the checks both must pass.
struct EntryKind {
  const char* what;
  int (*add)(ArchiveWriter* writer, const std::string& name);
};
const EntryKind kFileEntry = {
    "file", [](ArchiveWriter* writer, const std::string& name) {
      return AddFile(writer, name, kSourceFile);
    }};
const EntryKind kNewSizeFileEntry = {
    "file of a new size", [](ArchiveWriter* writer, const std::string& name) {
      return AddFile(writer, name, kFourByteFile);
    }};
// A name whose central record fills the central directory's first block.
const std::string kFirstBlockFiller(kFirstCentralDirBlock - kCentralHeaderSize,
                                    'f');
const EntryKind kDirectoryEntry = {
    "directory", [](ArchiveWriter* writer, const std::string& name) {
      return AddDirectory(writer, name);
    }};

// What an add that fails must leave as it found it.
struct Progress {
  uint64_t archive_size;
  uint64_t total_files;
  uint64_t central_dir_size;
  int live_blocks;
};

Progress ProgressOf(const MemoryArchive& archive) {
  const ArchiveWriter& writer = archive.writer;
  return {writer.archive_size, writer.total_files,
          writer.state->central_dir.size, archive.allocator.live_blocks};
}

void ExpectUnchanged(const Progress& before, const MemoryArchive& archive) {
  const Progress after = ProgressOf(archive);
  EXPECT_EQ(before.archive_size, after.archive_size);
  EXPECT_EQ(before.total_files, after.total_files);
  EXPECT_EQ(before.central_dir_size, after.central_dir_size);
  EXPECT_EQ(before.live_blocks, after.live_blocks);
}

std::vector<std::string> NamesIn(const ArchiveBytes& archive) {
  std::vector<std::string> names;
  for (const CatalogEntry& entry : ReadCatalog(archive)) {
    names.push_back(entry.name);
  }
  return names;
}

class AddEntriesTest : public testing::Test {
 protected:
  AddEntriesTest() : use_(&fake_) {
    fake_.AddFile(kSourceFile, 3, kModificationTime);
    fake_.AddFile(kFourByteFile, 4, kModificationTime);
  }

  platform::FakePlatform fake_;
  platform::ScopedPlatform use_;
};

TEST_F(AddEntriesTest, PlaceholderPayloadDependsOnlyOnTheSize) {
  const struct {
    uint64_t size;
    uint16_t method;
    uint16_t version_needed;
    std::string payload;
  } cases[] = {
      {0, kMethodStored, 0, ""},
      // One final stored block: length, its complement, the zero bytes.
      {1, kMethodDeflated, 20, std::string("\x01\x01\x00\xFE\xFF\x00", 6)},
      {3, kMethodDeflated, 20,
       std::string("\x01\x03\x00\xFC\xFF\x00\x00\x00", 8)},
      {4, kMethodDeflated, 20,
       std::string("\x01\x04\x00\xFB\xFF\x00\x00\x00\x00", 9)},
      // Larger files leave their four bytes in the unfinished compressor.
      {10, kMethodDeflated, 20, ""},
      {0xFFFFFFFE, kMethodDeflated, 20, ""},
      // Sizes a classic field cannot hold are in ZIP64 fields.
      {0xFFFFFFFF, kMethodDeflated, 45, ""},
      {5ull << 30, kMethodDeflated, 45, ""},
  };
  MemoryArchive archive;
  for (const auto& c : cases) {
    const std::string path = "src/" + std::to_string(c.size);
    fake_.AddFile(path, c.size, kModificationTime);
    ASSERT_EQ(1, AddFile(&archive.writer, "f" + std::to_string(c.size), path));
  }
  const std::vector<CatalogEntry> entries = ReadCatalog(archive.Finish());
  ASSERT_EQ(std::size(cases), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& c = cases[i];
    const CatalogEntry& entry = entries[i];
    SCOPED_TRACE("size " + std::to_string(c.size));
    EXPECT_EQ(c.method, entry.method);
    EXPECT_EQ(c.version_needed, entry.version_needed);
    EXPECT_EQ(c.payload.size(), entry.compressed_size);
    EXPECT_EQ(c.size, entry.uncompressed_size);
    EXPECT_EQ(Hex(c.payload), Hex(entry.payload));
    EXPECT_EQ(0u, entry.crc32);
    EXPECT_EQ(0u, entry.external_attributes);
    EXPECT_EQ(kModificationDosTime, entry.dos_time);
    EXPECT_EQ(kModificationDosDate, entry.dos_date);
  }
}

TEST_F(AddEntriesTest, DirectoryEntryIsStoredEmptyWithTheTimeItWasAdded) {
  fake_.SetCurrentTime(1614834368);  // 2021-03-04 05:06:08
  MemoryArchive archive;
  // A Cyrillic name in Windows-1251, which must reach both records in CP866.
  ASSERT_EQ(1, AddDirectory(&archive.writer, "\xCF\xE0\xEF\xEA\xE0/"));
  const std::vector<CatalogEntry> entries = ReadCatalog(archive.Finish());
  ASSERT_EQ(1u, entries.size());
  const CatalogEntry& entry = entries[0];
  EXPECT_EQ(Hex("\x8F\xA0\xAF\xAA\xA0/"), Hex(entry.name));
  EXPECT_EQ(kMethodStored, entry.method);
  EXPECT_EQ(0u, entry.version_needed);
  EXPECT_EQ(0u, entry.compressed_size);
  EXPECT_EQ(0u, entry.uncompressed_size);
  EXPECT_EQ(0u, entry.crc32);
  EXPECT_EQ(kDirectoryAttribute, entry.external_attributes);
  EXPECT_EQ(0x28C4u, entry.dos_time);
  EXPECT_EQ(0x5264u, entry.dos_date);
}

TEST_F(AddEntriesTest, EachEntryStartsWhereThePreviousOneEnds) {
  fake_.AddFile("src/a", 4);
  fake_.AddFile("src/cc", 10);
  fake_.AddFile("src/bbb", 0);
  MemoryArchive archive;
  ASSERT_EQ(1, AddFile(&archive.writer, "a", "src/a"));
  ASSERT_EQ(1, AddDirectory(&archive.writer, "dd/"));
  ASSERT_EQ(1, AddFile(&archive.writer, "cc", "src/cc"));
  ASSERT_EQ(1, AddFile(&archive.writer, "bbb", "src/bbb"));
  const std::vector<uint32_t> expected = {
      32,               // after the prefix
      32 + 30 + 1 + 9,  // after "a" and its 9-byte payload
      72 + 30 + 3,      // after "dd/"
      105 + 30 + 2,     // after "cc", whose 10 bytes leave no payload
  };
  EXPECT_EQ(137u + 30 + 3, archive.writer.archive_size);  // after "bbb"

  std::vector<uint32_t> offsets;
  for (const CatalogEntry& entry : ReadCatalog(archive.Finish())) {
    offsets.push_back(entry.local_header_offset);
  }
  EXPECT_EQ(expected, offsets);
}

// From 65535 entries on, the count is in the ZIP64 end record; below, the
// archive ends as it always has.
TEST_F(AddEntriesTest, EntryCountAtTheClassicLimit) {
  const struct {
    uint64_t entries;
    bool zip64_end;
  } cases[] = {{65534, false}, {65535, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries");
    MemoryArchive archive;
    for (uint64_t i = 0; i < c.entries; ++i) {
      ASSERT_EQ(1, AddDirectory(&archive.writer, "d/"));
    }
    EXPECT_EQ(c.entries, archive.writer.total_files);
    bool zip64_end = !c.zip64_end;
    EXPECT_EQ(c.entries, ReadCatalog(archive.Finish(), &zip64_end).size());
    EXPECT_EQ(c.zip64_end, zip64_end);
  }
}

// In a fresh archive holding one entry, whose central record fills the
// central directory's first block, refuses the n-th allocation or write of
// adding another, for n = 1, 2, ... until the add goes through. Each
// refused add must leave the archive as it was, with every block it took
// given back.
TEST_F(AddEntriesTest, RefusedAllocationOrWriteAddsNothing) {
  using Refusal = void (*)(MemoryArchive* archive, int n);
  const Refusal refuse_allocation = [](MemoryArchive* archive, int n) {
    archive->allocator.RefuseRequestFromNow(n);
  };
  const Refusal refuse_write = [](MemoryArchive* archive, int n) {
    archive->sink.fail_write = archive->sink.writes + n;
  };
  const struct {
    const char* what;
    Refusal refuse;
    EntryKind kind;
    WriterError error;
    int steps;
    bool writes_nothing;
    // The central directory's next block, taken before the write, stays
    // with the writer for its next entry.
    int blocks_kept;
  } cases[] = {
      // The central directory grows before anything is written. The
      // payload of this size is known from the first entry: the central
      // directory's next block.
      {"allocation", refuse_allocation, kFileEntry, WriterError::kOutOfMemory,
       1, true, 0},
      // Input block, compressor, the central directory's next block.
      {"allocation", refuse_allocation, kNewSizeFileEntry,
       WriterError::kOutOfMemory, 3, true, 0},
      {"allocation", refuse_allocation, kDirectoryEntry,
       WriterError::kOutOfMemory, 1, true, 0},
      // Local header, name and payload go out in one write.
      {"write", refuse_write, kFileEntry, WriterError::kWriteFailed, 1, false,
       1},
      {"write", refuse_write, kNewSizeFileEntry, WriterError::kWriteFailed, 1,
       false, 1},
      {"write", refuse_write, kDirectoryEntry, WriterError::kWriteFailed, 1,
       false, 1},
  };
  for (const auto& c : cases) {
    int refused = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(n) + " of a " +
                   c.kind.what + " entry");
      MemoryArchive archive;
      ASSERT_EQ(1, AddFile(&archive.writer, kFirstBlockFiller, kSourceFile));
      ASSERT_EQ(kFirstCentralDirBlock, archive.writer.state->central_dir.size);
      Progress expected = ProgressOf(archive);
      expected.live_blocks += c.blocks_kept;
      const int writes = archive.sink.writes;

      c.refuse(&archive, n);
      if (c.kind.add(&archive.writer, "second/")) break;
      ++refused;
      EXPECT_EQ(c.error, archive.writer.last_error);
      ExpectUnchanged(expected, archive);
      if (c.writes_nothing) {
        EXPECT_EQ(writes, archive.sink.writes);
      }
      EXPECT_EQ(std::vector<std::string>{kFirstBlockFiller},
                NamesIn(archive.Finish()));
    }
    EXPECT_EQ(c.steps, refused) << c.what << " of a " << c.kind.what;
  }
}

// A name in UTF-8 comes with characters in place of ':', '\\' and control
// bytes; one that holds such a byte all the same is refused, as a leading
// '/' is in either encoding.
TEST_F(AddEntriesTest, RejectedNamesWriteNothing) {
  const struct {
    std::string name;
    NameEncoding encoding;
    WriterError error;
  } cases[] = {
      {"/abs", NameEncoding::kWindows1251, WriterError::kInvalidName},
      {"/abs", NameEncoding::kUtf8, WriterError::kInvalidName},
      {"dir\\name", NameEncoding::kUtf8, WriterError::kInvalidName},
      {"c:name", NameEncoding::kUtf8, WriterError::kInvalidName},
      {"tab\tname", NameEncoding::kUtf8, WriterError::kInvalidName},
      {std::string(0x10000, 'n'), NameEncoding::kWindows1251,
       WriterError::kNameTooLong},
  };
  platform::FileStatus status{};
  status.size = 1;
  for (const auto& c : cases) {
    for (bool directory : {false, true}) {
      SCOPED_TRACE(std::string(directory ? "directory " : "file ") +
                   c.name.substr(0, 10));
      MemoryArchive archive;
      std::string name = c.name;
      EXPECT_EQ(0, directory ? add_directory_entry(&archive.writer, &name[0],
                                                   c.encoding)
                             : add_file_entry(&archive.writer, &name[0],
                                              status, c.encoding));
      EXPECT_EQ(c.error, archive.writer.last_error);
      EXPECT_EQ(0, archive.sink.writes);
      EXPECT_EQ(0u, archive.writer.total_files);
    }
  }
}

// An entry whose local header starts at 0xFFFFFFFF or beyond has its
// offset in a ZIP64 extra field of its central record; its local header
// holds no offset and stays classic. The archive gets there by the gaps of
// a large alignment: 4 GiB written, and counted, not kept.
TEST_F(AddEntriesTest, OffsetsPast4GiB) {
  CountedArchive archive;
  archive.writer.file_offset_alignment = 0x80000000u;
  ASSERT_EQ(1, AddFile(&archive.writer, "at2GiB", kSourceFile));
  ASSERT_EQ(1, AddFile(&archive.writer, "at4GiB", kSourceFile));
  archive.writer.file_offset_alignment = 0;
  ASSERT_EQ(1, AddDirectory(&archive.writer, "after/"));
  EXPECT_EQ(0x100000000ull + 30 + 6 + 8 + 30 + 6, archive.writer.archive_size);

  bool zip64_end = false;
  const std::vector<CatalogEntry> entries =
      ReadCatalog(archive.Finish(), &zip64_end);
  EXPECT_TRUE(zip64_end);
  const struct {
    uint64_t offset;
    uint16_t version_needed;
    uint16_t local_version_needed;
    std::string central_extra;
  } expected[] = {
      {0x80000000ull, 20, 20, ""},
      {0x100000000ull, 45, 20, "01 00 08 00 00 00 00 00 01 00 00 00"},
      {0x100000000ull + 30 + 6 + 8, 45, 0,
       "01 00 08 00 2C 00 00 00 01 00 00 00"},
  };
  ASSERT_EQ(std::size(expected), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(expected[i].offset, entries[i].local_header_offset);
    EXPECT_EQ(expected[i].version_needed, entries[i].version_needed);
    EXPECT_EQ(expected[i].local_version_needed,
              entries[i].local_version_needed);
    EXPECT_EQ(expected[i].central_extra, Hex(entries[i].central_extra));
    EXPECT_EQ("", entries[i].local_extra);
  }
}

}  // namespace
