// The fake platform's own scripting: walk calls that fail a set number of
// times and then work, a cap on open directories, and the record of the
// walk's breaches of the seam's rules for directory tokens.
#include "platform/fake/fake_platform.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using platform::DirectoryRecord;
using platform::DirectoryToken;
using platform::ErrorKind;
using platform::FakePlatform;
using platform::FileIdentity;
using platform::MadeFor;
using platform::Result;
using WalkCall = FakePlatform::WalkCall;

// A case's test name: the letters and digits of its label.
struct LabelName {
  // Templated on the case type, so the FailureCase and MisuseCase suites can share it. gtest
  // accepts only letters, digits and underscores in a test name, so "real path" becomes
  // "realpath". Labels must stay distinct after this stripping.
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    std::string name;
    for (const char* c = info.param.label; *c; ++c) {
      if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    }
    return name;
  }
};

// Every test starts with root/a/f and root/b/g, so root, root/a and root/b exist to be opened.
class FakePlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_.AddFile("root/a/f", 1);
    fake_.AddFile("root/b/g", 1);
  }

  DirectoryToken Open(DirectoryToken parent, const std::string& name) {
    DirectoryToken directory = platform::kTypedPath;
    FileIdentity identity;
    EXPECT_TRUE(fake_
                    .OpenDirectory(MadeFor::kWriter, parent, name, &directory,
                                   &identity)
                    .ok())
        << name;
    return directory;
  }

  FakePlatform fake_;
};

// As the cases below use them, the failure's fields are: the call, a path pattern, the error kind,
// how many calls fail (kEvery for all of them), the system code, how many matching calls work
// first, and whether to throw std::bad_alloc instead. The case with 2 and then 1 gives outcomes
// "oxxo".
struct FailureCase {
  const char* label;
  FakePlatform::WalkCallFailure failure;
  WalkCall made;  // the call made, always on root/a or root/a/f
  // One letter a call, in order: 'o' works, 'x' fails as scripted, 'm'
  // throws std::bad_alloc.
  const char* outcomes;
};

// gtest calls this to show a parameter, so a failure names its case by label.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

class WalkCallFailureTest : public FakePlatformTest,
                            public testing::WithParamInterface<FailureCase> {
 protected:
  // Closes |token| as the scope ends, a throw out of it too.
  struct ClosedOnLeaving {
    // Closing in the destructor keeps root/a from staying open when ListDirectory or ExamineFile
    // throws std::bad_alloc. The later check that only root is open relies on it.
    ClosedOnLeaving(FakePlatform& fake, DirectoryToken token)
        : fake(fake), token(token) {}
    ~ClosedOnLeaving() { fake.CloseDirectory(MadeFor::kWriter, token); }
    FakePlatform& fake;
    DirectoryToken token;
  };

  // Makes the call |made| on root/a (or its file f) below |root|.
  Result Make(WalkCall made, DirectoryToken root) {
    switch (made) {
      case WalkCall::kOpen: {
        DirectoryToken a = platform::kTypedPath;
        FileIdentity identity;
        Result opened =
            fake_.OpenDirectory(MadeFor::kWriter, root, "a", &a, &identity);
        // Only an open that worked gave a token to close.
        if (opened.ok()) fake_.CloseDirectory(MadeFor::kWriter, a);
        return opened;
      }
      case WalkCall::kList: {
        ClosedOnLeaving a(fake_, Open(root, "a"));
        // Seeded with one record. A failed listing must leave the vector empty, and a working one
        // must fill it, since root/a holds f.
        std::vector<DirectoryRecord> records = {{"left over"}};
        Result listed =
            fake_.ListDirectory(MadeFor::kWriter, a.token, SIZE_MAX, &records);
        EXPECT_EQ(listed.ok(), !records.empty());
        return listed;
      }
      case WalkCall::kExamine: {
        ClosedOnLeaving a(fake_, Open(root, "a"));
        platform::FileStatus status;
        return fake_.ExamineFile(MadeFor::kWriter, a.token, "f", &status);
      }
      case WalkCall::kRealPath: {
        // RealPath walks "a/f" from root without a token for root/a, so nothing is opened or
        // closed here.
        std::string real_path;
        return fake_.RealPath(MadeFor::kWriter, root, "a/f", &real_path);
      }
      case WalkCall::kClose:
        break;  // a close cannot fail
    }
    return Result::Ok();
  }
};

