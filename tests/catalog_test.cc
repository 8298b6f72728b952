#include "app/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/exit_status.h"
#include "archive/le_coding.h"
#include "archive/writer_internal.h"
#include "platform/fake/fake_platform.h"

namespace {

using Lines = std::vector<std::string>;

class CatalogTest : public testing::Test {
 protected:
  int Run(const std::string& source, const std::string& archive) {
    std::vector<std::string> arguments = {"zipcatalog", source, archive};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    return run_catalog(static_cast<int>(argv.size()), argv.data());
  }

  // How many entries the end record of |archive| counts.
  uint16_t EntryCount(const std::string& archive) {
    // The end record is last but for its comment.
    const std::string& bytes = fake_.Output(archive);
    size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos || bytes.size() < end + kEndRecordSize) {
      return 0;
    }
    return get_le16(reinterpret_cast<const unsigned char*>(bytes.data()) +
                    end + 10);
  }

  bool Reported(const std::string& prefix) {
    for (const std::string& line : fake_.stderr_lines()) {
      if (line.rfind("zipcatalog: " + prefix, 0) == 0) return true;
    }
    return false;
  }

  platform::FakePlatform fake_;
  platform::ScopedPlatform use_{&fake_};
};

TEST_F(CatalogTest, CloseFailureFailsTheRun) {
  fake_.AddFile("data/a", 1);
  fake_.FailClose("out.zip");
  EXPECT_EQ(kExitFailed, Run("data", "out.zip"));
  EXPECT_TRUE(Reported("out.zip: ")) << testing::PrintToString(
      fake_.stderr_lines());
}

TEST_F(CatalogTest, WriteFailureEndsTheWalkWithOneMessageNamingTheArchive) {
  // More than the archive's buffer holds, so that it is written out during
  // the walk; the file has room for the prefix and part of the first entry.
  const std::string long_name(60000, 'n');
  for (size_t i = 0; i <= kArchiveBufferSize / long_name.size(); ++i) {
    fake_.AddFile("data/" + std::to_string(i) + long_name, 1);
  }
  fake_.AddFile("data/s/d", 1);
  fake_.LimitOutput("out.zip", kReservedPrefixSize + 40);
  EXPECT_EQ(kExitFailed, Run("data", "out.zip"));
  EXPECT_EQ((Lines{"zipcatalog: out.zip: cannot write: no space left"}),
            fake_.stderr_lines());
  // Nothing is attempted after the failure: no further directory is walked.
  EXPECT_EQ((Lines{""}), fake_.stdout_lines());
}

TEST_F(CatalogTest, ArchiveHeldByAnotherRunIsLeftAsItIs) {
  fake_.AddFile("data/a", 1);
  fake_.FailCreate("out.zip", platform::ErrorKind::kInUse);
  EXPECT_EQ(kExitFailed, Run("data", "out.zip"));
  EXPECT_EQ((Lines{"zipcatalog: out.zip: in use by another process"}),
            fake_.stderr_lines());
  EXPECT_EQ(Lines{}, fake_.stdout_lines());
}

TEST_F(CatalogTest, FailedStandardOutputIsReportedOnceAndTheArchiveFinished) {
  fake_.AddFile("data/a", 1);
  fake_.AddFile("data/s/b", 1);
  fake_.AddFile("data/t/c", 1);
  fake_.FailOutputAfter(1, platform::ErrorKind::kOther);
  EXPECT_EQ(kExitSkipped, Run("data", "out.zip"));
  EXPECT_EQ((Lines{"zipcatalog: standard output: unknown error"}),
            fake_.stderr_lines());
  EXPECT_EQ(5u, EntryCount("out.zip"));
}

TEST_F(CatalogTest, EntryLimitIsReportedOnceWithWhatItKeptOut) {
  // One file, one directory and its file more than the archive can hold.
  for (uint32_t i = 0; i <= kMaxEntries; ++i) {
    fake_.AddFile("data/f" + std::to_string(i), 0);
  }
  fake_.AddFile("data/sub/x", 0);
  EXPECT_EQ(kExitSkipped, Run("data", "out.zip"));
  EXPECT_EQ(kMaxEntries, EntryCount("out.zip"));
  EXPECT_EQ((Lines{"", "sub/"}), fake_.stdout_lines());
  const Lines& errors = fake_.stderr_lines();
  ASSERT_EQ(1u, errors.size()) << testing::PrintToString(errors);
  EXPECT_NE(std::string::npos, errors[0].find(" 3 ")) << errors[0];
}

