#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QSettings>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <tuple>

#include "settings/ConversionSettings.h"
#include "settings/SettingsStore.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own settings file in a fresh temporary folder; the
// user's own store is never touched.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "zelk_settings_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    file_ = dir_ + "/zelkconv.ini";
    UseSettingsFile(file_);
  }
  void TearDown() override {
    UseSettingsFile("");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void WriteStore(const std::string& text) {
    std::ofstream(file_) << "[General]\n" << text;
  }

  std::string dir_;
  std::string file_;
};

auto Fields(const ConversionSettings& s) {
  return std::tuple(s.FrameSizeX, s.FrameSizeY, s.ZoomLevelsMask, s.MiniFrameSizeX,
                    s.MiniFrameSizeY, s.EncoderCode, s.ColorDepth, s.JpegQuality, s.DstFolder,
                    s.SrcFolder, s.DstFolderAsSame, s.EnablePreview, s.ChartPalette);
}

void ExpectDefaults(const ConversionSettings& s) {
  EXPECT_EQ(s.FrameSizeX, 160);
  EXPECT_EQ(s.FrameSizeY, 160);
  EXPECT_EQ(s.ZoomLevelsMask, 253);
  EXPECT_EQ(s.MiniFrameSizeX, 640);
  EXPECT_EQ(s.MiniFrameSizeY, 640);
  EXPECT_EQ(s.EncoderCode, 0);
  EXPECT_EQ(s.ColorDepth, 1);
  EXPECT_EQ(s.JpegQuality, 80);
  EXPECT_EQ(s.DstFolder, "");
  EXPECT_EQ(s.SrcFolder, "");
  EXPECT_EQ(s.DstFolderAsSame, 1);
  EXPECT_EQ(s.EnablePreview, 0);
  EXPECT_EQ(s.ChartPalette, "RGB");
}

TEST_F(SettingsStore, SetDefaultsRestoresEveryField) {
  ConversionSettings s;
  s.FrameSizeX = s.FrameSizeY = s.MiniFrameSizeX = s.MiniFrameSizeY = 7;
  s.ZoomLevelsMask = s.EncoderCode = s.ColorDepth = s.JpegQuality = 7;
  s.DstFolder = s.SrcFolder = "x";
  s.DstFolderAsSame = 0;
  s.EnablePreview = 1;
  s.ChartPalette = "NGT";
  s.SetDefaults();
  ExpectDefaults(s);
}

TEST_F(SettingsStore, AbsentStoreLoadsNothing) {
  ConversionSettings s;
  s.SetDefaults();
  EXPECT_FALSE(LoadSettings(s));
  ExpectDefaults(s);
  // A store with only foreign values counts as absent too.
  WriteStore("Other=5\n");
  EXPECT_FALSE(LoadSettings(s));
  ExpectDefaults(s);
}

TEST_F(SettingsStore, MissingValuesEmptyFoldersClearFlagsKeepNumbers) {
  WriteStore("FrameSizeX=256\n");
  ConversionSettings s;
  s.SetDefaults();
  s.DstFolder = "old/";
  s.SrcFolder = "older";
  s.EnablePreview = 1;
  ASSERT_TRUE(LoadSettings(s));
  EXPECT_EQ(s.FrameSizeX, 256);
  EXPECT_EQ(s.FrameSizeY, 160);
  EXPECT_EQ(s.MiniFrameSizeX, 640);
  EXPECT_EQ(s.MiniFrameSizeY, 640);
  EXPECT_EQ(s.ZoomLevelsMask, 253);
  EXPECT_EQ(s.EncoderCode, 0);
  EXPECT_EQ(s.ColorDepth, 1);
  EXPECT_EQ(s.JpegQuality, 80);
  EXPECT_EQ(s.DstFolder, "");
  EXPECT_EQ(s.SrcFolder, "");
  EXPECT_EQ(s.DstFolderAsSame, 0);  // not the default 1
  EXPECT_EQ(s.EnablePreview, 0);
}

TEST_F(SettingsStore, UnreadableAndOutOfRangeValues) {
  WriteStore(
      "FrameSizeY=abc\n"            // not a number: as if missing
      "MiniFrameSizeX=4294967296\n"  // beyond 32 bits: as if missing
      "EncoderCode=9\n"              // outside 0..4: ignored
      "JpegQuality=0\n"
      "ZoomLevelsMask=7\n"           // any mask is kept
      "DstFolderAsSame=5\n"          // any non-zero flag means on
      "EnablePreview=x\n"
      "ChartPalette=blue\n"         // no such palette: ignored
      "SrcFolder=" + std::string(300, 'a') + "\n");
  ConversionSettings s;
  s.SetDefaults();
  ASSERT_TRUE(LoadSettings(s));
  EXPECT_EQ(s.FrameSizeY, 160);
  EXPECT_EQ(s.MiniFrameSizeX, 640);
  EXPECT_EQ(s.EncoderCode, 0);
  EXPECT_EQ(s.JpegQuality, 80);
  EXPECT_EQ(s.ZoomLevelsMask, 7);
  EXPECT_EQ(s.DstFolderAsSame, 1);
  EXPECT_EQ(s.EnablePreview, 0);
  EXPECT_EQ(s.SrcFolder, std::string(255, 'a'));
  EXPECT_EQ(s.ChartPalette, "RGB");
  // A palette's name in any case is kept as charts spell it.
  WriteStore("ChartPalette=ngr\n");
  ASSERT_TRUE(LoadSettings(s));
  EXPECT_EQ(s.ChartPalette, "NGR");
}