TEST_P(WalkCallFailureTest, FailsTheScriptedCallsAndThenWorks) {
  const FailureCase& c = GetParam();
  fake_.FailWalkCall(c.failure);
  DirectoryToken root = Open(platform::kTypedPath, "root");
  // One call per outcome letter, in order, so the scripted count of failures is used up across the
  // loop.
  for (const char* outcome = c.outcomes; *outcome; ++outcome) {
    // Names the position in |outcomes| in any failure below.
    SCOPED_TRACE(outcome - c.outcomes);
    if (*outcome == 'm') {
      EXPECT_THROW(Make(c.made, root), std::bad_alloc);
      continue;
    }
    Result result = Make(c.made, root);
    if (*outcome == 'o') {
      EXPECT_TRUE(result.ok()) << fake_.Describe(result);
      continue;
    }
    // A scripted failure reports exactly the kind and system code it was given.
    EXPECT_EQ(c.failure.kind, result.kind);
    EXPECT_EQ(c.failure.system_code, result.system_code);
  }
  // A failed or throwing call leaves nothing open.
  EXPECT_EQ(Lines{"root"}, fake_.OpenDirectories());
  // Root is closed last, after its children, so no breach may be recorded.
  fake_.CloseDirectory(MadeFor::kWriter, root);
  EXPECT_EQ(Lines{}, fake_.ContractViolations());
}

// Given as the count, this makes every matching call fail, without end.
constexpr size_t kEvery = FakePlatform::kEveryCall;

// The last four cases show that a failure fires only for its own call kind and for a path its
// pattern matches. "root/?" matches root/a, while "root/b", or an examine on root/a, leaves the
// opens of root/a working.
INSTANTIATE_TEST_SUITE_P(
    FakePlatform, WalkCallFailureTest,
    testing::Values(
        FailureCase{"open",
                    {WalkCall::kOpen, "root/a", ErrorKind::kTooManyOpenFiles,
                     1, 24},
                    WalkCall::kOpen,
                    "xo"},
        FailureCase{"list",
                    {WalkCall::kList, "root/a", ErrorKind::kAccessDenied, 1,
                     13},
                    WalkCall::kList,
                    "xo"},
        FailureCase{"examine",
                    {WalkCall::kExamine, "root/a/f", ErrorKind::kInUse, 1, 32},
                    WalkCall::kExamine,
                    "xo"},
        FailureCase{"real path",
                    {WalkCall::kRealPath, "root/a/f", ErrorKind::kNameTooLong,
                     1, 36},
                    WalkCall::kRealPath,
                    "xo"},
        FailureCase{"the second and third, any path",
                    {WalkCall::kExamine, "*", ErrorKind::kNotFound, 2, 0, 1},
                    WalkCall::kExamine,
                    "oxxo"},
        FailureCase{"every call",
                    {WalkCall::kList, "root/?", ErrorKind::kOther, kEvery},
                    WalkCall::kList,
                    "xxx"},
        FailureCase{"another call",
                    {WalkCall::kExamine, "root/a", ErrorKind::kOther, kEvery},
                    WalkCall::kOpen,
                    "oo"},
        FailureCase{"another path",
                    {WalkCall::kOpen, "root/b", ErrorKind::kOther, kEvery},
                    WalkCall::kOpen,
                    "oo"},
        FailureCase{"open out of memory",
                    {WalkCall::kOpen, "root/a", ErrorKind::kOther, 1, 0, 0,
                     true},
                    WalkCall::kOpen,
                    "mo"},
        FailureCase{"list out of memory",
                    {WalkCall::kList, "root/a", ErrorKind::kOther, 2, 0, 0,
                     true},
                    WalkCall::kList,
                    "mmo"}),
    LabelName());

