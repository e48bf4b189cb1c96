// The platform's file operations, as both the POSIX and the Windows build
// must give them: replacing an output (kept whole, with its backup, when the
// old file is open or read-only), names beyond ASCII, leftovers of an
// interrupted writer, scratch files, and reading only regular files while
// noticing changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/KitStatus.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "file_test_support.h"

namespace {

namespace fs = std::filesystem;

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

class PlatformFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    m_dir = fs::temp_directory_path() /
            ("zelk-platform-" + std::to_string(CurrentProcessId()) + "-" + std::to_string(counter++));
    fs::remove_all(m_dir);
    ASSERT_TRUE(fs::create_directory(m_dir));
    KitClearError();
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(m_dir, ec))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_dir, ec);
  }
  std::string In(const std::string& name) const { return Utf8(m_dir / Utf8Path(name)); }
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    EXPECT_TRUE(ListFolder(Utf8(m_dir), [&](const std::string& name) { names.push_back(name); }));
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path m_dir;
};

TEST_F(PlatformFilesTest, ReplacesKeepingTheBackupAndLeavesNoTemporaryFile) {
  const std::string out = In("chart.zelk");
  ASSERT_TRUE(Replace(out, "first", true));
  EXPECT_EQ(ReadText(out), "first");
  ASSERT_TRUE(Replace(out, "second", true)) << KitLastError().text;
  ASSERT_TRUE(Replace(out, "third", true)) << KitLastError().text;
  EXPECT_EQ(ReadText(out), "third");
  EXPECT_EQ(ReadText(out + ".bak"), "second");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"chart.zelk", "chart.zelk.bak"}));

  // Discarded or dropped writers leave nothing behind.
  {
    CReplacingFile dropped(out);
    ASSERT_TRUE(dropped.Create());
    ASSERT_TRUE(dropped.Append(reinterpret_cast<const uint8_t*>("x"), 1));
  }
  EXPECT_EQ(ReadText(out), "third");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"chart.zelk", "chart.zelk.bak"}));
}

TEST_F(PlatformFilesTest, NamesBeyondAsciiAreWrittenReadAndListed) {
  const std::string name = "Fjørd-карта-地図.zelk";
  const std::string out = In(name);
  ASSERT_TRUE(Replace(out, "ünïcode", true)) << KitLastError().text;
  ASSERT_TRUE(Replace(out, "again", true)) << KitLastError().text;
  EXPECT_EQ(Listing(), (std::vector<std::string>{name, name + ".bak"}));
  CReadableFile file;
  ASSERT_TRUE(file.Open(out)) << KitLastError().text;
  char text[8] = {};
  size_t got = 0;
  ASSERT_TRUE(file.ReadAt(0, text, sizeof text, got));
  EXPECT_EQ(std::string(text, got), "again");
  EXPECT_EQ(QueryFile(out).kind, FileKind::Regular);
  EXPECT_EQ(QueryFile(out).stamp.size, 5u);
  const std::string canonical = CanonicalPath(Utf8(m_dir / "." / Utf8Path(name)));
  EXPECT_NE(canonical.find(name), std::string::npos) << canonical;
  EXPECT_EQ(canonical.find("/./"), std::string::npos);
}

