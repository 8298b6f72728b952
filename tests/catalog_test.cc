#include "app/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/exit_status.h"
#include "archive/writer_internal.h"
#include "platform/fake/fake_platform.h"
#include "writer_test_util.h"

namespace {

using Lines = std::vector<std::string>;

class CatalogTest : public testing::Test {
 protected:
  int Run(const std::string& source, const std::string& archive) {
    return RunWith({"zipcatalog", source, archive});
  }

  int RunWith(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    return run_catalog(static_cast<int>(argv.size()), argv.data());
  }

  // How many entries |archive| holds, partial or whole.
  size_t EntryCount(const std::string& archive) {
    std::string comment;
    return ReadCatalog(fake_.Output(archive), nullptr, &comment).size();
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

TEST_F(CatalogTest, HelpIsAskedForByEveryBuildsSpellingsAndTheSystemsOwn) {
  const std::string usage = "usage: zipcatalog [-j N] SOURCE_DIR ARCHIVE";
  struct Case {
    std::string system_option;  // none, or Windows' own
    std::string argument;
    int status;
  };
  const Case cases[] = {
      {"", "--help", kExitCatalogued},  {"", "-h", kExitCatalogued},
      {"", "/?", kExitFailed},          {"/?", "--help", kExitCatalogued},
      {"/?", "-h", kExitCatalogued},    {"/?", "/?", kExitCatalogued},
      {"/?", "-?", kExitFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("system option '" + c.system_option + "', argument " +
                 c.argument);
    platform::FakePlatform fake;
    platform::ScopedPlatform use{&fake};
    fake.SetSystemHelpOption(c.system_option);
    EXPECT_EQ(c.status, RunWith({"zipcatalog", c.argument}));
    if (c.status == kExitCatalogued) {
      ASSERT_FALSE(fake.stdout_lines().empty());
      EXPECT_EQ(usage, fake.stdout_lines().front());
      EXPECT_EQ(Lines{}, fake.stderr_lines());
    } else {
      EXPECT_EQ(Lines{}, fake.stdout_lines());
      EXPECT_EQ(Lines{"zipcatalog: " + usage}, fake.stderr_lines());
    }
  }
}

// The help names the system's own help option and where its documentation
// is: Windows has /? and no manual pages.
TEST_F(CatalogTest, HelpNamesTheSystemsOwnOptionAndDocumentation) {
  struct Case {
    std::string system_option;
    std::string documentation;
    Lines help;
  };
  const Lines description = {
      "usage: zipcatalog [-j N] SOURCE_DIR ARCHIVE",
      "",
      "Writes ARCHIVE, a ZIP file whose central directory lists every file",
      "(name, modification time, size) and every directory under SOURCE_DIR.",
      "",
      "  -j N, --jobs=N  at most N workers (0 to 1024) scan ahead of the",
      "                  writer, fewer where the limits leave less room;",
      "                  0: one makes the writer's calls alone. Options go",
      "                  before SOURCE_DIR, with three or more arguments.",
      "",
  };
  auto help = [&description](const std::string& options, Lines details) {
    Lines lines = description;
    lines.insert(lines.begin() + 1, "       zipcatalog " + options);
    lines.insert(lines.end(), details.begin(), details.end());
    return lines;
  };
  const Case cases[] = {
      {"", "the manual page zipcatalog(1) or the README",
       help("--help | -h | --version",
            {"No file data is ever read. See the manual page zipcatalog(1) "
             "or the",
             "README for the details."})},
      {"/?", "the README",
       help("--help | -h | /? | --version",
            {"No file data is ever read. See the README for the details."})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("system option '" + c.system_option + "'");
    platform::FakePlatform fake;
    platform::ScopedPlatform use{&fake};
    fake.SetSystemHelpOption(c.system_option);
    fake.SetDocumentation(c.documentation);
    EXPECT_EQ(kExitCatalogued, RunWith({"zipcatalog", "--help"}));
    EXPECT_EQ(c.help, fake.stdout_lines());
  }
}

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
  EXPECT_TRUE(fake_.OutputClosed("out.zip"));
}

TEST_F(CatalogTest, RefusedArchiveIsLeftAsItIsAndSaidWhy) {
  const std::pair<platform::ErrorKind, const char*> cases[] = {
      {platform::ErrorKind::kInUse, "in use by another process"},
      {platform::ErrorKind::kNotDiskFile, "not a disk file"},
      {platform::ErrorKind::kTerminal,
       "is a terminal; the archive would be binary on the screen"},
      {platform::ErrorKind::kStandardOutput, "is also standard output"},
  };
  for (const auto& refusal : cases) {
    platform::FakePlatform fake;
    platform::ScopedPlatform use(&fake);
    fake.AddFile("data/a", 1);
    fake.FailCreate("out.zip", refusal.first);
    EXPECT_EQ(kExitFailed, Run("data", "out.zip"));
    EXPECT_EQ((Lines{std::string("zipcatalog: out.zip: ") + refusal.second}),
              fake.stderr_lines());
    EXPECT_EQ(Lines{}, fake.stdout_lines());
  }
}

// Where a standard stream of the run holds the archive's file, which then
// cannot be taken, the refusal is said on the other stream, unless that is
// the same file: nothing is written into the archive's file.
TEST_F(CatalogTest, ArchiveHeldByAStandardStreamIsRefusedOnTheOther) {
  using Stream = platform::Platform::StandardStream;
  struct Case {
    platform::ErrorKind holder;
    std::string output_file;
    std::string error_file;
    Lines output;
    Lines error;
  };
  const Case cases[] = {
      {platform::ErrorKind::kStandardOutput, "out.zip", "", {},
       {"zipcatalog: out.zip: is also standard output"}},
      {platform::ErrorKind::kStandardError, "", "out.zip",
       {"zipcatalog: out.zip: is also standard error"}, {}},
      {platform::ErrorKind::kStandardError, "out.zip", "out.zip", {}, {}},
      {platform::ErrorKind::kStandardOutput, "out.zip", "out.zip", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::DescribeKind(c.holder) + (", standard output on '" +
                 c.output_file + "', error on '" + c.error_file + "'"));
    platform::FakePlatform fake;
    platform::ScopedPlatform use(&fake);
    fake.AddFile("data/a", 1);
    fake.AddFile("out.zip", 0);
    fake.FailCreate("out.zip", c.holder);
    fake.SetStandardStreamFile(Stream::kOutput, c.output_file);
    fake.SetStandardStreamFile(Stream::kError, c.error_file);
    EXPECT_EQ(kExitFailed, Run("data", "out.zip"));
    EXPECT_EQ(c.output, fake.stdout_lines());
    EXPECT_EQ(c.error, fake.stderr_lines());
  }
}

// A system that could not give 128-bit file IDs for one of the two sides
// gives narrow identities there; the archive must still know itself.
TEST_F(CatalogTest, TheArchiveKnowsItselfWhicheverSideWasIdentifiedNarrowly) {
  for (const char* narrow : {"arch/out.zip", "data/link/out.zip"}) {
    platform::FakePlatform fake;
    platform::ScopedPlatform use(&fake);
    fake.AddFile("data/a", 1);
    fake.AddFile("arch/before", 1);
    fake.AddDirectoryLink("data/link", "arch");
    fake.GiveNarrowIdentity(narrow);
    EXPECT_EQ(kExitCatalogued, Run("data", "arch/out.zip")) << narrow;
    EXPECT_EQ((Lines{"zipcatalog: data/link/out.zip: is the archive being "
                     "written; not catalogued"}),
              fake.stderr_lines())
        << narrow;
  }
}

// Windows lists a file deleted on close until it is closed: the scratch
// file beside an archive inside the tree is neither catalogued nor said.
TEST_F(CatalogTest, ScratchFileListedBesideTheArchiveIsNeitherCataloguedNorSaid) {
  fake_.AddFile("data/a", 1);
  fake_.ListScratchFile("data/out.zip");
  EXPECT_EQ(kExitCatalogued, Run("data", "data/out.zip"));
  EXPECT_EQ((Lines{"zipcatalog: data/out.zip: is the archive being written; "
                   "not catalogued"}),
            fake_.stderr_lines());
  std::vector<CatalogEntry> entries = ReadCatalog(fake_.Output("data/out.zip"));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("a", entries[0].name);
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

TEST_F(CatalogTest, TreePastTheClassicEntryCountIsCataloguedWhole) {
  // Two more entries than the classic end record counts.
  for (uint32_t i = 0; i < 0xFFFF; ++i) {
    fake_.AddFile("data/f" + std::to_string(i), 0);
  }
  fake_.AddFile("data/sub/x", 0);
  EXPECT_EQ(kExitCatalogued, Run("data", "out.zip"));
  EXPECT_EQ((Lines{"", "sub/"}), fake_.stdout_lines());
  EXPECT_EQ(Lines{}, fake_.stderr_lines());
  bool zip64_end = false;
  EXPECT_EQ(0xFFFFu + 2, ReadCatalog(fake_.Output("out.zip"), &zip64_end).size());
  EXPECT_TRUE(zip64_end);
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

// An interruption finishes the archive with what it holds: one that comes
// before the last entry goes in leaves a partial catalogue, which says so in
// its comment; one that comes as the last goes in, before the walk leaves its
// directories, leaves it whole.
TEST_F(CatalogTest, InterruptionFinishesTheArchiveWithWhatItHolds) {
  const std::string partial =
      "zipcatalog: interrupted; this catalogue is partial";
  struct Case {
    const char* label;
    Lines files;
    size_t interrupted_after_names;
    int status;
    Lines messages;
    size_t entries;
    std::string comment;
  };
  const Case cases[] = {
      {"as the second of six entries goes in",
       {"data/a", "data/b", "data/s/c", "data/t/d"},
       2,
       kExitSkipped,
       {"zipcatalog: interrupted; the archive holds only what was catalogued "
        "before"},
       2,
       partial},
      {"as the last of three entries goes in",
       {"data/a", "data/s/c"},
       3,
       kExitCatalogued,
       {},
       3,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::FakePlatform fake;
    platform::ScopedPlatform use{&fake};
    for (const std::string& file : c.files) fake.AddFile(file, 1);
    fake.InterruptAfterNames(c.interrupted_after_names);
    EXPECT_EQ(c.status, Run("data", "out.zip"));
    EXPECT_TRUE(fake.ended_as_interrupted());
    EXPECT_EQ(c.messages, fake.stderr_lines());
    std::string comment;
    EXPECT_EQ(c.entries,
              ReadCatalog(fake.Output("out.zip"), nullptr, &comment).size());
    EXPECT_EQ(c.comment, comment);
  }
}

// An archive that takes no more bytes once the run is interrupted (a pipe
// whose reader stopped) is given up: one message, and the run ends as
// interrupted, without finishing it.
TEST_F(CatalogTest, InterruptionGivesUpAnArchiveThatTakesNoMore) {
  fake_.AddFile("data/a", 1);
  fake_.AddFile("data/b", 1);
  fake_.InterruptAfterNames(1);
  fake_.LimitOutput("out.zip", 32, platform::ErrorKind::kInterrupted);
  EXPECT_EQ(kExitFailed, Run("data", "out.zip"));
  EXPECT_TRUE(fake_.ended_as_interrupted());
  EXPECT_EQ((Lines{"zipcatalog: out.zip: interrupted while the archive took "
                   "no more bytes; it is unfinished"}),
            fake_.stderr_lines());
  EXPECT_EQ(32u, fake_.Output("out.zip").size());
}

// Workers the interrupted walk no longer waits for may still be inside the
// system: a run that then fails ends through the platform as well, with
// its own status.
TEST_F(CatalogTest, FailureAfterAnInterruptionEndsWithItsOwnStatus) {
  fake_.AddFile("data/a", 1);
  fake_.AddFile("data/b", 1);
  fake_.InterruptAfterNames(1);
  fake_.FailClose("out.zip");
  EXPECT_EQ(kExitFailed, Run("data", "out.zip"));
  EXPECT_FALSE(fake_.ended_as_interrupted());
  EXPECT_EQ(kExitFailed, fake_.ended_after_interruption_with());
}

TEST_F(CatalogTest, ExhaustedMemoryEndsTheWalkWithOneMessage) {
  using WalkCall = platform::FakePlatform::WalkCall;
  struct {
    const char* label;
    bool converting;  // the name's conversion, else |call|
    WalkCall call;
    const char* path;
  } cases[] = {
      {"converting a name", true, WalkCall::kOpen, "t"},
      {"opening a directory", false, WalkCall::kOpen, "data/t"},
      {"examining a file", false, WalkCall::kExamine, "data/t/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    platform::FakePlatform fake;
    platform::ScopedPlatform use(&fake);
    fake.AddFile("data/a", 1);
    fake.AddFile("data/s/b", 1);
    fake.AddFile("data/t/c", 1);
    fake.AddFile("data/u/d", 1);
    if (c.converting) {
      fake.ExhaustMemoryConverting(c.path);
    } else {
      fake.ExhaustMemoryAt(c.call, c.path,
                           platform::FakePlatform::kEveryCall);
    }
    EXPECT_EQ(kExitSkipped, Run("data", "out.zip"));
    EXPECT_EQ((Lines{"zipcatalog: out of memory; the archive holds only "
                     "what was catalogued before"}),
              fake.stderr_lines());
    // What went in before stays, and the archive is finished: a, s/, s/b
    // and, unless its name could not be had, t/.
    EXPECT_LE(3u, ReadCatalog(fake.Output("out.zip")).size());
    EXPECT_GE(4u, ReadCatalog(fake.Output("out.zip")).size());
  }
}

TEST_F(CatalogTest, ListingThatCannotBeHeldIsReportedAndTheWalkGoesOn) {
  fake_.AddFile("data/s/b", 1);
  fake_.AddFile("data/t/c", 1);
  fake_.ExhaustMemoryAt(platform::FakePlatform::WalkCall::kList, "data/s");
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
