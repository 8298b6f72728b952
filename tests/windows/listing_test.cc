// The Windows seam against the real file system: a walk through it finds
// each file's size, time and identity, and recognises the archive under
// every name it has in the tree. That the files are examined from their
// listing, never opened, a Wine check shows on files that refuse to open
// (tests/wine/test_wine_runs.py).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr int kSubdirectories = 4;
constexpr int kFilesEach = 25;

// A fresh directory under the temporary one, removed with what it holds.
class TemporaryTree {
 public:
  TemporaryTree() {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    top_ = fs::temp_directory_path() /
           ("zipcatalog-listing-" + std::to_string(stamp));
    fs::create_directories(top_);
  }
  ~TemporaryTree() {
    std::error_code ignored;
    fs::remove_all(top_, ignored);
  }
  const fs::path& top() const { return top_; }

 private:
  fs::path top_;
};

// A file of |size| bytes.
void Write(const fs::path& path, size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// What a walk through the seam saw of each file, by its path below the top.
struct Walked {
  std::map<std::string, Examination> files;
  int directories = 0;
};

void Walk(Platform& os, DirectoryToken parent, const std::string& name,
          const std::string& below, Walked* walked) {
  DirectoryToken token;
  FileIdentity identity;
  ASSERT_TRUE(
      os.OpenDirectory(MadeFor::kWriter, parent, name, &token, &identity).ok())
      << name;
  walked->directories += 1;
  std::vector<DirectoryRecord> records;
  ASSERT_TRUE(
      os.ListDirectory(MadeFor::kWriter, token, SIZE_MAX, &records).ok())
      << name;
  std::vector<Examination> examinations(records.size());
  os.ExamineListed(MadeFor::kWriter, token, records, 0, records.size(),
                   examinations.data());
  for (size_t i = 0; i < records.size(); ++i) {
    const DirectoryRecord& record = records[i];
    if (record.type == FileType::kRegular) {
      walked->files[below + record.name] = examinations[i];
    } else if (record.name != "." && record.name != "..") {
      Walk(os, token, record.name, below + record.name + "/", walked);
    }
  }
  os.CloseDirectory(MadeFor::kWriter, token);
}

TEST(Win32ListingTest, FindsEachFilesSizeTimeAndIdentity) {
  TemporaryTree tree;
  std::map<std::string, uint64_t> sizes;
  for (int d = 0; d < kSubdirectories; ++d) {
    std::string directory = "d" + std::to_string(d);
    fs::create_directory(tree.top() / directory);
    for (int f = 0; f < kFilesEach; ++f) {
      std::string file = directory + "/f" + std::to_string(f);
      Write(tree.top() / file, f);
      sizes[file] = f;
    }
  }
  Write(tree.top() / "top.txt", 3);
  sizes["top.txt"] = 3;
  Platform& os = Native();

  Walked walked;
  Walk(os, kTypedPath, tree.top().u8string(), "", &walked);

  ASSERT_EQ(kSubdirectories + 1, walked.directories);
  ASSERT_EQ(sizes.size(), walked.files.size());
  for (const auto& [path, size] : sizes) {
    const Examination& examination = walked.files[path];
    EXPECT_TRUE(examination.result.ok()) << path;
    EXPECT_EQ(size, examination.status.size) << path;
    EXPECT_GT(examination.status.modification_time, 1000000000) << path;
  }
  EXPECT_FALSE(walked.files["d0/f1"].status.identity ==
               walked.files["d0/f2"].status.identity);
}

TEST(Win32ListingTest, KnowsTheArchiveUnderEachOfItsNames) {
  TemporaryTree tree;
  fs::create_directory(tree.top() / "sub");
  Write(tree.top() / "sub/other.txt", 3);
  Platform& os = Native();
  std::unique_ptr<OutputFile> archive;
  ASSERT_TRUE(
      os.CreateOutputFile((tree.top() / "self.zip").u8string(), &archive)
          .ok());
  FileIdentity archive_identity;
  ASSERT_TRUE(archive->Identify(&archive_identity).ok());
  fs::create_hard_link(tree.top() / "self.zip", tree.top() / "sub/copy.zip");

  Walked walked;
  Walk(os, kTypedPath, tree.top().u8string(), "", &walked);

  EXPECT_TRUE(walked.files["self.zip"].status.identity == archive_identity);
  EXPECT_TRUE(walked.files["sub/copy.zip"].status.identity ==
              archive_identity);
  EXPECT_FALSE(walked.files["sub/other.txt"].status.identity ==
               archive_identity);
  EXPECT_TRUE(archive->Close().ok());
}

}  // namespace
}  // namespace platform