// An output that another program holds open, or that is read-only, is
// either replaced whole or refused with the reason; never half-written, and
// the temporary file never stays behind.
TEST_F(PlatformFilesTest, TargetOpenElsewhereOrReadOnlyIsReplacedWholeOrKept) {
  const std::string open = In("open.zelk");
  WriteText(open, "old");
  {
    std::ifstream reader(Utf8Path(open), std::ios::binary);
    ASSERT_TRUE(reader.good());
    const bool replaced = Replace(open, "new", true);
#ifndef _WIN32
    EXPECT_TRUE(replaced) << KitLastError().text;
#endif
    if (!replaced) {
      EXPECT_FALSE(KitLastError().text.empty());
      EXPECT_EQ(ReadText(open), "old");
    }
  }
  const std::string readOnly = In("readonly.zelk");
  WriteText(readOnly, "old");
  fs::permissions(Utf8Path(readOnly), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  KitClearError();
  const bool replaced = Replace(readOnly, "new");
#ifndef _WIN32
  EXPECT_TRUE(replaced) << KitLastError().text;  // a rename replaces the name, not the file
#endif
  if (replaced) {
    EXPECT_EQ(ReadText(readOnly), "new");
  } else {
    EXPECT_NE(KitLastError().text.find("cannot rename"), std::string::npos) << KitLastError().text;
    EXPECT_EQ(ReadText(readOnly), "old");
  }
  for (const std::string& name : Listing())
    EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
  // And once the other program lets go, the open one can be replaced.
  ASSERT_TRUE(Replace(open, "newer", true)) << KitLastError().text;
  EXPECT_EQ(ReadText(open), "newer");
}

TEST_F(PlatformFilesTest, LeftoversOfInterruptedWritersGoUnlessAWriterHoldsThem) {
  const std::string out = In("map.zelk");
  WriteText(out + ".tmp.999999.7", "killed writer");
  WriteText(out + ".part-12", "older killed writer");
  WriteText(out + ".tmp.notmine", "not a leftover name");
  WriteText(In("other.zelk.tmp.1.2"), "another output's");

  CReplacingFile running(out);
  ASSERT_TRUE(running.Create()) << KitLastError().text;
  const std::string held = running.GetTempPath();
  EXPECT_EQ(held.rfind(TempNamePrefix(out), 0), 0u);
  std::vector<std::string> expected{"map.zelk.tmp.notmine", held.substr(held.find("map.zelk")), "other.zelk.tmp.1.2"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listing(), expected);

  // A second writer of the same output leaves the first one's file alone.
  ASSERT_TRUE(Replace(out, "second"));
  EXPECT_EQ(QueryFile(held).kind, FileKind::Regular);
  ASSERT_TRUE(running.Append(reinterpret_cast<const uint8_t*>("first"), 5));
  ASSERT_TRUE(running.Commit(false)) << KitLastError().text;
  EXPECT_EQ(ReadText(out), "first");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"map.zelk", "map.zelk.tmp.notmine", "other.zelk.tmp.1.2"}));
}

// An output whose name leaves no room for the temporary's tail is written
// through a shortened temporary name that every writer of it shares: the
// leftover of a killed writer goes, a running writer's file stays, and the
// old output is kept as the backup.
TEST_F(PlatformFilesTest, LongNamesAreWrittenThroughAShortTemporaryName) {
  const std::string base = std::string(246, 'n') + ".zelk";
  const std::string out = In(base);
  const std::string shortBase = ShortTempBase(base, 255);
  WriteText(In(shortBase + ".tmp.999999.7"), "killed writer");

  CReplacingFile running(out);
  ASSERT_TRUE(running.Create()) << KitLastError().text;
  const std::string held = running.GetTempPath();
  EXPECT_EQ(held.rfind(In(shortBase + ".tmp."), 0), 0u) << held;
  EXPECT_EQ(Listing(), std::vector<std::string>{held.substr(In("").size())});  // the leftover went
  ASSERT_TRUE(Replace(out, "second")) << KitLastError().text;
  EXPECT_EQ(QueryFile(held).kind, FileKind::Regular);
  ASSERT_TRUE(running.Append(reinterpret_cast<const uint8_t*>("first"), 5));
  ASSERT_TRUE(running.Commit(true)) << KitLastError().text;
  EXPECT_EQ(ReadText(out), "first");
  EXPECT_EQ(ReadText(out + ".bak"), "second");
  EXPECT_EQ(Listing(), (std::vector<std::string>{base, base + ".bak"}));
}

// The shortened name: the same for one name, another for another, cut
// between characters, and short enough for the tail within the limit.
TEST(PlatformFileNames, ShortTemporaryBases) {
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += "\xc3\xa9";
  const std::string shortAccents = ShortTempBase(accents, 100);
  // 100 - 26 - 17 = 57 bytes would split a character: 56 are kept.
  EXPECT_EQ(shortAccents.substr(0, 57), accents.substr(0, 56) + "~");
  EXPECT_EQ(shortAccents.size(), 56u + 17u);
  EXPECT_EQ(shortAccents.find_first_not_of("0123456789abcdef", 57), std::string::npos);

  const std::string a = std::string(250, 'a') + ".zelk", b = std::string(250, 'a') + ".ZELK";
  EXPECT_EQ(ShortTempBase(a, 255), ShortTempBase(a, 255));
  EXPECT_NE(ShortTempBase(a, 255), ShortTempBase(b, 255));
  EXPECT_LE(ShortTempBase(a, 255).size() + kTempNameTail, 255u);
  EXPECT_EQ(ShortTempBase("", 10), "~cbf29ce484222325");  // no room for any of the name
}

