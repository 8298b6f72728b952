#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/writer_internal.h"
#include "platform/fake/fake_platform.h"
#include "writer_test_util.h"

namespace {

std::string CentralDir(const ArchiveWriter& writer) {
  const GrowableArray& central_dir = writer.state->central_dir;
  return std::string(static_cast<const char*>(central_dir.data),
                     central_dir.size);
}

std::vector<uint32_t> CentralDirOffsets(const ArchiveWriter& writer) {
  const GrowableArray& offsets = writer.state->central_dir_offsets;
  const auto* data = static_cast<const uint32_t*>(offsets.data);
  return std::vector<uint32_t>(data, data + offsets.size);
}

int Append(ArchiveWriter* writer, const std::string& name,
           uint64_t local_header_offset) {
  EntryFields entry{};
  entry.name = name.data();
  entry.name_length = static_cast<uint16_t>(name.size());
  return append_central_record(writer, entry, local_header_offset);
}

// Every field distinct, so that one in the wrong place shows.
EntryFields DistinctFields() {
  EntryFields entry{};
  entry.name_length = 0x0A0B;
  entry.uncompressed_size = 0x144332211ull;  // only the low 32 bits fit
  entry.compressed_size = 0x88776655;
  entry.crc32 = 0xDDCCBBAA;
  entry.method = kMethodDeflated;
  entry.dos_time = 0x1357;
  entry.dos_date = 0x2468;
  entry.external_attributes = kDirectoryAttribute;
  return entry;
}

}  // namespace

TEST(DosTimestamp, ConvertsLocalTimeAndClampsToTheDosRange) {
  platform::FakePlatform fake;  // local time is UTC
  platform::ScopedPlatform use(&fake);
  const struct {
    const char* when;
    int64_t time;
    uint16_t dos_time;
    uint16_t dos_date;
  } cases[] = {
      {"1980-01-01 00:00:03", 315532803, 1, 33},
      {"2000-06-15 13:45:59, an odd second", 961076759, 0x6DBD, 0x28CF},
      {"2107-12-31 23:59:59, the last DOS day", 4354819199, 0xBF7D, 0xFF9F},
      {"1979-12-31 23:59:59", 315532799, 0, 0x0021},
      {"1975-06-01 12:00:00", 170856000, 0, 0x0021},
      {"2108-01-01 00:00:00", 4354819200, 0xBF7D, 0xFF9F},
      {"a second before 1970, which local time refuses", -1, 0, 0x0021},
  };
  for (const auto& c : cases) {
    uint16_t dos_time = 0xEEEE;
    uint16_t dos_date = 0xEEEE;
    to_dos_timestamp(c.time, &dos_time, &dos_date);
    EXPECT_EQ(c.dos_time, dos_time) << c.when;
    EXPECT_EQ(c.dos_date, dos_date) << c.when;
  }
}

TEST(EntryRecords, LocalHeaderBytes) {
  unsigned char header[kLocalHeaderSize];
  std::memset(header, 0xEE, sizeof header);
  make_local_header(header, DistinctFields());
  const unsigned char expected[] = {
      0x50, 0x4B, 0x03, 0x04,  // signature
      0x14, 0x00,              // version needed: 2.0
      0x00, 0x00,              // flags
      0x08, 0x00,              // method
      0x57, 0x13, 0x68, 0x24,  // time, date
      0xAA, 0xBB, 0xCC, 0xDD,  // CRC-32
      0x55, 0x66, 0x77, 0x88,  // compressed size
      0x11, 0x22, 0x33, 0x44,  // uncompressed size, low 32 bits
      0x0B, 0x0A,              // name length
      0x00, 0x00,              // extra field length
  };
  ASSERT_EQ(sizeof header, sizeof expected);
  EXPECT_EQ(Hex(expected, sizeof expected), Hex(header, sizeof header));
}

