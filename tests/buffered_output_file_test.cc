/*
 * Checks that a BufferedOutputFile, wrapped around an OutputFile from a fake platform with a
 * 64-byte buffer, writes every appended byte in order. The fake records each file's bytes and its
 * seek count, so each test can compare what reached the file against what was appended. Further
 * cases cover writes that take fewer bytes than asked, a Seek that first writes out the buffer,
 * and a failure that every later call then reports.
 */
#include "platform/buffered_output_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace {

using platform::BufferedOutputFile;
using platform::OutputFile;

// Case sizes sit around this capacity: 63, 64, one past it, and more than three times it.
constexpr size_t kCapacity = 64;

class BufferedOutputFileTest : public testing::Test {
 protected:
  std::unique_ptr<BufferedOutputFile> Open(const std::string& path) {
    std::unique_ptr<OutputFile> file;
    EXPECT_TRUE(fake_.CreateOutputFile(path, &file).ok());
    return std::make_unique<BufferedOutputFile>(
        std::move(file), std::make_unique<unsigned char[]>(kCapacity),
        kCapacity);
  }

  platform::FakePlatform fake_;
};

// Appends of every size against the buffer's: filling it exactly, crossing
// its end, and larger than all of it.
TEST_F(BufferedOutputFileTest, AppendsReachTheFileInOrderWithoutSeeks) {
  const std::vector<std::vector<size_t>> cases = {
      {10, 10, 10}, {64}, {63, 2}, {64, 64, 1}, {200}, {30, 200, 5},
      {0, 64, 0, 130, 63},
  };
  for (const auto& sizes : cases) {
    std::string path = "out";
    std::string expected;
    // Each case gets its own file and trace label, e.g. {63, 2} gives "out-63-2".
    for (size_t size : sizes) path += "-" + std::to_string(size);
    SCOPED_TRACE(path);
    auto file = Open(path);
    for (size_t size : sizes) {
      // The letter follows the bytes already written, so a block written out of order shows: after
      // 10 bytes the next block is all 'k'.
      std::string bytes(size, static_cast<char>('a' + expected.size() % 26));
      ASSERT_TRUE(file->Append(bytes.data(), bytes.size()).ok());
      expected += bytes;
      EXPECT_EQ(expected.size(), file->Position());
    }
    ASSERT_TRUE(file->Close().ok());
    EXPECT_EQ(expected, fake_.Output(path));
    // Appends alone must never move the file.
    EXPECT_EQ(0, fake_.SeekCount(path));
  }
}

TEST_F(BufferedOutputFileTest, WritesThatTakeLessAreRepeatedForTheRest) {
  // Writes to "out" take less than asked, so each must be repeated until all the bytes are in.
  fake_.ShortenWrites("out", 7);
  auto file = Open("out");
  std::string expected;
  for (size_t size : {50, 100, 3}) {
    std::string bytes(size, static_cast<char>('a' + size % 26));
    ASSERT_TRUE(file->Append(bytes.data(), bytes.size()).ok());
    expected += bytes;
  }
  ASSERT_TRUE(file->Close().ok());
  EXPECT_EQ(expected, fake_.Output("out"));
}

TEST_F(BufferedOutputFileTest, SeekWritesOutTheBufferThenMovesTheFile) {
  auto file = Open("out");
  ASSERT_TRUE(file->Append("abcdef", 6).ok());
  // "abcdef" reaches the file before the move, and "XY" then overwrites "cd".
  ASSERT_TRUE(file->Seek(2).ok());
  EXPECT_EQ("abcdef", fake_.Output("out"));
  EXPECT_EQ(2u, file->Position());
  ASSERT_TRUE(file->Append("XY", 2).ok());
  EXPECT_EQ(4u, file->Position());
  ASSERT_TRUE(file->Close().ok());
  EXPECT_EQ("abXYef", fake_.Output("out"));
  EXPECT_EQ(1, fake_.SeekCount("out"));
}

TEST_F(BufferedOutputFileTest, AFailedWriteOutIsKeptAndNothingMoreIsWritten) {
  // Two 60-byte blocks cannot both fit in this 100-byte limit.
  fake_.LimitOutput("full", 100);
  auto file = Open("full");
  const std::string block(60, 'x');
  EXPECT_TRUE(file->Append(block.data(), block.size()).ok());
  // The second block does not fit beside the first, which goes out.
  EXPECT_TRUE(file->Append(block.data(), block.size()).ok());
  EXPECT_EQ(60u, fake_.Output("full").size());
  // The second goes out in turn, and only part of it finds room.
  EXPECT_FALSE(file->Append(block.data(), block.size()).ok());
  EXPECT_EQ(100u, fake_.Output("full").size());
  // After the failure every call fails, and the file keeps only the 100 bytes that fit.
  EXPECT_FALSE(file->Append("y", 1).ok());
  EXPECT_FALSE(file->Flush().ok());
  EXPECT_FALSE(file->Seek(0).ok());
  EXPECT_FALSE(file->Close().ok());
  EXPECT_EQ(std::string(100, 'x'), fake_.Output("full"));
  EXPECT_EQ(0, fake_.SeekCount("full"));
}

}  // namespace
