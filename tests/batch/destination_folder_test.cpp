// Whether a destination folder takes outputs, tried for real, and making a
// missing one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "batch/DestinationFolder.h"
#include "core/test_util.h"
#include "kit/KitStatus.h"

namespace {

// Names below the folder, sorted, to tell that a check left nothing behind.
std::vector<std::string> DestinationTreeNames(const std::filesystem::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    names.push_back(std::filesystem::relative(entry.path(), root).string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test runs in a fresh current folder: the names checked are relative
// to it, as the settings store them.
class DestinationFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_previous = std::filesystem::current_path();
    m_dir = zelktest::MakeTempDir();
    std::filesystem::current_path(m_dir);
    std::filesystem::create_directories("out/sub");
    std::ofstream("plain.txt") << "x";
    std::filesystem::create_directory("locked");
    ::chmod("locked", 0555);
    KitClearError();
  }
  void TearDown() override {
    ::chmod((m_dir + "/locked").c_str(), 0755);
    std::filesystem::current_path(m_previous);
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  std::string m_dir;
  std::filesystem::path m_previous;
};

TEST_F(DestinationFolderTest, TellsWhetherOutputsCanBeWritten) {
  const bool root = ::geteuid() == 0;  // writes into read-only folders anyway
  struct Case {
    std::string folder;
    DestinationState state;
  };
  std::vector<Case> cases = {
      {"", DestinationState::Usable},
      {"out", DestinationState::Usable},
      {"out/sub/", DestinationState::Usable},
      {m_dir + "/out/", DestinationState::Usable},
      {"missing", DestinationState::Missing},
      {"out/missing/deeper/", DestinationState::Missing},
      {"plain.txt", DestinationState::NotAFolder},
      {"plain.txt/", DestinationState::NotAFolder},
  };
  if (!root) cases.push_back({"locked/", DestinationState::NotWritable});
  const std::vector<std::string> before = DestinationTreeNames(m_dir);
  // A failure recorded before the check is still there after it.
  KitFail(KitErrorCode::ReadFailed, "earlier failure");
  for (const auto& c : cases) {
    SCOPED_TRACE("folder \"" + c.folder + "\"");
    const DestinationCheck check = CheckDestinationFolder(c.folder);
    EXPECT_EQ(check.state, c.state) << check.reason;
    EXPECT_EQ(check.reason.empty(), c.state == DestinationState::Usable) << check.reason;
    if (c.state == DestinationState::NotWritable) {
      EXPECT_NE(check.reason.find("permission denied"), std::string::npos) << check.reason;
    }
    EXPECT_EQ(KitLastError().text, "earlier failure");
  }
  EXPECT_EQ(DestinationTreeNames(m_dir), before);
}

TEST_F(DestinationFolderTest, CreatesMissingFoldersWithTheirParents) {
  KitFail(KitErrorCode::ReadFailed, "earlier failure");
  std::string reason = "untouched";
  ASSERT_TRUE(CreateDestinationFolder("made/a/b/", &reason));
  EXPECT_EQ(reason, "untouched");
  EXPECT_EQ(CheckDestinationFolder("made/a/b").state, DestinationState::Usable);
  EXPECT_TRUE(CreateDestinationFolder("out", nullptr));  // already there

  EXPECT_FALSE(CreateDestinationFolder("plain.txt/inner", &reason));
  EXPECT_EQ(reason, "mkdir plain.txt/inner: not a directory");
  EXPECT_FALSE(CreateDestinationFolder("plain.txt", nullptr));
  EXPECT_TRUE(std::filesystem::is_regular_file("plain.txt"));
  EXPECT_EQ(KitLastError().text, "earlier failure");

  if (::geteuid() != 0) {  // root creates folders in read-only ones
    EXPECT_FALSE(CreateDestinationFolder("locked/inner", &reason));
    EXPECT_EQ(reason, "mkdir locked/inner: permission denied");
  }
}

}  // namespace
