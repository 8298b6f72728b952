/*
 * Checks the ZIP record writers byte by byte: how to_dos_timestamp packs and clamps, the local and
 * central headers that make_local_record and make_central_record fill from one EntryFields, the
 * version needed for each method, and where ZIP64 extra fields go. Each record test pairs a
 * builder with its *_record_length twin, and the two must give the same count, so a buffer can be
 * sized before it is written. The timestamp test installs a FakePlatform through ScopedPlatform
 * for its scope, so the conversion reads UTC as local time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/writer_internal.h"
#include "platform/fake/fake_platform.h"
#include "writer_test_util.h"

namespace {

// Every field distinct, so that one in the wrong place shows.
EntryFields DistinctFields() {
  // Value-initialized, so every field not set here, such as the flags, is zero.
  EntryFields entry{};
  entry.name = "ab";
  entry.name_length = 2;
  // This still fits the 4-byte field, so no ZIP64 extra field is added and the record is exactly
  // the header plus the two name bytes.
  entry.uncompressed_size = 0xFFFFFFFEull;  // the largest classic size
  entry.compressed_size = 0x88776655;
  entry.crc32 = 0xDDCCBBAA;
  entry.method = kMethodDeflated;
  entry.dos_time = 0x1357;
  entry.dos_date = 0x2468;
  entry.external_attributes = kDirectoryAttribute;
  return entry;
}

}  // namespace

// DOS time packs hour<<11 | minute<<5 | second/2, and the date packs (year-1980)<<9 | month<<5 |
// day. For 2000-06-15 13:45:59 that gives 13<<11 + 45<<5 + 29 = 0x6DBD and 20<<9 + 6<<5 + 15 =
// 0x28CF, with the odd second dropping to 58. Times before 1980, and a time that local time
// refuses, give the first DOS day: 0 and 0x0021. Times after 2107 give the last one: 0xBF7D and
// 0xFF9F.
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
    // Filled with a value no case expects, so a field the call leaves unwritten fails the
    // comparison.
    uint16_t dos_time = 0xEEEE;
    uint16_t dos_date = 0xEEEE;
    to_dos_timestamp(c.time, &dos_time, &dos_date);
    EXPECT_EQ(c.dos_time, dos_time) << c.when;
    EXPECT_EQ(c.dos_date, dos_date) << c.when;
  }
}

TEST(EntryRecords, LocalRecordBytes) {
  // Two bytes beyond the header hold the name "ab". The 0xEE fill makes any byte the builder skips
  // show up in the hex.
  unsigned char record[kLocalHeaderSize + 2];
  std::memset(record, 0xEE, sizeof record);
  EXPECT_EQ(sizeof record, make_local_record(record, DistinctFields()));
  EXPECT_EQ(sizeof record, local_record_length(DistinctFields()));
  // Every field is little-endian: dos_time 0x1357 is stored as 57 13.
  const unsigned char expected[] = {
      0x50, 0x4B, 0x03, 0x04,  // signature
      0x14, 0x00,              // version needed: 2.0
      0x00, 0x00,              // flags
      0x08, 0x00,              // method
      0x57, 0x13, 0x68, 0x24,  // time, date
      0xAA, 0xBB, 0xCC, 0xDD,  // CRC-32
      0x55, 0x66, 0x77, 0x88,  // compressed size
      0xFE, 0xFF, 0xFF, 0xFF,  // uncompressed size
      0x02, 0x00,              // name length
      0x00, 0x00,              // extra field length
      'a',  'b',               // name
  };
  // Stops the test before the comparison if the lengths differ.
  ASSERT_EQ(sizeof record, sizeof expected);
  EXPECT_EQ(Hex(expected, sizeof expected), Hex(record, sizeof record));
}

TEST(EntryRecords, CentralRecordBytes) {
  unsigned char record[kCentralHeaderSize + 2];
  std::memset(record, 0xEE, sizeof record);
  // 0xFFFFFFFE is the largest offset a classic field holds, so no ZIP64 field appears here either.
  EXPECT_EQ(sizeof record,
            make_central_record(record, DistinctFields(), 0xFFFFFFFE));
  EXPECT_EQ(sizeof record, central_record_length(DistinctFields(), 0xFFFFFFFE));
  // Version made by comes before version needed, which moves every later field two bytes further
  // than in the local header. kDirectoryAttribute lands in the external attributes as 0x10.
  const unsigned char expected[] = {
      0x50, 0x4B, 0x01, 0x02,  // signature
      0x00, 0x00,              // version made by
      0x14, 0x00,              // version needed: 2.0
      0x00, 0x00,              // flags
      0x08, 0x00,              // method
      0x57, 0x13, 0x68, 0x24,  // time, date
      0xAA, 0xBB, 0xCC, 0xDD,  // CRC-32
      0x55, 0x66, 0x77, 0x88,  // compressed size
      0xFE, 0xFF, 0xFF, 0xFF,  // uncompressed size
      0x02, 0x00,              // name length
      0x00, 0x00,              // extra field length
      0x00, 0x00,              // comment length
      0x00, 0x00,              // disk number start
      0x00, 0x00,              // internal attributes
      0x10, 0x00, 0x00, 0x00,  // external attributes
      0xFE, 0xFF, 0xFF, 0xFF,  // local header offset
      'a',  'b',               // name
  };
  ASSERT_EQ(sizeof record, sizeof expected);
  EXPECT_EQ(Hex(expected, sizeof expected), Hex(record, sizeof record));
}

// Version needed is read at offset 4 in the local header but at 6 in the central one, behind
// version made by. A stored entry gives 0 and a deflated one gives 20.
TEST(EntryRecords, VersionNeededIsTwoPointZeroOnlyForDeflate) {
  const struct {
    uint16_t method;
    uint16_t version_needed;
  } cases[] = {{kMethodStored, 0}, {kMethodDeflated, 20}};
  for (const auto& c : cases) {
    unsigned char local[kLocalHeaderSize];
    unsigned char central[kCentralHeaderSize];
    // An empty name and zero sizes, so neither record needs an extra field.
    EntryFields entry{};
    entry.name = "";
    entry.method = c.method;
    make_local_record(local, entry);
    make_central_record(central, entry, 0);
    EXPECT_EQ(c.version_needed, get_le16(local + 4)) << "method " << c.method;
    EXPECT_EQ(c.version_needed, get_le16(central + 6))
        << "method " << c.method;
  }
}

// Each value a classic field cannot hold, and only such a value, goes into
// the ZIP64 extra field, in its place in the fixed order: uncompressed
// size, compressed size, offset. The local header holds no offset, so an
// entry that needs ZIP64 only for its offset has a classic local header.
TEST(EntryRecords, Zip64FieldsStandExactlyWhereAClassicFieldCannotHoldIt) {
  const std::string kNoExtra;
  const struct {
    const char* what;
    uint64_t size;
    uint64_t offset;
    uint16_t local_version;
    std::string local_sizes;  // compressed, then uncompressed
    std::string local_extra;
    uint16_t central_version;
    std::string central_sizes;
    std::string central_offset;
    std::string central_extra;
  } cases[] = {
      {"largest classic size and offset", 0xFFFFFFFE, 0xFFFFFFFE, 20,
       "00 00 00 00 FE FF FF FF", kNoExtra, 20, "00 00 00 00 FE FF FF FF",
       "FE FF FF FF", kNoExtra},
      {"size 0xFFFFFFFF", 0xFFFFFFFF, 32, 45, "FF FF FF FF FF FF FF FF",
       "01 00 10 00 FF FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00", 45,
       "FF FF FF FF FF FF FF FF", "20 00 00 00",
       "01 00 10 00 FF FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"size 5 GiB", 5ull << 30, 32, 45, "FF FF FF FF FF FF FF FF",
       "01 00 10 00 00 00 00 40 01 00 00 00 00 00 00 00 00 00 00 00", 45,
       "FF FF FF FF FF FF FF FF", "20 00 00 00",
       "01 00 10 00 00 00 00 40 01 00 00 00 00 00 00 00 00 00 00 00"},
      {"offset 0xFFFFFFFF", 10, 0xFFFFFFFF, 20, "00 00 00 00 0A 00 00 00",
       kNoExtra, 45, "00 00 00 00 0A 00 00 00", "FF FF FF FF",
       "01 00 08 00 FF FF FF FF 00 00 00 00"},
      {"size and offset", 5ull << 30, 0x123456789ull, 45,
       "FF FF FF FF FF FF FF FF",
       "01 00 10 00 00 00 00 40 01 00 00 00 00 00 00 00 00 00 00 00", 45,
       "FF FF FF FF FF FF FF FF", "FF FF FF FF",
       "01 00 18 00 00 00 00 40 01 00 00 00 00 00 00 00 00 00 00 00 "
       "89 67 45 23 01 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EntryFields entry{};
    entry.name = "n";
    entry.name_length = 1;
    entry.method = kMethodDeflated;
    entry.uncompressed_size = c.size;
    // Room for the largest case: the header, the one-byte name and a local ZIP64 field. The
    // central buffer adds the 4-byte extra header and up to three 8-byte values.
    unsigned char local[kLocalHeaderSize + 1 + kLocalZip64ExtraSize];
    unsigned char central[kCentralHeaderSize + 1 + 4 + 3 * 8];
    const size_t local_length = make_local_record(local, entry);
    const size_t central_length = make_central_record(central, entry, c.offset);
    EXPECT_EQ(local_record_length(entry), local_length);
    EXPECT_EQ(central_record_length(entry, c.offset), central_length);

    // Local offsets: version at 4, compressed then uncompressed size at 18, extra length at 28,
    // name at 30, extra data from 31.
    EXPECT_EQ(c.local_version, get_le16(local + 4));
    EXPECT_EQ(c.local_sizes, Hex(local + 18, 8));
    // The extra length must cover every byte after the 30-byte header and the one-byte name.
    EXPECT_EQ(local_length - 31, get_le16(local + 28));
    EXPECT_EQ("n", std::string(reinterpret_cast<char*>(local) + 30, 1));
    EXPECT_EQ(c.local_extra, Hex(local + 31, local_length - 31));

    // Central offsets: version needed at 6, sizes at 20, extra length at 30, local header offset
    // at 42, name at 46, extra data from 47.
    EXPECT_EQ(c.central_version, get_le16(central + 6));
    EXPECT_EQ(c.central_sizes, Hex(central + 20, 8));
    EXPECT_EQ(c.central_offset, Hex(central + 42, 4));
    EXPECT_EQ("n", std::string(reinterpret_cast<char*>(central) + 46, 1));
    EXPECT_EQ(c.central_extra, Hex(central + 47, central_length - 47));
    EXPECT_EQ(central_length - 47, get_le16(central + 30));
  }
}
