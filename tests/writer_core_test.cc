#include <gtest/gtest.h>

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
  std::string expected(32, '\0');
  expected += std::string("PK\x05\x06", 4) + std::string(18, '\0');
  EXPECT_EQ(expected, fake.Output("out.zip"));
}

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
  const uint32_t central_dir_size = (46 + 1) + (46 + 4);
  const std::string& archive = fake.Output("out.zip");
  ASSERT_EQ(first_central_record + central_dir_size + 22, archive.size());
  EXPECT_EQ("PK\x01\x02", archive.substr(first_central_record, 4));
  const auto* end = reinterpret_cast<const unsigned char*>(archive.data()) +
                    archive.size() - 22;
  EXPECT_EQ(2u, get_le16(end + 8));
  EXPECT_EQ(2u, get_le16(end + 10));
  EXPECT_EQ(central_dir_size, get_le32(end + 12));
  EXPECT_EQ(first_central_record, get_le32(end + 16));
}

TEST(WriterCore, FinishingAWriterThatIsNotWritingFailsAndWritesNothing) {
  MemorySink sink;
  ArchiveWriter writer{};
  writer.write = MemorySink::Write;
  writer.io_opaque = &sink;
  EXPECT_EQ(0, finish_archive(&writer));
  EXPECT_EQ(WriterError::kInvalidState, writer.last_error);
  EXPECT_EQ(0, sink.writes);

  ASSERT_EQ(1, begin_archive(&writer, kReservedPrefixSize));
  ASSERT_EQ(1, finish_archive(&writer));
  const int writes_when_finished = sink.writes;
  EXPECT_EQ(0, finish_archive(&writer));
  EXPECT_EQ(WriterError::kInvalidState, writer.last_error);
  EXPECT_EQ(writes_when_finished, sink.writes);
  EXPECT_EQ(WriterMode::Finished, writer.mode);
  EXPECT_EQ(1, close_archive(&writer));
}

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
  FakePlatform fake;
  platform::ScopedPlatform use(&fake);
  MemoryArchive archive;
  EXPECT_EQ(0, open_archive_file(&archive.writer, "out.zip"));
  EXPECT_EQ(WriterError::kInvalidState, archive.writer.last_error);
  ASSERT_EQ(1, AddDirectory(&archive.writer, "sub/"));
  EXPECT_EQ(1u, ReadCatalog(archive.Finish()).size());
}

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

TEST(GrowableArray, CapacityStartsAtOneAndDoubles) {
  CountingAllocator allocator;
  ArchiveWriter writer{};
  allocator.InstallIn(&writer);
  GrowableArray array{nullptr, 0, 0, sizeof(uint32_t)};
  const struct {
    uint32_t count;
    uint32_t capacity;
  } appends[] = {{1, 1}, {1, 2}, {1, 4}, {1, 4}, {3, 8}, {9, 16}, {0, 16}};
  std::vector<uint32_t> expected;
  for (const auto& append : appends) {
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < append.count; ++i) {
      values.push_back(static_cast<uint32_t>(expected.size() + 1000));
      expected.push_back(values.back());
    }
    ASSERT_EQ(1, growable_array_append(&writer, &array, values.data(),
                                       append.count));
    EXPECT_EQ(expected.size(), array.size);
    EXPECT_EQ(append.capacity, array.capacity) << "after " << array.size;
  }
  const auto* data = static_cast<const uint32_t*>(array.data);
  EXPECT_EQ(expected, std::vector<uint32_t>(data, data + array.size));
  writer.release(writer.alloc_opaque, array.data);
}

TEST(GrowableArray, FailedGrowthLeavesTheArrayAsItWas) {
  CountingAllocator allocator;
  ArchiveWriter writer{};
  allocator.InstallIn(&writer);
  GrowableArray array{nullptr, 0, 0, 1};
  ASSERT_EQ(1, growable_array_append(&writer, &array, "ab", 2));
  void* block = array.data;

  allocator.RefuseRequestFromNow(1);
  EXPECT_EQ(0, growable_array_append(&writer, &array, "c", 1));
  EXPECT_EQ(WriterError::kOutOfMemory, writer.last_error);
  EXPECT_EQ(block, array.data);
  EXPECT_EQ(2u, array.size);
  EXPECT_EQ(2u, array.capacity);
  EXPECT_EQ("ab", std::string(static_cast<const char*>(array.data), 2));
  writer.release(writer.alloc_opaque, array.data);
  EXPECT_EQ(0, allocator.live_blocks);
}

// Entries go out in order, so the archive's file is never sought; a write
// anywhere else seeks once, and one where the last write ended does not.
TEST(WriterCore, FileSinkSeeksOnlyWhenTheOffsetIsNotThePosition) {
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
      EXPECT_EQ(c.failing_step == kFinish ? 0 : 1, finish_archive(&writer));
      if (c.failing_step == kFinish) {
        EXPECT_EQ(c.error, writer.last_error);
        EXPECT_EQ(c.system_error, writer.last_system_error.kind);
      }
      // Closing after a failed finish meets the same failure again.
      EXPECT_EQ(0, close_archive(&writer));
    }
    if (c.failing_step != kFinish) {
      EXPECT_EQ(c.error, writer.last_error);
      EXPECT_EQ(c.system_error, writer.last_system_error.kind);
    }
    EXPECT_EQ(nullptr, writer.state);
    EXPECT_EQ(WriterMode::Idle, writer.mode);
  }
}