TEST_F(PlatformFilesTest, FoldersAreRefusedAsOutputsAndAsSources) {
  const std::string folder = In("sub.zelk");
  fs::create_directory(Utf8Path(folder));
  KitClearError();
  EXPECT_FALSE(Replace(folder, "x"));
  EXPECT_NE(KitLastError().text.find("a folder has that name"), std::string::npos);
  CReadableFile file;
  EXPECT_FALSE(file.Open(folder, "PNG"));
  EXPECT_EQ(KitLastError().text, "PNG: a folder, not a file");
  EXPECT_FALSE(file.Open(In("missing.png"), "PNG"));
  EXPECT_EQ(KitLastError().text.rfind("PNG: cannot open the file: ", 0), 0u) << KitLastError().text;
  EXPECT_EQ(QueryFile(folder).kind, FileKind::Folder);
  EXPECT_EQ(QueryFile(In("missing.png")).kind, FileKind::Missing);
}

TEST_F(PlatformFilesTest, MakeFoldersCreatesMissingParentsAndRefusesFilesInTheWay) {
  const std::string nested = In("a/b/c");
  ASSERT_TRUE(MakeFolders(nested)) << KitLastError().text;
  EXPECT_EQ(QueryFile(In("a/b")).kind, FileKind::Folder);
  EXPECT_EQ(QueryFile(nested).kind, FileKind::Folder);
  // Existing folders, trailing separators and the current folder are fine.
  EXPECT_TRUE(MakeFolders(nested));
  EXPECT_TRUE(MakeFolders(nested + "/"));
  EXPECT_TRUE(MakeFolders(""));
  ASSERT_TRUE(MakeFolders(In("a") + "/d//")) << KitLastError().text;
  EXPECT_EQ(QueryFile(In("a/d")).kind, FileKind::Folder);
  EXPECT_FALSE(KitLastError());

  // A regular file where a parent or the folder itself should be.
  WriteText(In("plain"), "x");
  for (const std::string& path : {In("plain/sub/deeper"), In("plain")}) {
    SCOPED_TRACE(path);
    KitClearError();
    EXPECT_FALSE(MakeFolders(path));
    const KitError error = KitLastError();
    EXPECT_EQ(error.code, KitErrorCode::WriteFailed);
    EXPECT_EQ(error.text.rfind("mkdir " + In("plain"), 0), 0u) << error.text;
  }
#ifndef _WIN32
  KitClearError();
  EXPECT_FALSE(MakeFolders(In("plain/sub")));
  EXPECT_EQ(KitLastError().text, "mkdir " + In("plain/sub") + ": not a directory");
#endif
  EXPECT_EQ(QueryFile(In("plain")).kind, FileKind::Regular);
  EXPECT_EQ(ReadText(In("plain")), "x");
}

