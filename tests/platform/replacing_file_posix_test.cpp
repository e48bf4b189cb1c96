// Replacing a file through a temporary name: name limits, the folder being
// read-only, leftovers in use by another writer, and the backup step when
// links or renames fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "kit/KitStatus.h"
#include "file_test_support.h"

namespace {

namespace fs = std::filesystem;

// Everything in `folder`, sorted.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ReplacingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "zelkfileXXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    KitClearError();
  }
  void TearDown() override {
    ::chmod(m_dir.c_str(), 0700);
    SetFileOpHooks({});
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  std::string m_dir;
};

TEST_F(ReplacingFileTest, NamesBeyondTheFileNameLimitAreRefusedNamingTheLimit) {
  const long limit = ::pathconf(m_dir.c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 20);
  struct Case {
    size_t length;
    bool written;
    const char* reason;
  } cases[] = {
      {size_t(limit) - 20, true, ""},  // room for the temporary name
      {size_t(limit) - 4, true, ""},   // no room: the temporary name is shortened
      {size_t(limit), true, ""},
      {size_t(limit) + 1, false, "the name "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string path = Path(std::string(c.length - 4, 'n') + ".png");
    KitClearError();
    EXPECT_EQ(Replace(path, "data"), c.written);
    const KitError error = KitTakeError();
    if (c.written) {
      EXPECT_EQ(ReadText(path), "data");
      EXPECT_FALSE(error);
      fs::remove(path);
    } else {
      EXPECT_EQ(error.code, KitErrorCode::WriteFailed);
      EXPECT_EQ(error.text.rfind(c.reason, 0), 0u) << error.text;
      EXPECT_NE(error.text.find("longer than the file-name limit of " + std::to_string(limit) +
                                " bytes"),
                std::string::npos)
          << error.text;
    }
    EXPECT_TRUE(Listing(m_dir).empty());
  }
}

// A folder the process may not write to: refused with the system's reason,
// nothing created. Root may write anywhere, so the child gives up root first.
TEST_F(ReplacingFileTest, ReadOnlyFolderFailsWithTheReason) {
  WriteText(Path("old.png"), "old");
  ASSERT_EQ(::chmod(m_dir.c_str(), 0555), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    if (Replace(Path("old.png"), "new")) ::_exit(0);
    const KitError error = KitTakeError();
    ::_exit(error.text.find("permission denied") != std::string::npos ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadText(Path("old.png")), "old");
  EXPECT_EQ(Listing(m_dir), std::vector<std::string>{"old.png"});
}

// A writer that is running keeps its temporary file: a second writer of the
// same output clears only leftovers nobody holds. Both finish, the last
// commit wins, nothing is left over.
TEST_F(ReplacingFileTest, WritersInProgressKeepTheirTemporaryFiles) {
  const std::string path = Path("out.png");
  WriteText(path + ".tmp.4000000.7", "killed run");
  CReplacingFile first(path);
  ASSERT_TRUE(first.Create());
  EXPECT_EQ(Listing(m_dir).size(), 1u);  // the leftover went
  CReplacingFile second(path);
  ASSERT_TRUE(second.Create());
  EXPECT_NE(first.GetTempPath(), second.GetTempPath());
  EXPECT_TRUE(fs::exists(first.GetTempPath()));
  const std::string a = "first writer", b = "second writer";
  ASSERT_TRUE(first.Append(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
  ASSERT_TRUE(second.Append(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  ASSERT_TRUE(first.Commit(false));
  ASSERT_TRUE(second.Commit(false));
  EXPECT_EQ(ReadText(path), b);
  EXPECT_EQ(Listing(m_dir), std::vector<std::string>{"out.png"});
}

// Failing link and rename steps of the backup: on every path the old output
// keeps its name (or gets it back), the temporary file goes and the reason
// is recorded.
struct HookCase {
  const char* label;
  bool linkFails;
  int renameFailsAt;  // the n-th rename call fails (0: none)
  bool written;
  const char* reason;
};

class BackupStepTest : public ReplacingFileTest, public ::testing::WithParamInterface<HookCase> {
 public:
  static inline int s_renames = 0;
  static inline int s_renameFailsAt = 0;
  static int FailingLink(const char*, const char*) {
    errno = EPERM;
    return -1;
  }
  static int CountingRename(const char* from, const char* to) {
    if (++s_renames == s_renameFailsAt) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from, to);
  }
};

TEST_P(BackupStepTest, OldOutputIsNeverLost) {
  const HookCase& c = GetParam();
  const std::string path = Path("map.zelk");
  WriteText(path, "old output");
  WriteText(path + ".bak", "old backup");
  s_renames = 0;
  s_renameFailsAt = c.renameFailsAt;
  SetFileOpHooks({c.linkFails ? FailingLink : nullptr, CountingRename});
  CReplacingFile file(path);
  ASSERT_TRUE(file.Create());
  const std::string text = "new output";
  ASSERT_TRUE(file.Append(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(file.Commit(true), c.written);
  SetFileOpHooks({});
  const KitError error = KitTakeError();
  if (c.written) {
    EXPECT_EQ(ReadText(path), "new output");
    EXPECT_EQ(ReadText(path + ".bak"), "old output");
    EXPECT_FALSE(error);
  } else {
    EXPECT_EQ(ReadText(path), "old output");
    EXPECT_NE(error.text.find(c.reason), std::string::npos) << error.text;
  }
  for (const std::string& name : Listing(m_dir))
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BackupStepTest,
    ::testing::Values(
        HookCase{"LinkWorks", false, 0, true, ""},
        HookCase{"NoLinksRenameInstead", true, 0, true, ""},
        HookCase{"LinkWorksFinalRenameFails", false, 1, false, "cannot rename"},
        HookCase{"NoLinksOutputCannotMove", true, 1, false, "cannot keep the old file"},
        HookCase{"NoLinksFinalRenameFails", true, 2, false, "cannot rename"}),
    [](const ::testing::TestParamInfo<HookCase>& info) { return info.param.label; });

}  // namespace
