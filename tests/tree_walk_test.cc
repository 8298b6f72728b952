#include "app/tree_walk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_writer.h"
#include "platform/fake/fake_platform.h"
#include "writer_test_util.h"

namespace {

using Lines = std::vector<std::string>;
using platform::ErrorKind;

// Kept apart from the trees the tests walk, so that no walk meets it.
const char kArchive[] = "/archive/out.zip";

class TreeWalkTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(1, open_archive_file(&writer_, kArchive)); }
  void TearDown() override {
    if (writer_.state) close_archive(&writer_);
  }

  bool Walk(const std::string& source) { return WalkWith(context_, source); }

  // Every directory the walk opened is closed again when it ends, each
  // after those below it, and no token is used once closed.
  bool WalkWith(WalkContext& context, const std::string& source) {
    bool walked = walk_tree(&writer_, source, context);
    EXPECT_EQ(Lines{}, fake_.OpenDirectories());
    EXPECT_EQ(Lines{}, fake_.ContractViolations());
    return walked;
  }

  // Finishes the archive and reads back what it lists.
  Lines EntryNames() {
    EXPECT_EQ(1, finish_archive(&writer_));
    EXPECT_EQ(1, close_archive(&writer_));
    Lines names;
    for (const CatalogEntry& entry : ReadCatalog(fake_.Output(kArchive))) {
      names.push_back(entry.name);
    }
    return names;
  }

  // Each stored name of the finished archive, with whether it is flagged
  // UTF-8.
  using StoredNames = std::vector<std::pair<std::string, bool>>;
  StoredNames NamesAndFlags() {
    EXPECT_EQ(1, finish_archive(&writer_));
    EXPECT_EQ(1, close_archive(&writer_));
    StoredNames names;
    for (const CatalogEntry& entry : ReadCatalog(fake_.Output(kArchive))) {
      names.emplace_back(entry.name, entry.utf8_name);
    }
    return names;
  }

  // Checks that exactly |paths| were reported, in order, each with its path
  // first and, where given, the system's reason.
  void ExpectReported(
      const std::vector<std::pair<std::string, ErrorKind>>& paths) {
    const Lines& errors = fake_.stderr_lines();
    ASSERT_EQ(paths.size(), errors.size()) << testing::PrintToString(errors);
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string prefix = "zipcatalog: " + paths[i].first + ": ";
      EXPECT_EQ(0u, errors[i].rfind(prefix, 0)) << errors[i];
      if (paths[i].second != ErrorKind::kOk) {
        std::string reason =
            fake_.Describe(platform::Result::Error(paths[i].second));
        EXPECT_NE(std::string::npos, errors[i].find(reason)) << errors[i];
      }
    }
  }

  platform::FakePlatform fake_;
  platform::ScopedPlatform use_{&fake_};
  ArchiveWriter writer_{};
  Console console_{fake_};
  WalkContext context_{fake_, console_};
};

TEST_F(TreeWalkTest, FilesFirstThenEachSubdirectoryWithItsContents) {
  fake_.AddFile("data/a", 1);
  fake_.AddFile("data/b", 2);
  fake_.AddFile("data/s/c", 3);
  EXPECT_TRUE(Walk("data"));
  EXPECT_EQ((Lines{"a", "b", "s/", "s/c"}), EntryNames());
  EXPECT_EQ((Lines{"", "s/"}), fake_.stdout_lines());
  EXPECT_EQ(Lines{}, fake_.stderr_lines());
  EXPECT_EQ(0u, context_.skipped);
}

TEST_F(TreeWalkTest, KeepsListingOrderAndDescendsDepthFirst) {
  // Files created after a subdirectory still come before it; the fake lists
  // in creation order, so nothing here is sorted by the walk.
  fake_.AddFile("data/z", 1);
  fake_.AddDirectory("data/t");
  fake_.AddFile("data/t/inner/x", 1);
  fake_.AddDirectory("data/t/empty");
  fake_.AddFile("data/m", 1);
  fake_.AddFile("data/s/c", 1);
  EXPECT_TRUE(Walk("data"));
  EXPECT_EQ((Lines{"z", "m", "t/", "t/inner/", "t/inner/x", "t/empty/", "s/",
                   "s/c"}),
            EntryNames());
  EXPECT_EQ((Lines{"", "t/", "t/inner/", "t/empty/", "s/"}),
            fake_.stdout_lines());
}