TEST_F(PlatformFilesTest, ReadingNoticesAFileThatChangesOrIsReplaced) {
  const std::string path = In("source.kap");
  WriteText(path, "0123456789");
  CReadableFile file;
  ASSERT_TRUE(file.Open(path, "chart"));
  EXPECT_EQ(file.Size(), 10u);
  char buffer[16];
  size_t got = 0;
  ASSERT_TRUE(file.ReadAt(8, buffer, sizeof buffer, got));
  EXPECT_EQ(got, 2u);  // the end of the file is no failure
  EXPECT_TRUE(file.Unchanged());

  {
    std::ofstream(Utf8Path(path), std::ios::binary | std::ios::app) << "more";
  }
  EXPECT_FALSE(file.Unchanged());
  EXPECT_EQ(KitLastError().text, "chart: the file changed while it was being read");

  // Replaced under the reader's feet: Windows refuses to replace a file
  // that is open, POSIX replaces the name and the reader must notice.
  CReadableFile second;
  ASSERT_TRUE(second.Open(path, "chart"));
  const bool replaced = Replace(path, "01234567890123");
#ifndef _WIN32
  ASSERT_TRUE(replaced) << KitLastError().text;
#endif
  if (replaced) {
    EXPECT_FALSE(second.Unchanged());
  }
  second.Close();
  file.Close();
  ASSERT_TRUE(Replace(path, "01234567890123")) << KitLastError().text;

  // Handed to stdio, the same file reads on.
  CReadableFile third;
  ASSERT_TRUE(third.Open(path));
  std::FILE* stdio = third.ReleaseToStdio();
  ASSERT_NE(stdio, nullptr);
  EXPECT_FALSE(third.IsOpen());
  EXPECT_EQ(std::fread(buffer, 1, 4, stdio), 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  std::fclose(stdio);
}

TEST_F(PlatformFilesTest, ScratchFilesReadBackAndLeaveNothing) {
  {
    CScratchFile scratch;
    ASSERT_TRUE(scratch.Open(Utf8(m_dir))) << KitLastError().text;
    std::vector<uint8_t> rows(300000);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 7);
    ASSERT_TRUE(scratch.Append(rows.data(), rows.size()));
    ASSERT_TRUE(scratch.Append(rows.data(), 10));
    EXPECT_EQ(scratch.Size(), 300010u);
    std::vector<uint8_t> back(1000);
    ASSERT_TRUE(scratch.ReadAt(299000, back.data(), back.size()));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), rows.begin() + 299000));
    EXPECT_FALSE(scratch.ReadAt(300005, back.data(), 10));  // past the end
  }
  EXPECT_TRUE(Listing().empty());
}

// Pieces of a scratch file copied into an output land where they are put,
// around and between bytes written directly; a piece from past the
// scratch file's end fails. Scratch files in the output's folder and, on
// POSIX, in another file system (where the copy goes through memory).
TEST_F(PlatformFilesTest, ScratchPiecesCopyIntoTheOutput) {
  std::vector<std::string> folders = {Utf8(m_dir)};
#ifndef _WIN32
  if (std::filesystem::is_directory("/dev/shm")) folders.push_back("/dev/shm");
#endif
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    CScratchFile scratch;
    ASSERT_TRUE(scratch.Open(folder)) << KitLastError().text;
    std::vector<uint8_t> data(3000000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + i / 997);
    ASSERT_TRUE(scratch.Append(data.data(), data.size()));
    const std::string path = Utf8(m_dir / "copied.bin");
    CReplacingFile out(path);
    ASSERT_TRUE(out.Create()) << KitLastError().text;
    const uint8_t head[3] = {1, 2, 3};
    ASSERT_TRUE(out.WriteAt(0, head, 3));
    ASSERT_TRUE(out.CopyFrom(scratch, 17, 3, 2000000)) << KitLastError().text;
    ASSERT_TRUE(out.CopyFrom(scratch, 2000017, 2000003, 999983)) << KitLastError().text;
    ASSERT_TRUE(out.CopyFrom(scratch, 0, 3000000 - 14, 0));
    EXPECT_FALSE(out.CopyFrom(scratch, 2999990, 3000000, 20));
    ASSERT_TRUE(out.Commit(false)) << KitLastError().text;
    const std::string written = ReadText(path);
    ASSERT_GE(written.size(), 3000000u - 14);
    EXPECT_EQ(written.substr(0, 3), std::string("\x01\x02\x03"));
    const std::vector<uint8_t> bytes(written.begin(), written.end());
    EXPECT_TRUE(std::equal(data.begin() + 17, data.end(), bytes.begin() + 3));
    std::filesystem::remove(Utf8Path(path));
  }
}

TEST(PlatformProcess, MemoryComesZeroedAndTheTerminalHasAWidth) {
  const size_t bytes = (size_t(5) << 20) + 123;
  auto* block = static_cast<uint8_t*>(MapZeroedMemory(bytes));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[bytes - 1], 0);
  block[bytes - 1] = 1;
  UnmapMemory(block, bytes);
  EXPECT_GT(TerminalColumns(), 10u);
  EXPECT_NE(CurrentProcessId(), 0u);
}

}  // namespace