TEST(EntryRecords, CentralHeaderBytes) {
  unsigned char header[kCentralHeaderSize];
  std::memset(header, 0xEE, sizeof header);
  make_central_header(header, DistinctFields(), 0x0ECA8642);
  const unsigned char expected[] = {
      0x50, 0x4B, 0x01, 0x02,  // signature
      0x00, 0x00,              // version made by
      0x14, 0x00,              // version needed: 2.0
      0x00, 0x00,              // flags
      0x08, 0x00,              // method
      0x57, 0x13, 0x68, 0x24,  // time, date
      0xAA, 0xBB, 0xCC, 0xDD,  // CRC-32
      0x55, 0x66, 0x77, 0x88,  // compressed size
      0x11, 0x22, 0x33, 0x44,  // uncompressed size
      0x0B, 0x0A,              // name length
      0x00, 0x00,              // extra field length
      0x00, 0x00,              // comment length
      0x00, 0x00,              // disk number start
      0x00, 0x00,              // internal attributes
      0x10, 0x00, 0x00, 0x00,  // external attributes
      0x42, 0x86, 0xCA, 0x0E,  // local header offset
  };
  ASSERT_EQ(sizeof header, sizeof expected);
  EXPECT_EQ(Hex(expected, sizeof expected), Hex(header, sizeof header));
}

TEST(EntryRecords, VersionNeededIsTwoPointZeroOnlyForDeflate) {
  const struct {
    uint16_t method;
    uint16_t version_needed;
  } cases[] = {{kMethodStored, 0}, {kMethodDeflated, 20}};
  for (const auto& c : cases) {
    unsigned char local[kLocalHeaderSize];
    unsigned char central[kCentralHeaderSize];
    EntryFields entry{};
    entry.method = c.method;
    make_local_header(local, entry);
    make_central_header(central, entry, 0);
    EXPECT_EQ(c.version_needed, get_le16(local + 4)) << "method " << c.method;
    EXPECT_EQ(c.version_needed, get_le16(central + 6))
        << "method " << c.method;
  }
}

TEST(EntryRecords, AppendedRecordsFollowOneAnother) {
  MemoryArchive archive;
  const std::string names[] = {"p", "qqqqq", "rrrrrrrrrrrr"};  // 1, 5, 12
  for (const std::string& name : names) {
    ASSERT_EQ(1, Append(&archive.writer, name, 32));
  }
  const std::vector<uint32_t> offsets = {0, 46 + 1, 92 + 1 + 5};
  EXPECT_EQ(offsets, CentralDirOffsets(archive.writer));
  const std::string central_dir = CentralDir(archive.writer);
  EXPECT_EQ(138u + 1 + 5 + 12, central_dir.size());
  for (size_t i = 0; i < offsets.size(); ++i) {
    EXPECT_EQ("PK\x01\x02", central_dir.substr(offsets[i], 4));
    EXPECT_EQ(names[i], central_dir.substr(offsets[i] + 46, names[i].size()));
  }
}

TEST(EntryRecords, FailedGrowthLeavesTheCentralDirectoryAsItWas) {
  // The first record and its 18-byte name fill the first block (64 bytes)
  // exactly, so the second grows the records once for its header and name,
  // and the offsets once: two requests to refuse in turn.
  int refused = 0;
  for (int request = 1;; ++request) {
    MemoryArchive archive;
    ASSERT_EQ(1, Append(&archive.writer, std::string(18, 'a'), 32));
    const std::string central_dir = CentralDir(archive.writer);
    const std::vector<uint32_t> offsets = CentralDirOffsets(archive.writer);

    archive.allocator.RefuseRequestFromNow(request);
    if (Append(&archive.writer, std::string(19, 'b'), 96)) break;
    SCOPED_TRACE("refused request " + std::to_string(request));
    ++refused;
    EXPECT_EQ(WriterError::kOutOfMemory, archive.writer.last_error);
    EXPECT_EQ(Hex(central_dir), Hex(CentralDir(archive.writer)));
    EXPECT_EQ(offsets, CentralDirOffsets(archive.writer));
  }
  EXPECT_EQ(2, refused);
}

TEST(EntryRecords, LocalHeaderOffsetMustFit32Bits) {
  const struct {
    uint64_t local_header_offset;
    int appended;
  } cases[] = {{0xFFFFFFFFull, 1}, {0x100000000ull, 0}};
  for (const auto& c : cases) {
    MemoryArchive archive;
    EXPECT_EQ(c.appended, Append(&archive.writer, "a", c.local_header_offset))
        << std::hex << c.local_header_offset;
    if (!c.appended) {
      EXPECT_EQ(WriterError::kArchiveTooLarge, archive.writer.last_error);
      EXPECT_EQ(0u, archive.writer.state->central_dir.size);
      EXPECT_EQ(0u, archive.writer.state->central_dir_offsets.size);
    }
  }
}