TEST_F(TreeWalkTest, SkipsDotDirectoriesWithEverythingBelowButKeepsDotFiles) {
  fake_.AddFile("data/.profile", 1);
  fake_.AddFile("data/.git/config", 1);
  fake_.AddFile("data/.git/objects/x", 1);
  fake_.AddFile("data/s/.hidden", 1);
  fake_.AddFile("data/s/.cache/y", 1);
  EXPECT_TRUE(Walk("data"));
  EXPECT_EQ((Lines{".profile", "s/", "s/.hidden"}), EntryNames());
  EXPECT_EQ((Lines{"", "s/"}), fake_.stdout_lines());
  EXPECT_EQ(Lines{}, fake_.stderr_lines());
}

// The archive, short of memory while anything scanned ahead is held: its
// first allocation waits for the workers to open all |ahead| directories,
// and is refused while any but the top is open; once one is made, memory
// is never short again.
struct ShortWhileScannedAhead {
  platform::FakePlatform* fake;
  size_t ahead;
  bool asked = false;
  bool had_memory = false;

  static void* Allocate(void* opaque, size_t count, size_t size) {
    auto* self = static_cast<ShortWhileScannedAhead*>(opaque);
    if (!self->asked) {
      self->asked = true;
      const auto given_up =
          std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (self->fake->OpenDirectories().size() < 1 + self->ahead &&
             std::chrono::steady_clock::now() < given_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (!self->had_memory) {
      if (self->fake->OpenDirectories().size() > 1) return nullptr;
      self->had_memory = true;
    }
    return std::malloc(count * size);
  }
};

// Where the archive has no memory for an entry while workers hold what
// they scanned ahead, that is closed and freed and the entry is added
// again: the walk keeps at least what the writer alone would.
TEST_F(TreeWalkTest, MemoryTheArchiveLacksIsTakenFromWhatIsScannedAhead) {
  for (const char* name : {"a", "b", "c", "d"}) {
    fake_.AddFile("data/" + std::string(name) + "/f", 1);
  }
  fake_.SetWalkWorkers(2);
  fake_.SetMemoryHeadroom(size_t{1} << 30);
  ShortWhileScannedAhead allocator{&fake_, 4};
  writer_.allocate = ShortWhileScannedAhead::Allocate;
  writer_.alloc_opaque = &allocator;

  EXPECT_TRUE(Walk("data"));

  EXPECT_FALSE(context_.out_of_memory);
  EXPECT_EQ(Lines{}, fake_.stderr_lines());
  EXPECT_EQ((Lines{"a/", "a/f", "b/", "b/f", "c/", "c/f", "d/", "d/f"}),
            EntryNames());
}

TEST_F(TreeWalkTest, SubdirectoryThatCannotBeListedKeepsEntryAndLine) {
  fake_.AddFile("data/a", 1);
  fake_.AddFile("data/locked/secret", 1);
  fake_.FailListing("data/locked", ErrorKind::kAccessDenied);
  fake_.AddFile("data/open/c", 1);
  EXPECT_TRUE(Walk("data"));
  EXPECT_EQ((Lines{"a", "locked/", "open/", "open/c"}), EntryNames());
  EXPECT_EQ((Lines{"", "locked/", "open/"}), fake_.stdout_lines());
  ExpectReported({{"data/locked/", ErrorKind::kAccessDenied}});
  EXPECT_EQ(1u, context_.skipped);
}

struct TopDirectoryCase {
  const char* label;
  const char* source;
  ErrorKind scripted_failure;  // kOk: none, the source is simply missing
  bool walked;
  ErrorKind reported;  // kOk: nothing reported
};

void PrintTo(const TopDirectoryCase& c, std::ostream* out) { *out << c.label; }

class TopDirectoryFailureTest
    : public TreeWalkTest,
      public testing::WithParamInterface<TopDirectoryCase> {};

TEST_P(TopDirectoryFailureTest, EndsTheWalkUnlessNothingMatched) {
  const TopDirectoryCase& c = GetParam();
  fake_.AddFile("data/a", 1);
  fake_.AddFile("data/s/c", 1);
  if (c.scripted_failure != ErrorKind::kOk) {
    fake_.FailListing("data", c.scripted_failure);
  }
  EXPECT_EQ(c.walked, Walk(c.source));
  EXPECT_EQ(Lines{}, EntryNames());
  EXPECT_EQ(Lines{""}, fake_.stdout_lines());
  if (c.reported == ErrorKind::kOk) {
    ExpectReported({});
  } else {
    // What the user typed is named as typed.
    ExpectReported({{c.source, c.reported}});
  }
}

INSTANTIATE_TEST_SUITE_P(
    TreeWalk, TopDirectoryFailureTest,
    testing::Values(
        TopDirectoryCase{"missing", "missing", ErrorKind::kOk, false,
                         ErrorKind::kNotFound},
        TopDirectoryCase{"access denied", "data", ErrorKind::kAccessDenied,
                         false, ErrorKind::kAccessDenied},
        TopDirectoryCase{"name too long", "data", ErrorKind::kNameTooLong,
                         false, ErrorKind::kNameTooLong},
        TopDirectoryCase{"no match", "data", ErrorKind::kNoMatch, true,
                         ErrorKind::kOk}));

struct SpellingCase {
  const char* source;
  const char* tree;           // where the tree lies, ending in '/' or empty
  const char* reported_path;  // how the walk names a file two levels down
};

void PrintTo(const SpellingCase& c, std::ostream* out) {
  *out << "source \"" << c.source << '"';
}

class SourceSpellingTest : public TreeWalkTest,
                           public testing::WithParamInterface<SpellingCase> {};

TEST_P(SourceSpellingTest, GivesTheSameCatalogue) {
  const SpellingCase& c = GetParam();
  const std::string tree = c.tree;
  fake_.AddFile(tree + "a", 1);
  fake_.AddFile(tree + "s/c", 1);
  fake_.AddFile(tree + "s/unreadable", 1);
  fake_.FailOpen(tree + "s/unreadable", ErrorKind::kAccessDenied);
  EXPECT_TRUE(Walk(c.source));
  EXPECT_EQ((Lines{"a", "s/", "s/c"}), EntryNames());
  EXPECT_EQ((Lines{"", "s/"}), fake_.stdout_lines());
  ExpectReported({{c.reported_path, ErrorKind::kAccessDenied}});
}

INSTANTIATE_TEST_SUITE_P(
    TreeWalk, SourceSpellingTest,
    testing::Values(SpellingCase{"data", "data/", "data/s/unreadable"},
                    SpellingCase{"data/", "data/", "data/s/unreadable"},
                    SpellingCase{"./data", "data/", "./data/s/unreadable"},
                    SpellingCase{"/abs/data/", "/abs/data/",
                                 "/abs/data/s/unreadable"},
                    // The current directory.
                    SpellingCase{"", "", "s/unreadable"}));

TEST_F(TreeWalkTest, LinksToDirectoriesInsideTheTreeAreEntriesOnly) {
  fake_.AddFile("data/a", 1);
  // Listed before its target, as bin before usr/bin.
  fake_.AddDirectoryLink("data/bin", "data/usr/bin");
  fake_.AddFile("data/usr/bin/c", 1);
  fake_.AddDirectoryLink("data/usr/up", "data");
  fake_.AddDirectoryLink("data/usr/self", "data/usr");
  // Below a hidden directory, which the walk does not reach.
  fake_.AddFile("data/.hidden/h", 1);
  fake_.AddDirectoryLink("data/unhidden", "data/.hidden");
  EXPECT_TRUE(Walk("data"));
  EXPECT_EQ((Lines{"a", "bin/", "usr/", "usr/bin/", "usr/bin/c", "usr/up/",
                   "usr/self/", "unhidden/", "unhidden/h"}),
            EntryNames());
  EXPECT_EQ((Lines{"", "usr/", "usr/bin/", "unhidden/"}),
            fake_.stdout_lines());
  const Lines said = {
      "zipcatalog: data/bin: link to a directory catalogued as data/usr/bin",
      "zipcatalog: data/usr/up: link to a directory catalogued as data",
      "zipcatalog: data/usr/self: link to a directory catalogued as "
      "data/usr"};
  EXPECT_EQ(said, fake_.stderr_lines());
  // Nothing was left out.
  EXPECT_EQ(0u, context_.skipped);
}

// A link to a directory below the top whose target the walk never lists
// there is said to be left out, never catalogued as that target.
struct UnreachedTargetCase {
  const char* label;
  const char* link;      // below data/, to data/<target>
  const char* target;    // holding the file "f"
  const char* failing;   // a directory that cannot be opened or listed
  platform::FakePlatform::WalkCall call;
  Lines entries;
  Lines said;
};

void PrintTo(const UnreachedTargetCase& c, std::ostream* out) {
  *out << c.label;
}

class UnreachedTargetTest
    : public TreeWalkTest,
      public testing::WithParamInterface<UnreachedTargetCase> {};

TEST_P(UnreachedTargetTest, LinkIsLeftOutNotCataloguedAs) {
  const UnreachedTargetCase& c = GetParam();
  // Listed in the order a sorted listing has them.
  const bool link_first = std::string(c.link) < c.target;
  if (!link_first) fake_.AddFile(std::string("data/") + c.target + "/f", 1);
  fake_.AddDirectoryLink(std::string("data/") + c.link,
                         std::string("data/") + c.target);
  if (link_first) fake_.AddFile(std::string("data/") + c.target + "/f", 1);
  if (c.failing[0] != '\0') {
    fake_.FailWalkCall({c.call, std::string("data/") + c.failing,
                        ErrorKind::kAccessDenied,
                        platform::FakePlatform::kEveryCall});
  }
  Walk("data");
  EXPECT_EQ(c.entries, EntryNames());
  EXPECT_EQ(c.said, fake_.stderr_lines());
  EXPECT_EQ(c.said.size(), context_.skipped);
}

using WalkCall = platform::FakePlatform::WalkCall;
// A directory whose name no entry can hold, and a target below it.
const std::string kUnstorableName(0x10000, 'n');
const std::string kUnstorableTarget = kUnstorableName + "/in";

INSTANTIATE_TEST_SUITE_P(
    TreeWalk, UnreachedTargetTest,
    testing::Values(
        UnreachedTargetCase{
            "a directory above the target cannot be opened", "l", "x/in", "x",
            WalkCall::kOpen,
            {"l/", "x/"},
            {"zipcatalog: data/x/: cannot list directory: access denied",
             "zipcatalog: data/l: link to data/x/in, which is not listed; "
             "nothing below it is catalogued"}},
        UnreachedTargetCase{
            "a directory above the target cannot be listed", "l", "x/in", "x",
            WalkCall::kList,
            {"l/", "x/"},
            {"zipcatalog: data/x/: cannot list directory: access denied",
             "zipcatalog: data/l: link to data/x/in, which is not listed; "
             "nothing below it is catalogued"}},
        UnreachedTargetCase{
            "the target itself cannot be listed", "l", "x", "x",
            WalkCall::kList,
            {"l/", "x/"},
            {"zipcatalog: data/x/: cannot list directory: access denied",
             "zipcatalog: data/l: link to data/x, which is not listed; "
             "nothing below it is catalogued"}},
        UnreachedTargetCase{
            "a directory above the target has a name too long to store", "l",
            kUnstorableTarget.c_str(), "", WalkCall::kOpen,
            {"l/"},
            {"zipcatalog: data/" + kUnstorableName +
                 ": name longer than 65535 bytes; nothing below it is "
                 "catalogued",
             "zipcatalog: data/l: link to data/" + kUnstorableTarget +
                 ", which is not listed; nothing below it is catalogued"}},
        UnreachedTargetCase{
            "the link listed after the directory that cannot be opened", "z",
            "x/in", "x", WalkCall::kOpen,
            {"x/", "z/"},
            {"zipcatalog: data/x/: cannot list directory: access denied",
             "zipcatalog: data/z: link to data/x/in, which is not listed; "
             "nothing below it is catalogued"}}));

TEST_F(TreeWalkTest, LinkListedAfterItsTargetIsCataloguedAsItAtOnce) {
  fake_.AddFile("data/a/in/f", 1);
  fake_.AddDirectoryLink("data/z", "data/a/in");
  fake_.AddFile("data/zz/g", 1);
  EXPECT_TRUE(Walk("data"));
  EXPECT_EQ((Lines{"a/", "a/in/", "a/in/f", "z/", "zz/", "zz/g"}),
            EntryNames());
  EXPECT_EQ((Lines{"zipcatalog: data/z: link to a directory catalogued as "
                   "data/a/in"}),
            fake_.stderr_lines());
  EXPECT_EQ(0u, context_.skipped);
}

TEST_F(TreeWalkTest, DirectoryOutsideTheTreeIsWalkedOnceWhateverLeadsThere) {
  fake_.AddFile("/elsewhere/x", 1);
  fake_.AddDirectoryLink("data/one", "/elsewhere");
  fake_.AddDirectoryLink("data/two", "/elsewhere");
  fake_.AddDirectoryLink("/elsewhere/back", "/elsewhere");
  EXPECT_TRUE(Walk("data"));
  EXPECT_EQ((Lines{"one/", "one/x", "one/back/", "two/"}), EntryNames());
  EXPECT_EQ((Lines{"", "one/"}), fake_.stdout_lines());
  const Lines said = {
      "zipcatalog: data/one/back: the same directory as data/one; not walked "
      "again",
      "zipcatalog: data/two: the same directory as data/one; not walked "
      "again"};
  EXPECT_EQ(said, fake_.stderr_lines());
  EXPECT_EQ(0u, context_.skipped);
}

TEST_F(TreeWalkTest, DirectoryIsWalkedOnceWhenOnlyOnePathGaveANarrowIdentity) {
  fake_.AddFile("/elsewhere/x", 1);
  fake_.AddDirectoryLink("data/one", "/elsewhere");
  fake_.AddDirectoryLink("data/two", "/elsewhere");
  fake_.GiveNarrowIdentity("data/two");
  EXPECT_TRUE(Walk("data"));
  EXPECT_EQ((Lines{"one/", "one/x", "two/"}), EntryNames());
  EXPECT_EQ((Lines{"zipcatalog: data/two: the same directory as data/one; not "
                   "walked again"}),
            fake_.stderr_lines());
}

TEST_F(TreeWalkTest, ReportsEveryRefusedEntryByPathAndGoesOn) {
  fake_.AddFile("data/back\\slash", 1);
  fake_.FailOpen("data/back\\slash", ErrorKind::kAccessDenied);
  fake_.AddFile("data/good", 1);
  fake_.AddFile("data/unexaminable", 1);
  fake_.FailOpen("data/unexaminable", ErrorKind::kNotFound);
  fake_.AddFile("data/unopenable", 1);
  fake_.FailOpen("data/unopenable", ErrorKind::kAccessDenied);
  fake_.AddFile("data/ok/c", 1);
  EXPECT_TRUE(Walk("data"));
  EXPECT_EQ((Lines{"good", "ok/", "ok/c"}), EntryNames());
  EXPECT_EQ((Lines{"", "ok/"}), fake_.stdout_lines());
  // A backslash in a message is escaped, so that it reads one way.
  ExpectReported({{"data/back\\\\slash", ErrorKind::kAccessDenied},
                  {"data/unexaminable", ErrorKind::kNotFound},
                  {"data/unopenable", ErrorKind::kAccessDenied}});
  EXPECT_EQ(3u, context_.skipped);
  EXPECT_FALSE(context_.archive_write_failed);
}

TEST_F(TreeWalkTest, SpecialFilesAreReportedWithoutBeingOpened) {
  fake_.AddFile("data/a", 1);
  fake_.AddSpecial("data/fifo");
  fake_.AddSpecial("data/s/device");
  EXPECT_TRUE(Walk("data"));
  EXPECT_EQ((Lines{"a", "s/"}), EntryNames());
  ExpectReported({{"data/fifo", ErrorKind::kNotRegularFile},
                  {"data/s/device", ErrorKind::kNotRegularFile}});
  EXPECT_EQ(0, fake_.ExaminationCount("data/fifo"));
  EXPECT_EQ(0, fake_.ExaminationCount("data/s/device"));
  EXPECT_EQ(2u, context_.skipped);
}

TEST_F(TreeWalkTest, EachNameIsConvertedOnItsOwnAndLinesKeepTheDiskNames) {
  // A legacy name below a UTF-8 one and the other way round: each
  // component is spelt in Windows-1251 by itself.
  const std::string utf8_directory = "\xD0\x94";  // Д
  const std::string legacy_file = "\xCE";         // О
  const std::string legacy_directory = "\xC0";    // А
  const std::string utf8_file = "\xD0\xA4";       // Ф
  fake_.SetArchiveName(utf8_directory, {"\xC4", false, utf8_directory, true});
  fake_.SetArchiveName(utf8_file, {"\xD4", false, utf8_file, true});
  fake_.AddFile("data/" + utf8_directory + "/" + legacy_file, 1);
  fake_.AddFile("data/" + legacy_directory + "/" + utf8_file, 1);
  EXPECT_TRUE(Walk("data"));
  // Stored in CP866.
  EXPECT_EQ((Lines{"\x84/", "\x84/\x8E", "\x80/", "\x80/\x94"}),
            EntryNames());
  EXPECT_EQ((Lines{"", utf8_directory + "/", legacy_directory + "/"}),
            fake_.stdout_lines());
}

TEST_F(TreeWalkTest, SiblingsStoredUnderOneNameAreKeptAndReported) {
  // Two characters Windows-1251 lacks, in names without a UTF-8 form (a
  // lone surrogate on Windows), and a file and a directory that the table
  // stores alike ('\x84' becomes '"').
  const std::string smile = "a\xF0\x9F\x98\x80";  // a😀
  const std::string grin = "a\xF0\x9F\x98\x81";   // a😁
  const std::string quote = "x\xE2\x80\x9E";       // x„
  fake_.SetArchiveName(smile, {"a?", true, "", false});
  fake_.SetArchiveName(grin, {"a?", true, "", false});
  fake_.SetArchiveName(quote, {"x\x84", false, quote, true});
  fake_.AddFile("data/" + smile, 1);
  fake_.AddFile("data/" + grin, 2);
  fake_.AddFile("data/x\"", 3);
  fake_.AddFile("data/" + quote + "/inner", 4);
  // Cousins may share a name: only siblings collide.
  fake_.AddFile("data/s/" + smile, 5);
  // Names that read back the same though stored otherwise: a ':' and the
  // fullwidth colon that stands for it, both in UTF-8; '†', which CP866
  // stores as its box-drawing look-alike, and that character itself, which
  // Windows-1251 lacks and UTF-8 stores.
  const std::string fullwidth = "a\xEF\xBC\x9A" "b";  // a：b
  const std::string dagger = "\xE2\x80\xA0";           // †
  const std::string cross = "\xE2\x94\xBC";            // ┼
  fake_.SetArchiveName(fullwidth, {"a?b", true, fullwidth, true});
  fake_.SetArchiveName(dagger, {"\x86", false, dagger, true});
  fake_.SetArchiveName(cross, {"?", true, cross, true});
  fake_.AddFile("data/a:b", 6);
  fake_.AddFile("data/" + fullwidth, 7);
  fake_.AddFile("data/" + dagger, 8);
  fake_.AddFile("data/" + cross, 9);
  EXPECT_TRUE(Walk("data"));
  EXPECT_EQ((Lines{"a?", "a?", "x\"", fullwidth, fullwidth, "\xC5", cross,
                   "x\"/", "x\"/inner", "s/", "s/a?"}),
            EntryNames());
  // In the order of the names readers show.
  ExpectReported({{"data/" + grin, ErrorKind::kOk},
                  {"data/" + fullwidth, ErrorKind::kOk},
                  {"data/" + quote, ErrorKind::kOk},
                  {"data/" + cross, ErrorKind::kOk}});
  ASSERT_EQ(4u, fake_.stderr_lines().size());
  EXPECT_NE(std::string::npos,
            fake_.stderr_lines()[0].find("same name as data/" + smile));
  EXPECT_NE(std::string::npos,
            fake_.stderr_lines()[1].find("same name as data/a:b"));
  EXPECT_NE(std::string::npos,
            fake_.stderr_lines()[2].find("same name as data/x\""));
  EXPECT_NE(std::string::npos,
            fake_.stderr_lines()[3].find("same name as data/" + dagger));
  // Nothing was left out.
  EXPECT_EQ(0u, context_.skipped);
}

// An entry is stored in UTF-8 where a name on its path needs it and each
// has a UTF-8 form; every other entry keeps CP866, its directory's included.
TEST_F(TreeWalkTest, EntriesThatCp866CannotHoldAreStoredInUtf8) {
  const std::string cafe = "caf\xC3\xA9";          // café
  const std::string ellipsis = "a\xE2\x80\xA6";     // a…
  const std::string ukrainian = "\xD0\x86";         // І
  const std::string cyrillic = "\xD0\x94";          // Д
  const std::string legacy = "\xC0";                // А, in Windows-1251
  const std::string undefined = "\x98";             // no Windows-1251 form
  fake_.SetArchiveName(cafe, {"caf?", true, cafe, true});
  fake_.SetArchiveName(ellipsis, {"a\x85", false, ellipsis, true});
  fake_.SetArchiveName(ukrainian, {"\xB2", false, ukrainian, true});
  fake_.SetArchiveName(cyrillic, {"\xC4", false, cyrillic, true});
  fake_.SetArchiveName(legacy, {legacy, false, "\xD0\x90", true});
  fake_.AddFile("data/" + cafe, 1);
  fake_.AddFile("data/" + ellipsis, 1);
  fake_.AddFile("data/" + cyrillic + "/" + ukrainian, 1);
  fake_.AddFile("data/" + cyrillic + "/plain", 1);
  fake_.AddFile("data/" + legacy + "/" + cafe, 1);
  fake_.AddFile("data/" + ukrainian + "/" + cyrillic + "/plain", 1);
  // A name without a UTF-8 form keeps CP866 below one that needs UTF-8.
  fake_.AddFile("data/" + ukrainian + "/" + undefined, 1);
  EXPECT_TRUE(Walk("data"));
  const StoredNames expected = {
      {cafe, true},
      {ellipsis, true},
      {"\x84/", false},
      {cyrillic + "/" + ukrainian, true},
      {"\x84/plain", false},
      {"\x80/", false},
      {"\xD0\x90/" + cafe, true},
      {ukrainian + "/", true},
      {"_/_", false},
      {ukrainian + "/" + cyrillic + "/", true},
      {ukrainian + "/" + cyrillic + "/plain", true},
  };
  EXPECT_EQ(expected, NamesAndFlags());
  EXPECT_EQ(Lines{}, fake_.stderr_lines());
}

// Names holding ':' (legal on Linux, and shown by Wine and some shares)
// are stored in UTF-8 with the fullwidth colon, and so is everything below
// them, links included; lines and messages keep the names on disk.
TEST_F(TreeWalkTest, NamesWithColonsAreCataloguedWithWhatIsBelowThem) {
  fake_.AddFile("/elsewhere/x", 1);
  fake_.AddDirectoryLink("data/a:b", "/elsewhere");
  fake_.AddDirectoryLink("data/c:d", "data/kept");
  fake_.AddFile("data/kept/k", 1);
  fake_.AddFile("data/p:q/fine", 1);
  fake_.AddFile("data/p:q/deeper/also", 1);
  EXPECT_TRUE(Walk("data"));
  const std::string colon = "\xEF\xBC\x9A";
  const StoredNames expected = {
      {"a" + colon + "b/", true},
      {"a" + colon + "b/x", true},
      {"c" + colon + "d/", true},
      {"kept/", false},
      {"kept/k", false},
      {"p" + colon + "q/", true},
      {"p" + colon + "q/fine", true},
      {"p" + colon + "q/deeper/", true},
      {"p" + colon + "q/deeper/also", true},
  };
  EXPECT_EQ(expected, NamesAndFlags());
  EXPECT_EQ((Lines{"", "a:b/", "kept/", "p:q/", "p:q/deeper/"}),
            fake_.stdout_lines());
  EXPECT_EQ((Lines{"zipcatalog: data/c:d: link to a directory catalogued as "
                   "data/kept"}),
            fake_.stderr_lines());
  EXPECT_EQ(0u, context_.skipped);
}

// The walk asks the platform its context gives it, and no other: the one
// installed for the archive, which would say the run was interrupted, is
// never asked.
TEST_F(TreeWalkTest, ReachesTheSystemThroughThePlatformItIsGiven) {
  fake_.InterruptAfterNames(0);
  // Its own file system, whose numbers for files are the archive's
  // platform's too: none of the walk's files has the archive's number.
  platform::FakePlatform walked;
  walked.AddFile("data/s/t/u/c", 2);
  walked.AddFile("data/a", 1);
  Console console(walked);
  WalkContext context(walked, console);
  EXPECT_TRUE(walk_tree(&writer_, "data", context));
  EXPECT_FALSE(context.interrupted);
  EXPECT_EQ(Lines{}, walked.stderr_lines());
  EXPECT_EQ(Lines{}, fake_.stderr_lines());
  EXPECT_EQ(Lines{}, walked.OpenDirectories());
  EXPECT_EQ((Lines{"", "s/", "s/t/", "s/t/u/"}), walked.stdout_lines());
  EXPECT_EQ((Lines{"a", "s/", "s/t/", "s/t/u/", "s/t/u/c"}), EntryNames());
}

TEST_F(TreeWalkTest, ControlCharactersAreEscapedInMessagesAndOnTerminals) {
  fake_.AddSpecial("data/a\nzipcatalog: b");
  fake_.AddDirectory("data/\x1b[2J");
  fake_.SetOutputIsTerminal(true);
  Console terminal(fake_);
  WalkContext context(fake_, terminal);
  EXPECT_TRUE(WalkWith(context, "data"));
  ExpectReported({{"data/a\\nzipcatalog: b", ErrorKind::kNotRegularFile}});
  EXPECT_EQ((Lines{"", "\\x1b[2J/"}), fake_.stdout_lines());
  // The archive holds the escape's Control Picture, in UTF-8.
  EXPECT_EQ((Lines{"\xE2\x90\x9B[2J/"}), EntryNames());
}

TEST_F(TreeWalkTest, DirectoryLinesStopAtTheFirstOutputFailure) {
  fake_.AddFile("data/s/a", 1);
  fake_.AddFile("data/t/b", 1);
  // One write fails; the listing would have a hole if lines went on.
  fake_.AddFile("data/u/c", 1);
  fake_.FailOutputAfter(2, ErrorKind::kNoSpace, 1);
  EXPECT_TRUE(Walk("data"));
  EXPECT_EQ((Lines{"s/", "s/a", "t/", "t/b", "u/", "u/c"}), EntryNames());
  EXPECT_EQ((Lines{"", "s/"}), fake_.stdout_lines());
  ASSERT_EQ(1u, fake_.stderr_lines().size());
  EXPECT_EQ("zipcatalog: standard output: no space left",
            fake_.stderr_lines()[0]);
  EXPECT_TRUE(console_.output_failed());
}

TEST_F(TreeWalkTest, TheArchiveIsLeftOutUnderEveryPathThatReachesIt) {
  // The archive's directory is reached twice, through two links.
  fake_.AddFile("/archive/before", 1);
  fake_.AddFile("data/a", 1);
  fake_.AddDirectoryLink("data/link", "/archive");
  fake_.AddDirectoryLink("data/again", "/archive");
  EXPECT_TRUE(Walk("data"));
  EXPECT_EQ((Lines{"a", "link/", "link/before", "again/"}), EntryNames());
  ExpectReported({{"data/link/out.zip", ErrorKind::kOk},
                  {"data/again", ErrorKind::kOk}});
  EXPECT_TRUE(context_.archive_excluded);
  EXPECT_EQ(0u, context_.skipped);
}

TEST_F(TreeWalkTest, DescentStopsWhereNamesGrowTooLongToStore) {
  const std::string outer(40000, 'o');
  const std::string inner(30000, 'i');
  fake_.AddFile("data/" + outer + "/" + inner + "/deeper/f", 1);
  fake_.AddFile("data/" + outer + "/g", 1);
  EXPECT_TRUE(Walk("data"));
  EXPECT_EQ((Lines{outer + "/", outer + "/g"}), EntryNames());
  // One message, whatever lies below.
  EXPECT_EQ((Lines{"zipcatalog: data/" + outer + "/" + inner +
                   ": name longer than 65535 bytes; nothing below it is "
                   "catalogued"}),
            fake_.stderr_lines());
}

}  // namespace
