#include <gtest/gtest.h>

#include "archive/archive_writer.h"
#include "platform/fake/fake_platform.h"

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
