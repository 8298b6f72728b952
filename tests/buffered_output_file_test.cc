#include "platform/buffered_output_file.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/fake/fake_platform.h"

namespace {

using platform::BufferedOutputFile;
using platform::OutputFile;

// Replays the same positional writes on a plain file and on a buffered one
// and compares what reaches the disk.
class BufferedOutputFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<OutputFile> backing;
    ASSERT_TRUE(fake_.CreateOutputFile("plain", &plain_).ok());
    ASSERT_TRUE(fake_.CreateOutputFile("buffered", &backing).ok());
    buffered_.reset(new BufferedOutputFile(std::move(backing), kCapacity));
  }

  void WriteAt(uint64_t offset, const std::string& bytes) {
    for (OutputFile* file : {plain_.get(), buffered_.get()}) {
      ASSERT_TRUE(file->Seek(offset).ok());
      size_t written = 0;
      ASSERT_TRUE(file->Write(bytes.data(), bytes.size(), &written).ok());
      ASSERT_EQ(bytes.size(), written);
    }
  }

  void CloseBoth() {
    ASSERT_TRUE(plain_->Close().ok());
    ASSERT_TRUE(buffered_->Close().ok());
  }

  static constexpr size_t kCapacity = 64;
  platform::FakePlatform fake_;
  std::unique_ptr<OutputFile> plain_;
  std::unique_ptr<OutputFile> buffered_;
};

TEST_F(BufferedOutputFileTest, HeaderPatchedInsideAndOutsideTheWindow) {
  WriteAt(0, std::string(32, '\0'));
  // An entry whose header is patched while it is still buffered.
  WriteAt(32, std::string(30, '\0'));
  WriteAt(62, "name");
  WriteAt(32, std::string(30, 'H'));
  // An entry that crosses the end of the window: its header was written out
  // before it is patched.
  WriteAt(66, std::string(30, '\0'));
  WriteAt(96, std::string(40, 'n'));
  WriteAt(66, std::string(30, 'h'));
  // Larger than the whole buffer, then a write past the end, leaving a gap.
  WriteAt(136, std::string(200, 'c'));
  WriteAt(400, "end");
  CloseBoth();
  EXPECT_EQ(fake_.Output("plain"), fake_.Output("buffered"));
  EXPECT_EQ(403u, fake_.Output("buffered").size());
}

TEST_F(BufferedOutputFileTest, RandomEntrySequencesMatchThePlainFile) {
  std::mt19937 random(7);
  uint64_t end = 0;
  for (int entry = 0; entry < 500; ++entry) {
    size_t name_length = random() % 90;
    size_t payload_length = random() % 3 == 0 ? random() % 150 : 0;
    uint64_t header_at = end;
    WriteAt(header_at, std::string(30, '\0'));
    WriteAt(header_at + 30, std::string(name_length, 'a' + entry % 26));
    WriteAt(header_at + 30 + name_length, std::string(payload_length, 'p'));
    WriteAt(header_at, std::string(30, 'A' + entry % 26));
    end = header_at + 30 + name_length + payload_length;
  }
  CloseBoth();
  EXPECT_EQ(fake_.Output("plain"), fake_.Output("buffered"));
}

TEST_F(BufferedOutputFileTest, WritesInOrderNeedNoSeeks) {
  for (int i = 0; i < 100; ++i) WriteAt(i * 10u, std::string(10, 'x'));
  CloseBoth();
  EXPECT_EQ(0, fake_.SeekCount("buffered"));
}

TEST(BufferedOutputFile, AFailedWriteOutIsReportedAndKept) {
  platform::FakePlatform fake;
  fake.LimitOutput("full", 100);
  std::unique_ptr<OutputFile> backing;
  ASSERT_TRUE(fake.CreateOutputFile("full", &backing).ok());
  BufferedOutputFile file(std::move(backing), 64);
  std::string block(60, 'x');
  size_t written = 0;
  EXPECT_TRUE(file.Write(block.data(), block.size(), &written).ok());
  EXPECT_TRUE(file.Write(block.data(), block.size(), &written).ok());
  // The third block needs room: the second cannot be written out whole.
  EXPECT_FALSE(file.Write(block.data(), block.size(), &written).ok());
  EXPECT_EQ(0u, written);
  EXPECT_FALSE(file.Flush().ok());
  EXPECT_FALSE(file.Close().ok());
}

}  // namespace