// The scripted throw happens once and the retry works. ExaminationCount counts both attempts, the
// one that threw included.
TEST_F(FakePlatformTest, ExhaustMemoryAtThrowsAsScripted) {
  fake_.ExhaustMemoryAt(WalkCall::kExamine, "root/a/f");
  DirectoryToken a = Open(platform::kTypedPath, "root/a");
  platform::FileStatus status;
  EXPECT_THROW(fake_.ExamineFile(MadeFor::kWriter, a, "f", &status),
               std::bad_alloc);
  EXPECT_TRUE(fake_.ExamineFile(MadeFor::kWriter, a, "f", &status).ok());
  EXPECT_EQ(2, fake_.ExaminationCount("root/a/f"));
  fake_.CloseDirectory(MadeFor::kWriter, a);
}

// Describe adds the system code, in parentheses, after DescribeKind's words for the kind.
TEST_F(FakePlatformTest, SystemCodeFollowsTheKindsWords) {
  EXPECT_EQ(std::string(platform::DescribeKind(ErrorKind::kAccessDenied)) +
                " (system code 13)",
            fake_.Describe(Result::Error(ErrorKind::kAccessDenied, 13)));
}

// With a cap of two and root and root/a open, a third open is refused with kTooManyOpenFiles, and
// the refused directory is not listed as open. Once root/a closes, the same open works. The peak
// stays at two.
TEST_F(FakePlatformTest, CapRefusesOpeningUntilADirectoryCloses) {
  fake_.LimitOpenDirectories(2);
  DirectoryToken root = Open(platform::kTypedPath, "root");
  DirectoryToken a = Open(root, "a");
  DirectoryToken b = platform::kTypedPath;
  FileIdentity identity;
  EXPECT_EQ(
      ErrorKind::kTooManyOpenFiles,
      fake_.OpenDirectory(MadeFor::kWriter, root, "b", &b, &identity).kind);
  EXPECT_EQ((Lines{"root", "root/a"}), fake_.OpenDirectories());
  fake_.CloseDirectory(MadeFor::kWriter, a);
  b = Open(root, "b");
  fake_.CloseDirectory(MadeFor::kWriter, b);
  fake_.CloseDirectory(MadeFor::kWriter, root);
  EXPECT_EQ(2u, fake_.PeakOpenDirectories());
  EXPECT_EQ(Lines{}, fake_.OpenDirectories());
  EXPECT_EQ(Lines{}, fake_.ContractViolations());
}

// |violations| is the whole expected list, in the order the fake records the breaches.
struct MisuseCase {
  const char* label;
  // Given root and its subdirectory a, both open.
  std::function<void(FakePlatform&, DirectoryToken root, DirectoryToken a)>
      misuse;
  Lines violations;
};

void PrintTo(const MisuseCase& c, std::ostream* out) { *out << c.label; }

class ContractTest : public FakePlatformTest,
                     public testing::WithParamInterface<MisuseCase> {};

// Directories still open when a case ends are not breaches: "left open" leaves root open and
// records nothing.
TEST_P(ContractTest, RecordsEachBreach) {
  DirectoryToken root = Open(platform::kTypedPath, "root");
  DirectoryToken a = Open(root, "a");
  GetParam().misuse(fake_, root, a);
  EXPECT_EQ(GetParam().violations, fake_.ContractViolations());
}

void Close(FakePlatform& fake, DirectoryToken directory) {
  fake.CloseDirectory(MadeFor::kWriter, directory);
}

// Each misuse the fake refuses comes back as kOther.
void ExpectRefused(const Result& result) {
  EXPECT_EQ(ErrorKind::kOther, result.kind);
}

