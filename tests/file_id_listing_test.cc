/*
 * Tests platform::ListByFileId, which reads buffers of Windows file-ID directory records into
 * DirectoryRecord and ListedStatus entries. Encode lays out records in either of the system's two
 * forms: kExtended with 128-bit IDs and kBoth with 64-bit ones. ScriptedQuery plays back those
 * buffers, or bare error codes, in order, and keeps the form and restart flag of each query.
 * ListThrough runs one listing and checks that every scripted answer was asked for. The cases
 * cover field decoding, names, the fallback between forms, reparse tags, the ways a listing ends,
 * batching, the record limit and records that overrun the buffer.
 */
#include "platform/file_id_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::DirectoryRecord;
using platform::FileIdentity;
using platform::FileIdListing;
using platform::FileIdListingEnd;
using platform::FileIdRecordForm;
using platform::FileType;
using platform::ListedStatus;

constexpr uint32_t kDirectoryAttribute = 0x10;
constexpr uint32_t kReparsePointAttribute = 0x400;
constexpr uint32_t kArchiveAttribute = 0x20;
// ScriptedQuery also returns this for a query that has no scripted answer left.
constexpr uint32_t kAccessDenied = 5;  // ERROR_ACCESS_DENIED

// 2001-02-03 22:30:07 UTC, as FILETIME intervals since 1601.
constexpr int64_t kSomeTime = 981239407;
// FILETIME counts 100-nanosecond intervals from 1601, which is 11644473600 seconds before 1970.
// The extra 1234567 ticks are a fraction of a second that must be dropped, since the listing
// reports modification_time as exactly kSomeTime.
constexpr uint64_t kSomeFileTime =
    (kSomeTime + 11644473600ull) * 10000000ull + 1234567;

// One record as the system lists it.
struct Listed {
  std::u16string name;
  uint32_t attributes = kArchiveAttribute;
  uint32_t tag = 0;  // where the attributes hold a reparse point
  uint64_t end_of_file = 0;
  uint64_t id_low = 0;
  uint64_t id_high = 0;  // the 128-bit form alone carries it
  uint64_t last_write = kSomeFileTime;
};

Listed File(std::u16string name, uint64_t size, uint64_t id) {
  Listed listed;
  listed.name = std::move(name);
  listed.end_of_file = size;
  listed.id_low = id;
  return listed;
}

Listed Directory(std::u16string name, uint64_t id) {
  Listed listed = File(std::move(name), 0, id);
  listed.attributes = kDirectoryAttribute;
  return listed;
}

