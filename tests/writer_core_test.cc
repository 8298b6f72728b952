/*
 * Tests the archive writer's core. A writer is opened on a file through the fake platform, or
 * begun on a memory sink, then given entries, then finished and closed in that order. The tests
 * check how each step fails and what it leaves, the bytes of the classic and ZIP64 end records,
 * alignment gaps, and how the central directory grows in chained blocks or spills to a scratch
 * file. Each writer call returns 1 on success; on 0 it sets writer.last_error and, for file
 * failures, last_system_error. The helpers from writer_test_util.h read the written bytes back as
 * a catalogue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/le_coding.h"
#include "archive/writer_internal.h"
#include "platform/fake/fake_platform.h"
#include "writer_test_util.h"

using platform::ErrorKind;
using platform::FakePlatform;

TEST(WriterCore, EmptyArchiveIs54Bytes) {
  platform::FakePlatform fake;
  platform::ScopedPlatform use(&fake);
  ArchiveWriter writer{};
  ASSERT_EQ(1, open_archive_file(&writer, "out.zip"));
  ASSERT_EQ(1, finish_archive(&writer));
  ASSERT_EQ(1, close_archive(&writer));
  // The expected bytes are 32 zero bytes of prefix, then a 22-byte end record made of its 4-byte
  // signature and 18 zero bytes: 32 + 4 + 18 = 54.
  std::string expected(32, '\0');
  expected += std::string("PK\x05\x06", 4) + std::string(18, '\0');
  EXPECT_EQ(expected, fake.Output("out.zip"));
}

// Checks that the classic end record counts both entries and that its size and offset fields point
// exactly at the first central record.
TEST(WriterCore, EndRecordLocatesTheCentralDirectory) {
  FakePlatform fake;
  platform::ScopedPlatform use(&fake);
  fake.AddFile("src/a", 4);
  ArchiveWriter writer{};
  ASSERT_EQ(1, open_archive_file(&writer, "out.zip"));
  ASSERT_EQ(1, AddFile(&writer, "a", "src/a"));
  ASSERT_EQ(1, AddDirectory(&writer, "sub/"));
  ASSERT_EQ(1, finish_archive(&writer));
  ASSERT_EQ(1, close_archive(&writer));

  // "a" with its 9-byte payload, then "sub/".
  const size_t first_central_record = 32 + (30 + 1 + 9) + (30 + 4);
  // Each central record is 46 fixed bytes plus the name: 47 for "a" and 50 for "sub/", 97 in all;
  // the first record sits at 32 + 40 + 34 = 106, so the file is 106 + 97 + 22 = 225 bytes.
  const uint32_t central_dir_size = (46 + 1) + (46 + 4);
  const std::string& archive = fake.Output("out.zip");
  ASSERT_EQ(first_central_record + central_dir_size + 22, archive.size());
  EXPECT_EQ("PK\x01\x02", archive.substr(first_central_record, 4));
  // The classic end record is the file's last 22 bytes. The entry counts are at +8 and +10, the
  // directory's size at +12 and its offset at +16.
  const auto* end = reinterpret_cast<const unsigned char*>(archive.data()) +
                    archive.size() - 22;
  EXPECT_EQ(2u, get_le16(end + 8));
  EXPECT_EQ(2u, get_le16(end + 10));
  EXPECT_EQ(central_dir_size, get_le32(end + 12));
  EXPECT_EQ(first_central_record, get_le32(end + 16));
}

// The sink's write counter proves that a refused finish writes nothing, both before the writer is
// begun and after it is already finished.
TEST(WriterCore, FinishingAWriterThatIsNotWritingFailsAndWritesNothing) {
  MemorySink sink;
  ArchiveWriter writer{};
  // MemorySink::Write is called with io_opaque, so every write the writer makes is counted in
  // sink.writes.
  writer.write = MemorySink::Write;
  writer.io_opaque = &sink;
  EXPECT_EQ(0, finish_archive(&writer));
  EXPECT_EQ(WriterError::kInvalidState, writer.last_error);
  EXPECT_EQ(0, sink.writes);

  ASSERT_EQ(1, begin_archive(&writer, kReservedPrefixSize));
  ASSERT_EQ(1, finish_archive(&writer));
  // A second finish must leave the count as the first finish left it, while the mode stays
  // Finished and closing still succeeds.
  const int writes_when_finished = sink.writes;
  EXPECT_EQ(0, finish_archive(&writer));
  EXPECT_EQ(WriterError::kInvalidState, writer.last_error);
  EXPECT_EQ(writes_when_finished, sink.writes);
  EXPECT_EQ(WriterMode::Finished, writer.mode);
  EXPECT_EQ(1, close_archive(&writer));
}

// A second open is refused and leaves writer.state as it was. begin_archive is refused as well, so
// the first archive is finished as an empty 54-byte file and second.zip is never created.
TEST(WriterCore, OpeningAnOpenWriterFailsAndKeepsTheFirstArchive) {
  FakePlatform fake;
  platform::ScopedPlatform use(&fake);
  ArchiveWriter writer{};
  ASSERT_EQ(1, open_archive_file(&writer, "first.zip"));
  WriterState* state = writer.state;
  EXPECT_EQ(0, open_archive_file(&writer, "second.zip"));
  EXPECT_EQ(WriterError::kInvalidState, writer.last_error);
  EXPECT_EQ(0, begin_archive(&writer, kReservedPrefixSize));
  EXPECT_EQ(state, writer.state);

  ASSERT_EQ(1, finish_archive(&writer));
  ASSERT_EQ(1, close_archive(&writer));
  EXPECT_EQ(54u, fake.Output("first.zip").size());
  EXPECT_EQ("", fake.Output("second.zip"));
}

// A writer begun on a sink of its own must keep writing there after a
// refused attempt to open it on a file.
TEST(WriterCore, OpeningAWriterBegunOnAnotherSinkKeepsThatSink) {
  // MemoryArchive's writer is already begun on its memory sink, so opening it on a file fails with
  // kInvalidState; the directory added afterwards still lands in memory, as the one-entry
  // catalogue shows.
  FakePlatform fake;
  platform::ScopedPlatform use(&fake);
  MemoryArchive archive;
  EXPECT_EQ(0, open_archive_file(&archive.writer, "out.zip"));
  EXPECT_EQ(WriterError::kInvalidState, archive.writer.last_error);
  ASSERT_EQ(1, AddDirectory(&archive.writer, "sub/"));
  EXPECT_EQ(1u, ReadCatalog(archive.Finish()).size());
}

// Alignments of 0, 1 and any power of two up to 0x80000000 are accepted. Other values are refused
// before anything is set up, which leaves the mode Idle and the state null.
TEST(WriterCore, OpeningNeedsAnAlignmentThatIsZeroOrAPowerOfTwo) {
  const struct {
    uint32_t alignment;
    int opened;
  } cases[] = {
      {0, 1}, {1, 1}, {2, 1}, {4096, 1}, {0x80000000u, 1},
      {3, 0}, {6, 0}, {4097, 0}, {0xFFFFFFFFu, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("alignment " + std::to_string(c.alignment));
    FakePlatform fake;
    platform::ScopedPlatform use(&fake);
    ArchiveWriter writer{};
    writer.file_offset_alignment = c.alignment;
    EXPECT_EQ(c.opened, open_archive_file(&writer, "out.zip"));
    if (c.opened) {
      EXPECT_EQ(1, close_archive(&writer));
    } else {
      EXPECT_EQ(WriterError::kInvalidState, writer.last_error);
      EXPECT_EQ(WriterMode::Idle, writer.mode);
      EXPECT_EQ(nullptr, writer.state);
    }
  }
}

// The gap is what archive_size needs to reach the next multiple of the alignment. For alignment 4
// and size 33, 33 mod 4 is 1 and the gap is 3; for 4096 and 32 it is 4064. An alignment of 0 or 1
// needs no gap.
TEST(WriterCore, AlignmentGapReachesTheNextMultiple) {
  const struct {
    uint32_t alignment;
    uint64_t archive_size;
    uint32_t gap;
  } cases[] = {
      {0, 33, 0},
      {1, 33, 0},
      {4, 32, 0},
      {4, 33, 3},
      {4, 35, 1},
      {4096, 32, 4064},
      {16, 0x100000001ull, 15},  // only the low 32 bits count
      {0x80000000u, 1, 0x7FFFFFFFu},
  };
  for (const auto& c : cases) {
    ArchiveWriter writer{};
    writer.file_offset_alignment = c.alignment;
    writer.archive_size = c.archive_size;
    EXPECT_EQ(c.gap, alignment_gap(&writer))
        << "alignment " << c.alignment << ", size " << c.archive_size;
  }
}

// Records of the lengths given, each filled with its own byte, appended to
// the central directory; returns where each was put.
std::vector<unsigned char*> AppendRecords(ArchiveWriter* writer,
                                          const std::vector<size_t>& lengths,
                                          std::string* expected) {
  std::vector<unsigned char*> rooms;
  for (size_t length : lengths) {
    // central_dir_room hands out room for one record and central_dir_commit adds it to the
    // directory's size. The pointers are kept so the caller can check later that appends never
    // moved earlier records.
    unsigned char* room = central_dir_room(writer, length);
    EXPECT_NE(nullptr, room) << "room for " << length;
    if (!room) break;
    // Each record gets its own fill byte ('a' for the first, 'b' for the second), so a record that
    // was moved or overwritten shows in the bytes.
    const auto fill = static_cast<char>('a' + rooms.size());
    std::memset(room, fill, length);
    central_dir_commit(&writer->state->central_dir, length);
    expected->append(length, fill);
    rooms.push_back(room);
  }
  return rooms;
}

// Lists the capacity of each block, following the chain from the first block through next.
std::vector<size_t> BlockCapacities(const ArchiveWriter& writer) {
  std::vector<size_t> capacities;
  for (CentralDirBlock* block = writer.state->central_dir.first; block;
       block = block->next) {
    capacities.push_back(block->capacity);
  }
  return capacities;
}

// In the first case 65000 + 536 fills a 65536 block exactly. In the second, 600 bytes more than
// fit open a 131072 block. Capacities double up to 1048576 and stay there, and a 70000-byte first
// record gets a block of its own size, followed by 140000.
TEST(CentralDirectory, GrowsByChainedBlocksAndNeverMovesWhatItHolds) {
  const struct {
    const char* what;
    std::vector<size_t> lengths;
    std::vector<size_t> capacities;
  } cases[] = {
      {"fills the first block exactly", {65000, 536}, {65536}},
      {"a record that does not fit takes the next block, twice as large",
       {65000, 600}, {65536, 131072}},
      {"blocks double up to the largest",
       {65536, 131072, 262144, 524288, 1048576, 1048576, 1},
       {65536, 131072, 262144, 524288, 1048576, 1048576, 1048576}},
      {"a record larger than a first block gets a block its size",
       {70000, 5}, {70000, 140000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryArchive archive;
    std::string expected;
    std::vector<unsigned char*> rooms =
        AppendRecords(&archive.writer, c.lengths, &expected);
    EXPECT_EQ(c.capacities, BlockCapacities(archive.writer));
    EXPECT_EQ(expected.size(), archive.writer.state->central_dir.size);
    EXPECT_EQ(expected, CentralDirBytes(archive.writer));
    // Every record is where it was put, whatever came after it.
    for (size_t i = 0; i < rooms.size(); ++i) {
      EXPECT_EQ(std::string(c.lengths[i], static_cast<char>('a' + i)),
                std::string(reinterpret_cast<char*>(rooms[i]), c.lengths[i]));
    }
    // The allocator counts one live allocation besides the blocks of the chain.
    EXPECT_EQ(1 + static_cast<int>(c.capacities.size()),
              archive.allocator.live_blocks);
  }
}

// With the first block full, a refused allocation makes central_dir_room return null with
// kOutOfMemory. The chain and its bytes are left untouched, and the next granted request goes on
// appending.
TEST(CentralDirectory, RefusedBlockLeavesItAsItWas) {
  MemoryArchive archive;
  std::string expected;
  AppendRecords(&archive.writer, {65536}, &expected);
  archive.allocator.RefuseRequestFromNow(1);
  EXPECT_EQ(nullptr, central_dir_room(&archive.writer, 1));
  EXPECT_EQ(WriterError::kOutOfMemory, archive.writer.last_error);
  EXPECT_EQ(std::vector<size_t>{65536}, BlockCapacities(archive.writer));
  EXPECT_EQ(expected, CentralDirBytes(archive.writer));
  // The next request is granted, and the directory goes on.
  AppendRecords(&archive.writer, {1}, &expected);
  EXPECT_EQ(expected, CentralDirBytes(archive.writer));
}

// A value equal to the classic field's all-ones maximum counts as not fitting. 65535 entries, or a
// directory size or offset of 0xFFFFFFFF, need the ZIP64 end records, while 65534 and 0xFFFFFFFE
// do not; any entry whose sizes went into ZIP64 fields needs them too.
TEST(WriterCore, Zip64EndRecordsExactlyWhereTheClassicEndCannotHoldAValue) {
  const struct {
    const char* what;
    uint64_t total_files;
    uint64_t cd_size;
    uint64_t cd_offset;
    bool zip64_sizes;
    bool zip64_end;
  } cases[] = {
      {"65534 entries", 65534, 100, 100, false, false},
      {"65535 entries", 65535, 100, 100, false, true},
      {"2^32 entries", 1ull << 32, 100, 100, false, true},
      {"central directory of 0xFFFFFFFE bytes", 1, 0xFFFFFFFE, 100, false,
       false},
      {"central directory of 0xFFFFFFFF bytes", 1, 0xFFFFFFFF, 100, false,
       true},
      {"central directory at 0xFFFFFFFE", 1, 100, 0xFFFFFFFE, false, false},
      {"central directory at 0xFFFFFFFF", 1, 100, 0xFFFFFFFF, false, true},
      {"an entry's sizes in ZIP64 fields", 1, 100, 100, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.zip64_end, needs_zip64_end(c.total_files, c.cd_size,
                                           c.cd_offset, c.zip64_sizes))
        << c.what;
  }
}

// The reserved prefix plus the 30 + 2 byte local header of "a/" puts the central directory at
// exactly 0x100000000. The ZIP64 end record (56 bytes), its locator (20) and the classic end (22)
// follow the 48-byte directory.
TEST(WriterCore, Zip64EndRecordsBytes) {
  // One directory entry "a/" whose central directory starts at 0x100000000.
  CountedArchive archive(0x100000000ull - 32);
  ASSERT_EQ(1, AddDirectory(&archive.writer, "a/"));
  const ArchiveBytes bytes = archive.Finish();
  const uint64_t cd_offset = 0x100000000ull;
  const uint64_t cd_size = 46 + 2;
  ASSERT_EQ(cd_offset + cd_size + 56 + 20 + 22, bytes.size());
  const unsigned char expected[] = {
      0x50, 0x4B, 0x06, 0x06,                          // ZIP64 end record
      0x2C, 0, 0, 0, 0, 0, 0, 0,                       // its size after this
      0x2D, 0x00, 0x2D, 0x00,                          // versions: 4.5
      0, 0, 0, 0, 0, 0, 0, 0,                          // disk numbers
      1, 0, 0, 0, 0, 0, 0, 0,                          // entries on the disk
      1, 0, 0, 0, 0, 0, 0, 0,                          // entries
      0x30, 0, 0, 0, 0, 0, 0, 0,                       // directory's size
      0, 0, 0, 0, 1, 0, 0, 0,                          // directory's offset
      0x50, 0x4B, 0x06, 0x07,                          // locator
      0, 0, 0, 0,                                      // disk of the record
      0x30, 0, 0, 0, 1, 0, 0, 0,                       // record's offset
      1, 0, 0, 0,                                      // total disks
      0x50, 0x4B, 0x05, 0x06,                          // end record
      0, 0, 0, 0,                                      // disk numbers
      0xFF, 0xFF, 0xFF, 0xFF,                          // entry counts
      0x30, 0, 0, 0,                                   // directory's size
      0xFF, 0xFF, 0xFF, 0xFF,                          // directory's offset
      0, 0,                                            // comment length
  };
  EXPECT_EQ(Hex(expected, sizeof expected),
            Hex(bytes.Get(cd_offset + cd_size, sizeof expected)));
  // ReadCatalog reports through zip64_end whether it found the ZIP64 end records.
  bool zip64_end = false;
  EXPECT_EQ(1u, ReadCatalog(bytes, &zip64_end).size());
  EXPECT_TRUE(zip64_end);
}

// Beside the ZIP64 end records, the classic one marks its counts, so that
// readers that look for those records only behind a marker find them, and
// holds the directory's size and offset where they fit its fields, for
// readers that know no ZIP64 end records.
TEST(WriterCore, ClassicEndRecordHoldsTheValuesThatFit) {
  // The counts are marked 0xFFFF whenever the ZIP64 records are written, even for one 5 GiB file.
  // The offset is marked only when it does not fit, and none of these directories is large enough
  // for its size to be marked.
  const struct {
    const char* what;
    uint64_t reserved_size;
    uint32_t directories;
    uint64_t file_size;  // of one more entry, a file; 0 for none
    bool zip64_end;
    uint16_t count;
    bool size_marked;
    bool offset_marked;
  } cases[] = {
      {"65534 entries", 32, 65534, 0, false, 65534, false, false},
      {"65535 entries", 32, 65535, 0, true, 0xFFFF, false, false},
      {"one 5 GiB file", 32, 0, 5ull << 30, true, 0xFFFF, false, false},
      {"central directory at 4 GiB", 0x100000000ull - 32, 1, 0, true,
       0xFFFF, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CountedArchive archive(c.reserved_size);
    for (uint32_t i = 0; i < c.directories; ++i) {
      ASSERT_EQ(1, AddDirectory(&archive.writer, "a/"));
    }
    if (c.file_size > 0) {
      platform::FileStatus status{};
      status.size = c.file_size;
      std::string name = "big";
      ASSERT_EQ(1, add_file_entry(&archive.writer, &name[0], status));
    }
    const ArchiveBytes bytes = archive.Finish();
    const std::string end = bytes.Get(bytes.size() - 22, 22);
    const auto* field = reinterpret_cast<const unsigned char*>(end.data());
    const uint64_t cd_offset = archive.writer.central_dir_offset;
    // The directory's size is worked back from the finished archive: its end minus the directory's
    // offset, the 22-byte classic end, and the 56 + 20 ZIP64 bytes when they are written.
    const uint64_t cd_size = archive.writer.archive_size - cd_offset - 22 -
                             (c.zip64_end ? 56 + 20 : 0);
    EXPECT_EQ(0x06054B50u, get_le32(field));
    EXPECT_EQ(c.count, get_le16(field + 8));
    EXPECT_EQ(c.count, get_le16(field + 10));
    EXPECT_EQ(c.size_marked ? 0xFFFFFFFFu : cd_size, get_le32(field + 12));
    EXPECT_EQ(c.offset_marked ? 0xFFFFFFFFu : cd_offset,
              get_le32(field + 16));
    // zip64_end starts as the opposite of the expected answer, so the check passes only if
    // ReadCatalog sets it.
    bool zip64_end = !c.zip64_end;
    EXPECT_EQ(c.directories + (c.file_size > 0 ? 1u : 0u),
              ReadCatalog(bytes, &zip64_end).size());
    EXPECT_EQ(c.zip64_end, zip64_end);
  }
}

// The central directory just below 4 GiB ends the archive as ever; from
// 0xFFFFFFFF on, the ZIP64 records hold its offset.
TEST(WriterCore, CentralDirectoryOffsetAtTheClassicLimit) {
  const struct {
    uint64_t cd_offset;
    bool zip64_end;
  } cases[] = {{0xFFFFFFFE, false}, {0xFFFFFFFF, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cd_offset);
    // The reserved prefix is the offset less the 32-byte local header of "a/", so the central
    // directory begins exactly at cd_offset and the entry's header begins at cd_offset - 32.
    CountedArchive archive(c.cd_offset - (30 + 2));
    ASSERT_EQ(1, AddDirectory(&archive.writer, "a/"));
    bool zip64_end = !c.zip64_end;
    const std::vector<CatalogEntry> entries =
        ReadCatalog(archive.Finish(), &zip64_end);
    EXPECT_EQ(c.zip64_end, zip64_end);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(c.cd_offset - 32, entries[0].local_header_offset);
    // The entry's header offset fits 32 bits in both cases, so its central record carries no extra
    // field; only the end records change at the limit.
    EXPECT_EQ("", entries[0].central_extra);
  }
}

// Entries go out in order, so the archive's file is never sought; a write
// anywhere else seeks once, and one where the last write ended does not.
TEST(WriterCore, FileSinkSeeksOnlyWhenTheOffsetIsNotThePosition) {
  // Three entries are written in order without a single seek. A write back at offset 0 then seeks
  // once, and the write at offset 1, where that one ended, needs no second seek.
  FakePlatform fake;
  platform::ScopedPlatform use(&fake);
  fake.AddFile("src/empty", 0);
  fake.AddFile("src/small", 3);
  ArchiveWriter writer{};
  ASSERT_EQ(1, open_archive_file(&writer, "out.zip"));
  ASSERT_EQ(1, AddFile(&writer, "empty", "src/empty"));
  ASSERT_EQ(1, AddFile(&writer, "small", "src/small"));
  ASSERT_EQ(1, AddDirectory(&writer, "sub/"));
  EXPECT_EQ(0, fake.SeekCount("out.zip"));
  const unsigned char zero = 0;
  ASSERT_EQ(1u, file_sink_write(&writer, 0, &zero, 1));
  ASSERT_EQ(1u, file_sink_write(&writer, 1, &zero, 1));
  EXPECT_EQ(1, fake.SeekCount("out.zip"));
  ASSERT_EQ(1, finish_archive(&writer));
  ASSERT_EQ(1, close_archive(&writer));
  EXPECT_EQ(3u, ReadCatalog(fake.Output("out.zip")).size());
}

// A failed create fails the open with kCreateFailed. A 10-byte limit cuts the 32-byte prefix and
// fails the open, and a 40-byte limit lets the prefix through but cuts the end record at 32..54,
// failing the finish. In every case the writer ends Idle with no state.
TEST(WriterCore, FileFailuresFailTheStepThatMeetsThem) {
  enum Step { kOpen, kFinish, kClose };
  const struct {
    const char* what;
    void (*arrange)(FakePlatform* fake);
    Step failing_step;
    WriterError error;
    ErrorKind system_error;
  } cases[] = {
      {"cannot create",
       [](FakePlatform* fake) {
         fake->FailCreate("out.zip", ErrorKind::kAccessDenied);
       },
       kOpen, WriterError::kCreateFailed, ErrorKind::kAccessDenied},
      {"room for part of the prefix",
       [](FakePlatform* fake) { fake->LimitOutput("out.zip", 10); },
       kOpen, WriterError::kWriteFailed, ErrorKind::kNoSpace},
      {"room for part of the end record",
       [](FakePlatform* fake) { fake->LimitOutput("out.zip", 40); },
       kFinish, WriterError::kWriteFailed, ErrorKind::kNoSpace},
      {"closing fails",
       [](FakePlatform* fake) { fake->FailClose("out.zip"); },
       kClose, WriterError::kCloseFailed, ErrorKind::kNoSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake;
    platform::ScopedPlatform use(&fake);
    c.arrange(&fake);
    ArchiveWriter writer{};
    int opened = open_archive_file(&writer, "out.zip");
    EXPECT_EQ(c.failing_step == kOpen ? 0 : 1, opened);
    if (opened) {
      // finish_archive returns 0 only in the case whose limit cuts the end record.
      EXPECT_EQ(c.failing_step == kFinish ? 0 : 1, finish_archive(&writer));
      if (c.failing_step == kFinish) {
        EXPECT_EQ(c.error, writer.last_error);
        EXPECT_EQ(c.system_error, writer.last_system_error.kind);
      }
      // Closing after a failed finish meets the same failure again.
      EXPECT_EQ(0, close_archive(&writer));
    }
    // For the open and close failures, the error is checked once the last step has run; the finish
    // case was checked right after finish_archive.
    if (c.failing_step != kFinish) {
      EXPECT_EQ(c.error, writer.last_error);
      EXPECT_EQ(c.system_error, writer.last_system_error.kind);
    }
    EXPECT_EQ(nullptr, writer.state);
    EXPECT_EQ(WriterMode::Idle, writer.mode);
  }
}

// Adds |count| file entries, of every payload kind, in a few directories,
// with times across the DOS range; one holds sizes that need ZIP64
// fields, and the one at |longest| the longest name an entry may have, a
// record larger than a first block. Returns how much room the central
// directory's blocks took at most.
uint64_t AddSpilledEntries(ArchiveWriter* writer, int count, int longest) {
  // Sizes cycle through 0..5, except the entry at count / 3, which is 5 GiB and so needs ZIP64
  // fields. Times rise by 86413 seconds per entry from 315532800. most_room keeps the largest
  // central_dir.room seen after any add.
  uint64_t most_room = 0;
  for (int i = 0; i < count; ++i) {
    std::string name = "dir" + std::to_string(i % 7) + "/file" +
                       std::to_string(i) + ".txt";
    if (i == longest) name = std::string(kMaxNameLength, 'n');
    platform::FileStatus status;
    status.size = i == count / 3 ? 5ull << 30 : static_cast<uint64_t>(i % 6);
    status.modification_time = 315532800 + 86413ll * i;
    EXPECT_EQ(1, add_file_entry(writer, &name[0], status)) << i;
    most_room = std::max(most_room, writer->state->central_dir.room);
  }
  return most_room;
}

// Each case is written twice, once with the scratch file refused and once allowed, and the two
// archives must be equal byte for byte. A bound of 0 keeps the writer's own limit, and the
// 300-entry case never spills under it.
TEST(CentralDirectorySpill, SpilledCatalogueEqualsTheOneKeptInMemory) {
  const struct {
    const char* what;
    uint64_t bound;  // 0: the writer's own
    int entries;
    int longest;  // the entry with the longest name, or -1
    bool spilled;
  } cases[] = {
      {"a small catalogue never touches the scratch file", 0, 300, -1, false},
      // Blocks of 64 and 128 KiB; the longest record needs the second
      // block again after a spill.
      {"spilled many times", 200 << 10, 20000, 12345, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string archives[2];
    for (bool in_memory : {true, false}) {
      FakePlatform fake;
      platform::ScopedPlatform use(&fake);
      // Refusing the scratch file leaves the whole central directory in memory, which makes the
      // reference archive.
      if (in_memory) fake.RefuseScratchFile("out.zip");
      ArchiveWriter writer{};
      writer.central_dir_memory = c.bound;
      ASSERT_EQ(1, open_archive_file(&writer, "out.zip"));
      const uint64_t most_room =
          AddSpilledEntries(&writer, c.entries, c.longest);
      ASSERT_EQ(1, finish_archive(&writer));
      EXPECT_EQ(1, close_archive(&writer));
      // Indexing by the bool puts the in-memory archive at 1 and the spilled one at 0.
      archives[in_memory] = fake.Output("out.zip");
      if (!in_memory) {
        EXPECT_EQ(c.spilled, !fake.ScratchBytes("out.zip").empty());
        if (c.spilled) {
          // Even with spills, the room the blocks took never passes the bound given.
          EXPECT_LE(most_room, c.bound);
        }
      }
    }
    EXPECT_EQ(archives[1].size(), archives[0].size());
    EXPECT_TRUE(archives[1] == archives[0]) << "the archives differ";
    EXPECT_EQ(static_cast<size_t>(c.entries), ReadCatalog(archives[0]).size());
  }
}

// A first run measures where the entries end. The next two then cut the scratch file while entries
// are added, and cut the archive while the scratch file is copied into it at finish.
TEST(CentralDirectorySpill, ScratchFileFailuresAreTheArchives) {
  constexpr uint64_t kBound = 64 << 10;
  constexpr int kEntries = 5000;
  // Where the entries end, in an archive whose scratch file has room.
  uint64_t entries_end = 0;
  {
    FakePlatform fake;
    platform::ScopedPlatform use(&fake);
    ArchiveWriter writer{};
    writer.central_dir_memory = kBound;
    ASSERT_EQ(1, open_archive_file(&writer, "out.zip"));
    AddSpilledEntries(&writer, kEntries, -1);
    entries_end = writer.archive_size;
    // Closing's result is left unchecked here; this run only measures entries_end.
    close_archive(&writer);
  }

  // The scratch file full while the entries are added: the entry that
  // needs it fails, and is not counted.
  {
    FakePlatform fake;
    platform::ScopedPlatform use(&fake);
    fake.LimitScratchFile("out.zip", 100 << 10);
    ArchiveWriter writer{};
    writer.central_dir_memory = kBound;
    ASSERT_EQ(1, open_archive_file(&writer, "out.zip"));
    int added = 0;
    for (; added < kEntries; ++added) {
      std::string name = "f" + std::to_string(added);
      // The add that needs the full scratch file fails and is not counted, so total_files equals
      // the adds that succeeded.
      if (!add_file_entry(&writer, &name[0], platform::FileStatus{})) break;
    }
    EXPECT_LT(added, kEntries);
    EXPECT_EQ(static_cast<uint64_t>(added), writer.total_files);
    EXPECT_EQ(WriterError::kWriteFailed, writer.last_error);
    EXPECT_EQ(ErrorKind::kNoSpace, writer.last_system_error.kind);
    close_archive(&writer);
  }

  // The archive full while the scratch file is copied into it: finishing
  // fails, and so does closing after it.
  {
    FakePlatform fake;
    platform::ScopedPlatform use(&fake);
    // The archive has room for 1000 bytes past the entries, while the scratch file holds more than
    // that, so the copy at finish runs out of space.
    fake.LimitOutput("out.zip", entries_end + 1000);
    ArchiveWriter writer{};
    writer.central_dir_memory = kBound;
    ASSERT_EQ(1, open_archive_file(&writer, "out.zip"));
    AddSpilledEntries(&writer, kEntries, -1);
    ASSERT_GT(fake.ScratchBytes("out.zip").size(), 1000u);
    EXPECT_EQ(0, finish_archive(&writer));
    EXPECT_EQ(WriterError::kWriteFailed, writer.last_error);
    EXPECT_EQ(ErrorKind::kNoSpace, writer.last_system_error.kind);
    // The failed finish leaves the writer in Writing mode, and closing then fails as well.
    EXPECT_EQ(WriterMode::Writing, writer.mode);
    EXPECT_EQ(0, close_archive(&writer));
  }
}