INSTANTIATE_TEST_SUITE_P(
    FakePlatform, ContractTest,
    testing::Values(
        MisuseCase{"closed in order",
                   [](FakePlatform& fake, DirectoryToken root,
                      DirectoryToken a) {
                     Close(fake, a);
                     Close(fake, root);
                     EXPECT_EQ(Lines{}, fake.OpenDirectories());
                   },
                   {}},
        MisuseCase{"parent closed first",
                   [](FakePlatform& fake, DirectoryToken root,
                      DirectoryToken a) {
                     // Closing root while root/a is open is the only breach recorded here. Closing
                     // root/a afterwards records nothing.
                     Close(fake, root);
                     Close(fake, a);
                   },
                   {"CloseDirectory on root while root/a below it is open"}},
        MisuseCase{"left open",
                   [](FakePlatform& fake, DirectoryToken, DirectoryToken a) {
                     Close(fake, a);
                     EXPECT_EQ(Lines{"root"}, fake.OpenDirectories());
                   },
                   {}},
        MisuseCase{"listed after closing",
                   [](FakePlatform& fake, DirectoryToken, DirectoryToken a) {
                     Close(fake, a);
                     std::vector<DirectoryRecord> records;
                     ExpectRefused(fake.ListDirectory(MadeFor::kWriter, a,
                                                      SIZE_MAX, &records));
                   },
                   {"ListDirectory on root/a after its CloseDirectory"}},
        MisuseCase{"a run examined after closing",
                   [](FakePlatform& fake, DirectoryToken, DirectoryToken a) {
                     Close(fake, a);
                     std::vector<DirectoryRecord> records = {
                         {"d", platform::FileType::kDirectory}};
                     platform::Examination examination;
                     // The breach is recorded even though the call's result is not checked.
                     fake.ExamineListed(MadeFor::kWriter, a, records, 0, 1,
                                        &examination);
                   },
                   {"ExamineListed on root/a after its CloseDirectory"}},
        MisuseCase{"opened below after closing",
                   [](FakePlatform& fake, DirectoryToken root,
                      DirectoryToken a) {
                     Close(fake, a);
                     DirectoryToken below = 0;
                     FileIdentity identity;
                     // Both calls through the closed token are refused, and each is recorded in
                     // call order.
                     ExpectRefused(fake.OpenDirectory(MadeFor::kWriter, a, "x",
                                                      &below, &identity));
                     std::string real_path;
                     ExpectRefused(
                         fake.RealPath(MadeFor::kWriter, a, "f", &real_path));
                     Close(fake, root);
                   },
                   {"OpenDirectory on root/a after its CloseDirectory",
                    "RealPath on root/a after its CloseDirectory"}},
        MisuseCase{"more open at once than the bound",
                   [](FakePlatform& fake, DirectoryToken root,
                      DirectoryToken) {
                     // Unlike LimitOpenDirectories, a bound does not refuse. The third open, made
                     // with root and root/a already open, works but is recorded.
                     fake.BoundOpenDirectories(2);
                     DirectoryToken b = 0;
                     FileIdentity identity;
                     EXPECT_TRUE(fake.OpenDirectory(MadeFor::kWriter, root, "b",
                                                    &b, &identity)
                                     .ok());
                     Close(fake, b);
                   },
                   {"OpenDirectory on root/b with 2 directories open "
                    "already"}},
        MisuseCase{"closed twice",
                   [](FakePlatform& fake, DirectoryToken, DirectoryToken a) {
                     Close(fake, a);
                     // The second close of the same token is the breach.
                     Close(fake, a);
                   },
                   {"CloseDirectory on root/a after its CloseDirectory"}},
        MisuseCase{"a token never given",
                   [](FakePlatform& fake, DirectoryToken, DirectoryToken) {
                     platform::FileStatus status;
                     // 7 was never handed out. Closing kTypedPath is recorded too, shown as token
                     // 4294967295.
                     ExpectRefused(
                         fake.ExamineFile(MadeFor::kWriter, 7, "f", &status));
                     Close(fake, platform::kTypedPath);
                   },
                   {"ExamineFile on token 7, never given",
                    "CloseDirectory on token 4294967295, never given"}}),
    LabelName());

}  // namespace
