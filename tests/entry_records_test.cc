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
  EntryFields entry{};
  entry.name = "ab";
  entry.name_length = 2;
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

// What both records hold of DistinctFields(), in the same order, from the
// version needed to the extra field's length.
const char kSharedFields[] =
    "14 00 "         // version needed: 2.0
    "00 00 "         // flags
    "08 00 "         // method
    "57 13 68 24 "   // time, date
    "AA BB CC DD "   // CRC-32
    "55 66 77 88 "   // compressed size
    "FE FF FF FF "   // uncompressed size
    "02 00 "         // name length
    "00 00";         // extra field length

TEST(EntryRecords, RecordBytes) {
  unsigned char local[kLocalHeaderSize + 2];
  unsigned char central[kCentralHeaderSize + 2];
  std::memset(local, 0xEE, sizeof local);
  std::memset(central, 0xEE, sizeof central);
  EXPECT_EQ(sizeof local, make_local_record(local, DistinctFields()));
  EXPECT_EQ(sizeof local, local_record_length(DistinctFields()));
  EXPECT_EQ(sizeof central,
            make_central_record(central, DistinctFields(), 0xFFFFFFFE));
  EXPECT_EQ(sizeof central,
            central_record_length(DistinctFields(), 0xFFFFFFFE));
  EXPECT_EQ(std::string("50 4B 03 04 ") +  // signature
                kSharedFields +
                " 61 62",  // name
            Hex(local, sizeof local));
  EXPECT_EQ(std::string("50 4B 01 02 ") +  // signature
                "00 00 " +                 // version made by
                kSharedFields +
                " 00 00"          // comment length
                " 00 00"          // disk number start
                " 00 00"          // internal attributes
                " 10 00 00 00"    // external attributes
                " FE FF FF FF"    // local header offset
                " 61 62",         // name
            Hex(central, sizeof central));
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
    unsigned char local[kLocalHeaderSize + 1 + kLocalZip64ExtraSize];
    unsigned char central[kCentralHeaderSize + 1 + 4 + 3 * 8];
    const size_t local_length = make_local_record(local, entry);
    const size_t central_length = make_central_record(central, entry, c.offset);
    EXPECT_EQ(local_record_length(entry), local_length);
    EXPECT_EQ(central_record_length(entry, c.offset), central_length);

    EXPECT_EQ(c.local_version, get_le16(local + 4));
    EXPECT_EQ(c.local_sizes, Hex(local + 18, 8));
    EXPECT_EQ(local_length - 31, get_le16(local + 28));
    EXPECT_EQ("n", std::string(reinterpret_cast<char*>(local) + 30, 1));
    EXPECT_EQ(c.local_extra, Hex(local + 31, local_length - 31));

    EXPECT_EQ(c.central_version, get_le16(central + 6));
    EXPECT_EQ(c.central_sizes, Hex(central + 20, 8));
    EXPECT_EQ(c.central_offset, Hex(central + 42, 4));
    EXPECT_EQ("n", std::string(reinterpret_cast<char*>(central) + 46, 1));
    EXPECT_EQ(c.central_extra, Hex(central + 47, central_length - 47));
    EXPECT_EQ(central_length - 47, get_le16(central + 30));
  }
}