// Writes the low |width| bytes of |value| little-endian at |at|.
void Put(std::vector<unsigned char>* bytes, size_t at, uint64_t value,
         size_t width) {
  for (size_t i = 0; i < width; ++i) {
    (*bytes)[at + i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

// |records| in |form|, each field where the system's headers put it, each
// record 8-byte aligned, chained by their next-entry offsets.
std::vector<unsigned char> Encode(FileIdRecordForm form,
                                  const std::vector<Listed>& records) {
  const bool extended = form == FileIdRecordForm::kExtended;
  // In the extended form the name follows the 128-bit ID at 88. The 64-bit form holds a short name
  // before its ID, which puts the name at 104.
  const size_t name_at = extended ? 88 : 104;
  std::vector<unsigned char> bytes;
  size_t start = 0;
  for (size_t r = 0; r < records.size(); ++r) {
    const Listed& record = records[r];
    const size_t length = name_at + 2 * record.name.size();
    // A one-letter name in the extended form ends at 90, so the next record starts at 96. The
    // padding bytes are 0xEE and the fixed part is zeroed.
    const size_t next = (length + 7) / 8 * 8;
    bytes.resize(start + next, 0xEE);
    std::memset(&bytes[start], 0, name_at);
    const bool last = r + 1 == records.size();
    Put(&bytes, start + 0, last ? 0 : next, 4);      // NextEntryOffset
    // FileIndex, the other times and AllocationSize each hold a value of their own, so reading one
    // of them in place of the intended field shows.
    Put(&bytes, start + 4, 0x5A5A5A5A, 4);           // FileIndex
    Put(&bytes, start + 8, 1, 8);                    // CreationTime
    Put(&bytes, start + 16, 2, 8);                   // LastAccessTime
    Put(&bytes, start + 24, record.last_write, 8);   // LastWriteTime
    Put(&bytes, start + 32, 3, 8);                   // ChangeTime
    Put(&bytes, start + 40, record.end_of_file, 8);  // EndOfFile
    Put(&bytes, start + 48, record.end_of_file + 4096, 8);  // AllocationSize
    Put(&bytes, start + 56, record.attributes, 4);   // FileAttributes
    Put(&bytes, start + 60, 2 * record.name.size(), 4);  // FileNameLength
    if (extended) {
      Put(&bytes, start + 64, 0, 4);            // EaSize
      Put(&bytes, start + 68, record.tag, 4);   // ReparsePointTag
      Put(&bytes, start + 72, record.id_low, 8);  // FileId
      Put(&bytes, start + 80, record.id_high, 8);
    } else {
      // The 64-bit form has no tag field: a reparse point's tag sits where EaSize does.
      Put(&bytes, start + 64, record.tag, 4);   // EaSize, a reparse tag
      Put(&bytes, start + 68, 0, 1);            // ShortNameLength
      Put(&bytes, start + 96, record.id_low, 8);  // FileId
    }
    for (size_t i = 0; i < record.name.size(); ++i) {
      Put(&bytes, start + name_at + 2 * i, record.name[i], 2);
    }
    // The last record is cut to its exact length, with no padding, and its NextEntryOffset is 0.
    if (last) bytes.resize(start + length);
    start += next;
  }
  return bytes;
}

// Stands in for the system: serves the answers a test scripted, in order,
// and keeps what it was asked.
class ScriptedQuery : public platform::FileIdQuery {
 public:
  struct Asked {
    FileIdRecordForm form;
    bool restart;
    bool operator==(const Asked& other) const {
      return form == other.form && restart == other.restart;
    }
  };

  // An error answer carries no bytes. A record answer returns 0 along with the encoded records.
  void Answer(uint32_t error, std::vector<unsigned char> bytes = {}) {
    answers_.push_back({error, std::move(bytes)});
  }
  void Answer(FileIdRecordForm form, const std::vector<Listed>& records) {
    Answer(0, Encode(form, records));
  }

  // The buffer is filled with 0xCC before the answer is copied in, so a read past the answer's
  // bytes finds that fill rather than zeros.
  uint32_t Query(FileIdRecordForm form, bool restart, unsigned char* buffer,
                 size_t size) override {
    asked_.push_back({form, restart});
    if (answers_.empty()) {
      // The query is still kept in |asked_|, is refused, and fails the test.
      ADD_FAILURE() << "a query after the last scripted answer";
      return kAccessDenied;
    }
    Scripted answer = answers_.front();
    answers_.pop_front();
    // The answer must fit the buffer the listing offers.
    EXPECT_LE(answer.bytes.size(), size);
    std::memset(buffer, 0xCC, size);
    std::copy(answer.bytes.begin(), answer.bytes.end(), buffer);
    return answer.error;
  }

  const std::vector<Asked>& asked() const { return asked_; }
  bool all_answered() const { return answers_.empty(); }

 private:
  struct Scripted {
    uint32_t error;
    std::vector<unsigned char> bytes;
  };
  std::deque<Scripted> answers_;
  std::vector<Asked> asked_;
};

// The first query in each form restarts the scan; the queries after it continue it.
constexpr ScriptedQuery::Asked kExtendedFirst{FileIdRecordForm::kExtended,
                                              true};
constexpr ScriptedQuery::Asked kExtendedNext{FileIdRecordForm::kExtended,
                                             false};
constexpr ScriptedQuery::Asked kBothFirst{FileIdRecordForm::kBoth, true};
constexpr ScriptedQuery::Asked kBothNext{FileIdRecordForm::kBoth, false};

// The directory being listed: a volume serial number wider than 32 bits.
FileIdentity WideDirectory() {
  FileIdentity identity;
  identity.device = 0xABCD00001234ull;
  identity.inode = 5;
  return identity;
}

// What one listing gave.
struct Listing {
  FileIdListing result;
  std::vector<DirectoryRecord> records;
  std::vector<ListedStatus> statuses;
};

// Lists through |query| into outputs that held a record before, and checks
// that every scripted answer was asked for.
Listing ListThrough(ScriptedQuery& query, size_t most_records = SIZE_MAX) {
  Listing listing;
  listing.records.resize(1);
  listing.statuses.resize(1);
  listing.result = platform::ListByFileId(query, WideDirectory(), most_records,
                                          &listing.records, &listing.statuses);
  EXPECT_TRUE(query.all_answered());
  return listing;
}

TEST(FileIdListingTest, ReadsWideRecordsOnTheDirectorysVolume) {
  ScriptedQuery query;
  // "." and ".." come through as records like any other.
  Listed dot = Directory(u".", 5);
  Listed big = File(u"big.bin", 5000000000ull, 0x1111);
  big.id_high = 0x2222;
  Listed named = File(u"\u041E\u0442\u0447\u0451\u0442.txt", 3, 0x77);
  // Exactly the 1970 epoch, so modification_time is 0.
  named.last_write = 11644473600ull * 10000000ull;  // 1970-01-01
  query.Answer(FileIdRecordForm::kExtended,
                {dot, Directory(u"..", 4), big, named});
  // 18 after a batch ends the listing normally.
  query.Answer(18);  // ERROR_NO_MORE_FILES

  Listing listed = ListThrough(query);

  EXPECT_EQ(FileIdListingEnd::kListed, listed.result.end);
  EXPECT_EQ((std::vector<ScriptedQuery::Asked>{kExtendedFirst, kExtendedNext}),
            query.asked());
  ASSERT_EQ(4u, listed.records.size());
  ASSERT_EQ(4u, listed.statuses.size());
  EXPECT_EQ(".", listed.records[0].name);
  EXPECT_EQ(FileType::kDirectory, listed.records[0].type);
  EXPECT_EQ("..", listed.records[1].name);
  EXPECT_EQ("big.bin", listed.records[2].name);
  EXPECT_EQ(FileType::kRegular, listed.records[2].type);
  EXPECT_FALSE(listed.records[2].link);
  EXPECT_EQ("Отчёт.txt", listed.records[3].name);

  const ListedStatus& status = listed.statuses[2];
  EXPECT_FALSE(status.must_open);
  EXPECT_EQ(5000000000ull, status.status.size);
  EXPECT_EQ(kSomeTime, status.status.modification_time);
  EXPECT_EQ(0xABCD00001234ull, status.status.identity.device);
  // The 128-bit ID splits into inode, its low half, and inode_high, its high half. narrow is false
  // because the extended form answered.
  EXPECT_EQ(0x1111u, status.status.identity.inode);
  EXPECT_EQ(0x2222u, status.status.identity.inode_high);
  EXPECT_FALSE(status.status.identity.narrow);
  EXPECT_EQ(0, listed.statuses[3].status.modification_time);
  EXPECT_EQ(3u, listed.statuses[3].status.size);
}

TEST(FileIdListingTest, NamesKeepEveryUtf16UnitEvenUnpaired) {
  ScriptedQuery query;
  // A high surrogate with no low surrogate after it.
  const std::u16string lone_high(1, char16_t(0xD83D));
  query.Answer(FileIdRecordForm::kExtended,
                {File(u"a\U0001F600.txt", 1, 1), File(lone_high + u"x", 1, 2),
                 File(u"\u65E5\u672C", 1, 3)});
  query.Answer(18);

  Listing listed = ListThrough(query);
  ASSERT_EQ(FileIdListingEnd::kListed, listed.result.end);

  ASSERT_EQ(3u, listed.records.size());
  // A surrogate pair becomes one four-byte sequence. The lone high surrogate is kept as the three
  // bytes ED A0 BD rather than dropped or replaced.
  EXPECT_EQ("a\xF0\x9F\x98\x80.txt", listed.records[0].name);
  EXPECT_EQ("\xED\xA0\xBDx", listed.records[1].name);
  EXPECT_EQ("日本", listed.records[2].name);
}

// A volume that refuses the 128-bit form is listed in the 64-bit one: the
// ID compared at its own width, beside the 32-bit serial number, and the
// EaSize field read as a tag only for a reparse point.
TEST(FileIdListingTest, NarrowRecordsWhereTheWideFormIsRefused) {
  ScriptedQuery query;
  Listed with_extended_attributes = File(u"ea.txt", 7, 0x42);
  // This record is not a reparse point, so the value is EaSize and must not make the file a link.
  with_extended_attributes.tag = 0xA000000C;  // EaSize, no reparse point
  Listed link = File(u"link", 0, 0x43);
  link.attributes |= kReparsePointAttribute;
  link.tag = 0xA000000C;  // IO_REPARSE_TAG_SYMLINK
  query.Answer(124);  // ERROR_INVALID_LEVEL
  query.Answer(FileIdRecordForm::kBoth, {with_extended_attributes, link});
  query.Answer(18);

  Listing listed = ListThrough(query);
  ASSERT_EQ(FileIdListingEnd::kListed, listed.result.end);

  // After the 124 refusal, the 64-bit form is asked with restart set again, and then continued.
  EXPECT_EQ((std::vector<ScriptedQuery::Asked>{kExtendedFirst, kBothFirst,
                                               kBothNext}),
            query.asked());
  ASSERT_EQ(2u, listed.records.size());
  EXPECT_FALSE(listed.records[0].link);
  EXPECT_FALSE(listed.statuses[0].must_open);
  EXPECT_EQ(7u, listed.statuses[0].status.size);
  const FileIdentity& identity = listed.statuses[0].status.identity;
  EXPECT_TRUE(identity.narrow);
  EXPECT_EQ(0x1234u, identity.device);
  EXPECT_EQ(0x42u, identity.inode);
  EXPECT_EQ(0u, identity.inode_high);
  EXPECT_TRUE(listed.records[1].link);
  EXPECT_TRUE(listed.statuses[1].must_open);
}

struct TagCase {
  const char* what;
  uint32_t tag;
  bool directory;
  FileType type;
  bool link;
  bool must_open;
  uint64_t size;  // as catalogued from the record, of one listed as 123
};

// Each tag means the same in both forms of record.
TEST(FileIdListingTest, ReparseTagsDecideWhatIsOpened) {
  // Symbolic links and junctions are links that must be opened. A WSL link must be opened but is
  // not reported as a link. WSL sockets, FIFOs and devices are kSpecial and catalogued from the
  // record. Cloud tags keep their meaning with flag bits 0x0000F000 set and take their type from
  // the directory attribute. An app alias is catalogued with size 0, whatever size the record
  // gives.
  const TagCase cases[] = {
      {"link to a file", 0xA000000C, false, FileType::kRegular, true, true,
       123},
      {"link to a directory", 0xA000000C, true, FileType::kDirectory, true,
       true, 123},
      {"junction", 0xA0000003, true, FileType::kDirectory, true, true, 123},
      {"WSL link", 0xA000001D, false, FileType::kRegular, false, true, 123},
      {"WSL socket", 0x80000023, false, FileType::kSpecial, false, false,
       123},
      {"WSL FIFO", 0x80000024, false, FileType::kSpecial, false, false, 123},
      {"WSL character device", 0x80000025, false, FileType::kSpecial, false,
       false, 123},
      {"WSL block device", 0x80000026, false, FileType::kSpecial, false,
       false, 123},
      {"cloud file", 0x9000001A, false, FileType::kRegular, false, false,
       123},
      {"cloud file with flags", 0x9000F01A, false, FileType::kRegular, false,
       false, 123},
      {"cloud directory", 0x9000101A, true, FileType::kDirectory, false,
       false, 123},
      {"app alias", 0x8000001B, false, FileType::kRegular, false, false, 0},
      {"deduplicated file", 0x80000013, false, FileType::kRegular, false,
       false, 123},
  };
  for (FileIdRecordForm form :
       {FileIdRecordForm::kExtended, FileIdRecordForm::kBoth}) {
    for (const TagCase& c : cases) {
      ScriptedQuery query;
      Listed record = File(u"x", 123, 9);
      record.attributes = kReparsePointAttribute |
                          (c.directory ? kDirectoryAttribute : 0);
      record.tag = c.tag;
      // In the 64-bit form the extended query is refused first, so the listing falls back to that
      // form.
      if (form == FileIdRecordForm::kBoth) query.Answer(87);
      query.Answer(form, {record});
      query.Answer(18);
      Listing listed = ListThrough(query);
      std::string what = std::string(c.what) +
                         (form == FileIdRecordForm::kBoth ? ", 64-bit form"
                                                          : ", 128-bit form");
      ASSERT_EQ(FileIdListingEnd::kListed, listed.result.end) << what;
      ASSERT_EQ(1u, listed.records.size()) << what;
      EXPECT_EQ(c.type, listed.records[0].type) << what;
      EXPECT_EQ(c.link, listed.records[0].link) << what;
      EXPECT_EQ(c.must_open, listed.statuses[0].must_open) << what;
      EXPECT_EQ(c.size, listed.statuses[0].status.size) << what;
      EXPECT_EQ(9u, listed.statuses[0].status.identity.inode) << what;
    }
  }
}

TEST(FileIdListingTest, EachRefusalFallsBackFormByForm) {
  // Each of these codes, given to the first extended query, counts as that form being refused.
  for (uint32_t refusal : {1u, 50u, 87u, 120u, 124u}) {
    SCOPED_TRACE(refusal);
    // The 64-bit form alone.
    ScriptedQuery narrow;
    narrow.Answer(refusal);
    narrow.Answer(FileIdRecordForm::kBoth, {File(u"f", 1, 1)});
    narrow.Answer(18);
    Listing listed = ListThrough(narrow);
    EXPECT_EQ(FileIdListingEnd::kListed, listed.result.end);
    EXPECT_EQ(1u, listed.records.size());
    ASSERT_EQ(1u, listed.statuses.size());
    EXPECT_TRUE(listed.statuses[0].status.identity.narrow);

    // Neither form: the caller lists another way.
    ScriptedQuery neither;
    neither.Answer(124);
    // With the 64-bit form refused too, the end is kRefused with the second refusal's code, and
    // both outputs are left empty.
    neither.Answer(refusal);
    listed = ListThrough(neither);
    EXPECT_EQ(FileIdListingEnd::kRefused, listed.result.end);
    EXPECT_EQ(refusal, listed.result.error);
    EXPECT_TRUE(listed.records.empty());
    EXPECT_TRUE(listed.statuses.empty());
  }
}

// Ends that leave nothing listed, with the queries made up to them.
struct EndCase {
  const char* what;
  std::vector<uint32_t> answers;  // 0: a batch of three records
  FileIdListingEnd end;
  uint32_t error;
};

TEST(FileIdListingTest, EndsThatLeaveNothing) {
  // Error 2 as the first answer is treated like 18.
  const EndCase cases[] = {
      // Nothing on the first query is an empty directory (an empty FAT
      // root has no "." and ".."), not a refusal: no other form is tried.
      {"no more files at once", {18}, FileIdListingEnd::kEmpty, 18},
      {"file not found at once", {2}, FileIdListingEnd::kEmpty, 2},
      {"access denied at once", {kAccessDenied}, FileIdListingEnd::kFailed,
       kAccessDenied},
      {"access denied midway", {0, kAccessDenied}, FileIdListingEnd::kFailed,
       kAccessDenied},
      // A refusal after the first query is a failure like any other.
      {"refused midway", {0, 87}, FileIdListingEnd::kFailed, 87},
  };
  for (const EndCase& c : cases) {
    ScriptedQuery query;
    for (uint32_t answer : c.answers) {
      if (answer == 0) {
        query.Answer(FileIdRecordForm::kExtended,
                     {File(u"a", 1, 1), File(u"b", 2, 2), File(u"c", 3, 3)});
      } else {
        query.Answer(answer);
      }
    }
    Listing listed = ListThrough(query);
    EXPECT_EQ(c.end, listed.result.end) << c.what;
    EXPECT_EQ(c.error, listed.result.error) << c.what;
    // The listing stops at its first error; no query follows it.
    EXPECT_EQ(c.answers.size(), query.asked().size()) << c.what;
    EXPECT_TRUE(listed.records.empty()) << c.what;
    EXPECT_TRUE(listed.statuses.empty()) << c.what;
  }
}

// Full batches, as a directory of tens of thousands of files gives them.
std::vector<std::vector<Listed>> Batches(size_t batches, size_t per_batch) {
  std::vector<std::vector<Listed>> all(batches);
  for (size_t b = 0; b < batches; ++b) {
    for (size_t i = 0; i < per_batch; ++i) {
      size_t n = b * per_batch + i;
      // Names, sizes and IDs all follow the running number n, so the order across batches can be
      // checked.
      std::string name = "file" + std::to_string(n);
      all[b].push_back(File(std::u16string(name.begin(), name.end()), n, n));
    }
  }
  return all;
}

TEST(FileIdListingTest, ListsBatchAfterBatchInOrder) {
  ScriptedQuery query;
  // Names up to "file1799" are eight characters, which makes each record 88 + 16 = 104 bytes; 600
  // of them fill 62400 bytes.
  const size_t kPerBatch = 600;  // about 64 KiB of 128-bit records
  for (const auto& batch : Batches(3, kPerBatch)) {
    query.Answer(FileIdRecordForm::kExtended, batch);
  }
  query.Answer(18);

  Listing listed = ListThrough(query);
  ASSERT_EQ(FileIdListingEnd::kListed, listed.result.end);

  EXPECT_EQ((std::vector<ScriptedQuery::Asked>{kExtendedFirst, kExtendedNext,
                                               kExtendedNext, kExtendedNext}),
            query.asked());
  ASSERT_EQ(3 * kPerBatch, listed.records.size());
  ASSERT_EQ(3 * kPerBatch, listed.statuses.size());
  for (size_t n = 0; n < listed.records.size(); ++n) {
    ASSERT_EQ("file" + std::to_string(n), listed.records[n].name);
    ASSERT_EQ(n, listed.statuses[n].status.size);
    ASSERT_EQ(n, listed.statuses[n].status.identity.inode);
  }
}

TEST(FileIdListingTest, StopsAtTheRecordLimit) {
  struct LimitCase {
    size_t most_records;
    size_t queries;  // made before the listing ends
    FileIdListingEnd end;
  };
  // Two batches of two. With a limit of 4 both batches are kept, and the third query brings 18.
  // With 3, the second batch takes the count to 4 and the listing stops there. With 1 or 0, the
  // first batch already passes the limit. Stopping discards everything listed so far.
  const LimitCase cases[] = {
      {4, 3, FileIdListingEnd::kListed},
      {3, 2, FileIdListingEnd::kTooManyRecords},
      {1, 1, FileIdListingEnd::kTooManyRecords},
      {0, 1, FileIdListingEnd::kTooManyRecords},
  };
  for (const LimitCase& c : cases) {
    // Two batches of two, then the end, as far as the listing asks.
    const std::vector<std::vector<Listed>> batches = Batches(2, 2);
    ScriptedQuery query;
    // Only as many answers are scripted as the listing asks for, because ListThrough fails on any
    // answer left over.
    for (size_t q = 0; q < c.queries; ++q) {
      if (q < batches.size()) {
        query.Answer(FileIdRecordForm::kExtended, batches[q]);
      } else {
        query.Answer(18);
      }
    }
    Listing listed = ListThrough(query, c.most_records);
    EXPECT_EQ(c.end, listed.result.end) << c.most_records;
    EXPECT_EQ(c.queries, query.asked().size()) << c.most_records;
    size_t kept = c.end == FileIdListingEnd::kListed ? 4 : 0;
    EXPECT_EQ(kept, listed.records.size()) << c.most_records;
    EXPECT_EQ(kept, listed.statuses.size()) << c.most_records;
  }
}

// Records that would run past the buffer end the listing, read no further.
TEST(FileIdListingTest, RecordsPastTheBufferFailTheListing) {
  struct Corruption {
    const char* what;
    size_t at;
    uint64_t value;
  };
  // Offset 0 is the first record's NextEntryOffset and offset 60 its FileNameLength. An odd length
  // cannot be a whole number of UTF-16 units.
  const Corruption cases[] = {
      {"next record past the end", 0, platform::kFileIdQueryBytes},
      {"name past the end", 60, platform::kFileIdQueryBytes},
      {"odd name length", 60, 3},
  };
  for (const Corruption& c : cases) {
    std::vector<unsigned char> bytes = Encode(
        FileIdRecordForm::kExtended, {File(u"a", 1, 1), File(u"b", 1, 2)});
    Put(&bytes, c.at, c.value, 4);
    ScriptedQuery query;
    // The raw Answer overload, so the corrupted bytes are handed over as they are.
    query.Answer(0, bytes);
    Listing listed = ListThrough(query);
    // Only one answer is scripted, so a further query after the bad data would find none and fail
    // the test.
    EXPECT_EQ(FileIdListingEnd::kFailed, listed.result.end) << c.what;
    EXPECT_EQ(platform::kWindowsErrorInvalidData, listed.result.error)
        << c.what;
    EXPECT_TRUE(listed.records.empty()) << c.what;
  }
}

}  // namespace