TEST_F(CatalogTest, StandardStreamsThatAreTheArchiveAreSetAside) {
  using Stream = platform::Platform::StandardStream;
  fake_.AddFile("data/s/a", 1);
  fake_.AddFile("data/t/b", 1);
  fake_.SetStandardStreamFile(Stream::kOutput, "out.zip");
  EXPECT_EQ(kExitCatalogued, Run("data", "out.zip"));
  EXPECT_EQ(Lines{}, fake_.stdout_lines());
  EXPECT_EQ((Lines{"zipcatalog: standard output is the archive; directory "
                   "lines are not written"}),
            fake_.stderr_lines());
  EXPECT_EQ(4u, EntryCount("out.zip"));
}

TEST_F(CatalogTest, MessagesAreNotWrittenIntoTheArchive) {
  using Stream = platform::Platform::StandardStream;
  fake_.AddFile("data/a", 1);
  fake_.AddFile("data/unreadable", 1);
  fake_.FailOpen("data/unreadable", platform::ErrorKind::kAccessDenied);
  fake_.SetStandardStreamFile(Stream::kError, "out.zip");
  EXPECT_EQ(kExitSkipped, Run("data", "out.zip"));
  EXPECT_EQ(Lines{}, fake_.stderr_lines());
  EXPECT_EQ((Lines{""}), fake_.stdout_lines());
  EXPECT_EQ(1u, EntryCount("out.zip"));
}

TEST_F(CatalogTest, InterruptionFinishesTheArchiveAsAPartialCatalogue) {
  fake_.AddFile("data/a", 1);
  fake_.AddFile("data/b", 1);
  fake_.AddFile("data/s/c", 1);
  fake_.AddFile("data/t/d", 1);
  // The walk checks before each entry: two go in.
  fake_.InterruptAfter(2);
  EXPECT_EQ(kExitSkipped, Run("data", "out.zip"));
  EXPECT_TRUE(fake_.ended_as_interrupted());
  EXPECT_EQ((Lines{"zipcatalog: interrupted; the archive holds only what "
                   "was catalogued before"}),
            fake_.stderr_lines());
  EXPECT_EQ(2u, EntryCount("out.zip"));
  const std::string comment = "zipcatalog: interrupted; this catalogue is partial";
  const std::string& bytes = fake_.Output("out.zip");
  ASSERT_GT(bytes.size(), comment.size());
  EXPECT_EQ(comment, bytes.substr(bytes.size() - comment.size()));
}

TEST_F(CatalogTest, ExhaustedMemoryEndsTheWalkWithOneMessage) {
  fake_.AddFile("data/a", 1);
  fake_.AddFile("data/s/b", 1);
  fake_.AddFile("data/t/c", 1);
  fake_.AddFile("data/u/d", 1);
  fake_.ExhaustMemoryConverting("t");
  EXPECT_EQ(kExitSkipped, Run("data", "out.zip"));
  EXPECT_EQ((Lines{"zipcatalog: out of memory; the archive holds only what "
                   "was catalogued before"}),
            fake_.stderr_lines());
  // What went in before stays, and the archive is finished.
  EXPECT_EQ(3u, EntryCount("out.zip"));
}

TEST_F(CatalogTest, ListingThatCannotBeHeldIsReportedAndTheWalkGoesOn) {
  fake_.AddFile("data/s/b", 1);
  fake_.AddFile("data/t/c", 1);
  fake_.ExhaustMemoryListing("data/s");
  EXPECT_EQ(kExitSkipped, Run("data", "out.zip"));
  EXPECT_EQ((Lines{"zipcatalog: data/s/: cannot list directory: out of "
                   "memory"}),
            fake_.stderr_lines());
  EXPECT_EQ(3u, EntryCount("out.zip"));
}

TEST_F(CatalogTest, NamesThatCannotBeConvertedFailTheRunBeforeAnything) {
  fake_.AddFile("data/a", 1);
  fake_.FailPreparation(platform::ErrorKind::kNoMemory);
  EXPECT_EQ(kExitFailed, Run("data", "out.zip"));
  EXPECT_EQ((Lines{"zipcatalog: cannot convert names to Windows-1251: out of "
                   "memory"}),
            fake_.stderr_lines());
  EXPECT_EQ("", fake_.Output("out.zip"));
}

}  // namespace