TEST_F(SettingsStore, SaveWritesAllThirteenValuesAndRoundTrips) {
  ConversionSettings out;
  out.SetDefaults();
  out.FrameSizeX = 256;
  out.FrameSizeY = 128;
  out.ZoomLevelsMask = 255;
  out.MiniFrameSizeX = 1024;
  out.MiniFrameSizeY = 200;
  out.EncoderCode = 4;
  out.ColorDepth = 0;
  out.JpegQuality = 55;
  out.DstFolder = "/maps/out, converted/";
  out.SrcFolder = "C:\\Charts\\Bay \xc3\xa9t\xc3\xa9";
  out.DstFolderAsSame = 0;
  out.EnablePreview = 1;
  out.ChartPalette = "DSK";
  ASSERT_TRUE(SaveSettings(out));

  {
    QSettings raw(QString::fromStdString(file_), QSettings::IniFormat);
    QStringList keys = raw.childKeys();
    keys.sort();
    EXPECT_EQ(keys, QStringList({"ChartPalette", "ColorDepth", "DstFolder", "DstFolderAsSame", "EnablePreview",
                                 "EncoderCode", "FrameSizeX", "FrameSizeY", "JpegQuality",
                                 "MiniFrameSizeX", "MiniFrameSizeY", "SrcFolder",
                                 "ZoomLevelsMask"}));
    EXPECT_EQ(raw.value("JpegQuality").toInt(), 55);
  }

  ConversionSettings in;
  in.SetDefaults();
  ASSERT_TRUE(LoadSettings(in));
  EXPECT_EQ(Fields(in), Fields(out));

  // Unchanged values are written again on every save.
  ConversionSettings defaults;
  defaults.SetDefaults();
  ASSERT_TRUE(SaveSettings(defaults));
  ASSERT_TRUE(LoadSettings(in));
  ExpectDefaults(in);
}

TEST_F(SettingsStore, SaveFailsWhenTheStoreCannotBeWritten) {
  // The store's folder would have to be created inside a plain file.
  const std::string blocker = dir_ + "/plain";
  std::ofstream(blocker) << "x";
  UseSettingsFile(blocker + "/zelkconv.ini");
  ConversionSettings s;
  s.SetDefaults();
  EXPECT_FALSE(SaveSettings(s));
  EXPECT_FALSE(LoadSettings(s));
  ExpectDefaults(s);
}

// A settings file that is a FIFO, a device or a folder is refused from its
// attributes: nothing is opened (a FIFO without a writer would block the
// open for good), nothing takes its place, and the reason names it.
TEST_F(SettingsStore, FilesThatAreNotRegularFilesAreRefusedUnopened) {
  const std::string fifo = dir_ + "/pipe.ini";
  const std::string folder = dir_ + "/folder.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_TRUE(fs::create_directory(folder));
  struct Case {
    std::string path;
    const char* reason;
    bool save;  // SaveSettings is tried too (not on a real device)
  };
  const Case cases[] = {
      {fifo, "a FIFO, not a regular file", true},
      {folder, "a folder, not a file", true},
      {"/dev/null", "a device, not a regular file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    UseSettingsFile(c.path);
    EXPECT_EQ(SettingsFileProblem(), "settings file " + c.path + ": " + c.reason);
    ConversionSettings s;
    s.SetDefaults();
    auto attempt = std::async(std::launch::async, [&] {
      const bool loaded = LoadSettings(s);
      const bool saved = c.save && SaveSettings(s);
      return loaded || saved;
    });
    if (attempt.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      ADD_FAILURE() << "blocked in an open";
      // Both ends at once: whichever open waits goes on, and reads the end.
      const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    EXPECT_FALSE(attempt.get());
    ExpectDefaults(s);
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_directory(folder));
  // A file that is not there yet, and a link to a regular file, serve.
  UseSettingsFile(file_);
  EXPECT_EQ(SettingsFileProblem(), "");
  WriteStore("FrameSizeX=256\n");
  fs::create_symlink(file_, dir_ + "/link.ini");
  UseSettingsFile(dir_ + "/link.ini");
  EXPECT_EQ(SettingsFileProblem(), "");
  ConversionSettings s;
  s.SetDefaults();
  EXPECT_TRUE(LoadSettings(s));
  EXPECT_EQ(s.FrameSizeX, 256);
}

}  // namespace
