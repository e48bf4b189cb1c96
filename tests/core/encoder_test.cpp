#include "core/ZelkEncoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/ColorIndexer.h"
#include "core/FrameCodec.h"
#include "core/test_util.h"
#include "kit/KitStatus.h"

using namespace zelktest;

namespace {

ZelkEncoderOptions EncoderOptions(int32_t encoderCode, int32_t colorDepth, int32_t mask = 253,
                            int32_t frameWidth = 160, int32_t frameHeight = 160) {
  ZelkEncoderOptions s;
  s.frameFormat = FrameFormat(encoderCode);
  s.paletteColours = colorDepth == 0;
  s.zoomMask = uint32_t(mask);
  s.frameWidth = uint32_t(frameWidth);
  s.frameHeight = uint32_t(frameHeight);
  return s;
}

// Encodes a copy of `image`; the sink (if given) receives the reports.
bool EncodeCopy(const CKitImage& image, const ZelkEncoderOptions& settings, const std::string& path,
                RecordingSink* sink = nullptr) {
  CKitImage copy = image;
  CZelkEncoder encoder(settings, sink);
  return encoder.Encode(copy, path);
}

// The picture of every stored level, made with the same resampling steps the
// file's levels are made with: each from the previous stored level, sides
// truncated, at least one pixel.
std::vector<std::pair<int, CKitImage>> ReferenceLevels(const CKitImage& source, uint32_t mask) {
  std::vector<std::pair<int, CKitImage>> levels;
  CKitImage current = source;
  uint32_t previous = 0;
  for (int i = 0; i < kZelkZoomCount; ++i) {
    if (i != 0 && ((mask >> i) & 1u) == 0) continue;
    if (previous != 0) {
      uint32_t w = uint32_t(uint64_t(current.GetWidth()) * kZelkZoomTable[i] / previous);
      uint32_t h = uint32_t(uint64_t(current.GetHeight()) * kZelkZoomTable[i] / previous);
      EXPECT_TRUE(current.Resample(w == 0 ? 1 : w, h == 0 ? 1 : h));
    }
    levels.push_back({i, current});
    previous = kZelkZoomTable[i];
  }
  return levels;
}

// Colours of `got` against `expected`: equal, or for lossy frames a mean
// channel difference of at most `meanTolerance`.
void ExpectSameColors(const CKitImage& got, const CKitImage& expected, double meanTolerance) {
  ASSERT_EQ(got.GetWidth(), expected.GetWidth());
  ASSERT_EQ(got.GetHeight(), expected.GetHeight());
  uint64_t sum = 0;
  for (uint32_t y = 0; y < got.GetHeight(); ++y) {
    for (uint32_t x = 0; x < got.GetWidth(); ++x) {
      const RgbQuad a = got.GetPixelColor(x, y);
      const RgbQuad b = expected.GetPixelColor(x, y);
      if (meanTolerance == 0) {
        ASSERT_EQ(a, b) << "pixel " << x << ", storage row " << y;
      } else {
        sum += std::abs(a.red - b.red) + std::abs(a.green - b.green) + std::abs(a.blue - b.blue);
      }
    }
  }
  const double mean = double(sum) / (3.0 * got.GetWidth() * got.GetHeight());
  EXPECT_LE(mean, meanTolerance);
}

// In a decoded frame, the picture covers exactly the top-left width x height
// pixels: everything else is white and nothing inside is (the test pictures
// hold no white).
void ExpectPictureExtent(const CKitImage& frame, uint32_t width, uint32_t height) {
  for (uint32_t y = 0; y < frame.GetHeight(); ++y) {
    for (uint32_t x = 0; x < frame.GetWidth(); ++x) {
      ASSERT_EQ(IsWhite(ColorAt(frame, x, y)), x >= width || y >= height)
          << "pixel " << x << "," << y << " for a picture of " << width << "x" << height;
    }
  }
}

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    out_ = dir_ + "/map.zelk";
  }
  std::string dir_;
  std::string out_;
};

// Default settings (GIF, 160 x 160 frames, 640 x 640 preview, mask 253) on a
// 1000 x 700 picture.
TEST_F(EncoderTest, DefaultSettingsLayout) {
  const CKitImage picture = MakeMapPicture(1000, 700);
  ZelkEncoderOptions settings;
  ASSERT_TRUE(EncodeCopy(picture, settings, out_));
  const ZelkFile file = ZelkFile::Load(out_);
  ExpectValidLayout(file, 1000, 700);

  const ZelkIndexEntry preview = file.Entry(0, 0);
  ASSERT_GT(preview.length, 0u);
  EXPECT_EQ(file.header.columns, 7u);
  EXPECT_EQ(file.header.rows, 5u);
  EXPECT_EQ(file.header.entryCount, 51u);
  EXPECT_EQ(file.header.frameWidth, 160u);
  EXPECT_EQ(file.header.indexOffset, 1084u + preview.length);
  EXPECT_EQ(file.header.prefixLength, 784u);
  EXPECT_EQ(file.header.prefixOffset, 1084u + preview.length + 408u);
  EXPECT_EQ(file.StoredSlots(), (std::vector<int>{0, 2, 3, 4, 5, 6}));

  CKitImage previewImage;
  ASSERT_TRUE(file.DecodePreview(kKitFormatGif, previewImage));
  EXPECT_EQ(previewImage.GetWidth(), 639u);
  EXPECT_EQ(previewImage.GetHeight(), 447u);

  // Level sizes 1000x700, 250x175, 100x70, 50x35, 20x14, 10x7: the grids and
  // where the white fill begins in each level's last frame.
  struct Level {
    int slot;
    uint32_t width, height, columns, rows;
  } levels[] = {{0, 1000, 700, 7, 5}, {2, 250, 175, 2, 2}, {3, 100, 70, 1, 1},
                {4, 50, 35, 1, 1},    {5, 20, 14, 1, 1},   {6, 10, 7, 1, 1}};
  for (const Level& level : levels) {
    SCOPED_TRACE("slot " + std::to_string(level.slot));
    ASSERT_EQ(file.slots[level.slot].columns, level.columns);
    ASSERT_EQ(file.slots[level.slot].rows, level.rows);
    for (uint32_t r = 0; r < level.rows; ++r) {
      for (uint32_t c = 0; c < level.columns; ++c) {
        CKitImage frame;
        ASSERT_TRUE(file.DecodeFrame(level.slot, c, r, kKitFormatGif, frame)) << c << "," << r;
        ASSERT_EQ(frame.GetWidth(), 160u);
        ASSERT_EQ(frame.GetHeight(), 160u);
        ExpectPictureExtent(frame, std::min(160u, level.width - c * 160),
                            std::min(160u, level.height - r * 160));
      }
    }
  }
}

// Which slots a mask stores, and the level sizes down the chain (the last
// case has levels whose computed side is 0: they are stored one pixel wide
// or high).
TEST_F(EncoderTest, ZoomMaskSelectsLevels) {
  struct Size {
    uint32_t width, height;
  };
  struct Case {
    uint32_t width, height;
    int32_t mask;
    std::vector<int> slots;
    std::vector<Size> sizes;
  } cases[] = {
      {400, 300, 0, {0}, {{400, 300}}},
      {400, 300, 1, {0}, {{400, 300}}},
      {400, 300, 253, {0, 2, 3, 4, 5, 6}, {{400, 300}, {100, 75}, {40, 30}, {20, 15}, {8, 6}, {4, 3}}},
      {400, 300, 255 | 0x300, {0, 1, 2, 3, 4, 5, 6},
       {{400, 300}, {200, 150}, {100, 75}, {40, 30}, {20, 15}, {8, 6}, {4, 3}}},
      {60, 40, 255, {0, 1, 2, 3, 4, 5, 6},
       {{60, 40}, {30, 20}, {15, 10}, {6, 4}, {3, 2}, {1, 1}, {1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mask " + std::to_string(c.mask) + " on " + std::to_string(c.width));
    const CKitImage picture = MakeMapPicture(c.width, c.height);
    ASSERT_TRUE(EncodeCopy(picture, EncoderOptions(3, 1, c.mask), out_));
    const ZelkFile file = ZelkFile::Load(out_);
    ExpectValidLayout(file, c.width, c.height);
    ASSERT_EQ(file.StoredSlots(), c.slots);
    for (size_t k = 0; k < c.slots.size(); ++k) {
      const int slot = c.slots[k];
      const ZelkLevelRecord& level = file.slots[slot];
      EXPECT_EQ(level.columns, (c.sizes[k].width - 1) / 160 + 1);
      EXPECT_EQ(level.rows, (c.sizes[k].height - 1) / 160 + 1);
      CKitImage frame;
      ASSERT_TRUE(file.DecodeFrame(slot, level.columns - 1, level.rows - 1, kKitFormatBmp, frame));
      ExpectPictureExtent(frame, c.sizes[k].width - (level.columns - 1) * 160,
                          c.sizes[k].height - (level.rows - 1) * 160);
    }
  }
}

// The preview fits the 640 x 640 box with a single-precision scale; a
// preview whose side truncates to 0 is not made.
TEST_F(EncoderTest, PreviewSizes) {
  struct Case {
    uint32_t width, height, previewWidth, previewHeight;
  } cases[] = {{1000, 700, 639, 447}, {300, 200, 640, 426}, {1280, 960, 640, 480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // BMP: a 640 x 480 preview at 24 bits needs more than the 512 KiB buffer.
    ASSERT_TRUE(EncodeCopy(MakeMapPicture(c.width, c.height), EncoderOptions(3, 1, 0), out_));
    const ZelkFile file = ZelkFile::Load(out_);
    ExpectValidLayout(file, c.width, c.height);
    CKitImage preview;
    ASSERT_TRUE(file.DecodePreview(kKitFormatBmp, preview));
    EXPECT_EQ(preview.GetWidth(), c.previewWidth);
    EXPECT_EQ(preview.GetHeight(), c.previewHeight);
  }

  ASSERT_TRUE(EncodeCopy(MakeMapPicture(10000, 10), EncoderOptions(3, 1, 255), out_));
  const ZelkFile file = ZelkFile::Load(out_);
  ExpectValidLayout(file, 10000, 10);
  EXPECT_EQ(file.header.indexOffset, 1084u);
  for (int slot : file.StoredSlots()) {
    EXPECT_EQ(file.Entry(slot, 0).offset, 1084u);
    EXPECT_EQ(file.Entry(slot, 0).length, 0u);
  }
}

// Shared prefix lengths by format and colour depth, in every level.
TEST_F(EncoderTest, PrefixLengthByFormat) {
  struct Case {
    int32_t code, depth;
    uint32_t prefix, frameBpp;
  } cases[] = {{0, 1, 784, 8}, {1, 1, 0, 24}, {1, 0, 0, 24}, {2, 1, 0, 24},
               {2, 0, 832, 8}, {3, 1, 0, 24}, {4, 1, 0, 24}};
  const CKitImage picture = MakeMapPicture(400, 300);
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " depth " + std::to_string(c.depth));
    ASSERT_TRUE(EncodeCopy(picture, EncoderOptions(c.code, c.depth), out_));
    const ZelkFile file = ZelkFile::Load(out_);
    ExpectValidLayout(file, 400, 300);
    for (int slot : file.StoredSlots()) EXPECT_EQ(file.slots[slot].prefixLength, c.prefix);
    CKitImage frame;
    ASSERT_TRUE(file.DecodeFrame(0, 0, 0, FrameKitFormat(FrameFormat(c.code)), frame));
    EXPECT_EQ(frame.GetBpp(), c.frameBpp);
    CKitImage preview;
    ASSERT_TRUE(file.DecodePreview(FrameKitFormat(FrameFormat(c.code)), preview));
  }
}

// Every frame of every level decodes with the plain decoder of its format
// and shows its part of the level picture (made here with the same resampling
// steps), with the white fill beyond the picture.
TEST_F(EncoderTest, EveryFrameShowsItsPartOfTheLevel) {
  struct Case {
    const char* name;
    int32_t code, depth;
    bool palettePicture;
    double meanTolerance;
  } cases[] = {
      {"bmp 24", 3, 1, false, 0},  {"tiff 24", 4, 1, false, 0},  {"png 24", 2, 1, false, 0},
      {"jpeg 24", 1, 1, false, 6}, {"gif 8-bit source", 0, 1, true, 0},
      {"png 8-bit source", 2, 0, true, 0}, {"bmp 8-bit true colour", 3, 1, true, 0},
      {"tiff 8-bit source", 4, 0, true, 0}, {"gif 24-bit source", 0, 1, false, 0},
  };
  const uint32_t fw = 64, fh = 48;
  const uint32_t mask = 255;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CKitImage picture = c.palettePicture ? MakePalettePicture(330, 250) : MakeMapPicture(330, 250);
    CKitImage work = picture;
    ZelkEncoderOptions settings = EncoderOptions(c.code, c.depth, mask, fw, fh);
    settings.jpegQuality = 100;
    CZelkEncoder encoder(settings, nullptr);
    ASSERT_TRUE(encoder.Encode(work, out_));
    const bool mapped = encoder.IsPaletteMode() && !c.palettePicture;
    EXPECT_EQ(encoder.GetPaletteEntryCount(), mapped ? 256 : 0);

    const ZelkFile file = ZelkFile::Load(out_);
    ExpectValidLayout(file, 330, 250);
    const int32_t format = FrameKitFormat(FrameFormat(c.code));

    // A learned palette maps through one lookup cache: the preview first,
    // then the frames level by level; the first colour looked up for a key
    // decides it. Repeat that order to know each frame's pixels.
    std::vector<uint8_t> cache(kColorCacheSize, 0);
    if (mapped) {
      CKitImage decodedPreview, preview;
      ASSERT_TRUE(file.DecodePreview(format, decodedPreview));
      ASSERT_TRUE(picture.ResampleTo(decodedPreview.GetWidth(), decodedPreview.GetHeight(), preview));
      ASSERT_TRUE(MapToPalette(preview, 256, encoder.GetPalette(), cache.data()));
      ExpectSameColors(decodedPreview, preview, 0);
    }

    const auto levels = ReferenceLevels(picture, mask);
    ASSERT_EQ(file.StoredSlots().size(), levels.size());
    for (const auto& [slot, level] : levels) {
      SCOPED_TRACE("slot " + std::to_string(slot));
      const ZelkLevelRecord& record = file.slots[slot];
      ASSERT_EQ(record.columns, (level.GetWidth() - 1) / fw + 1);
      ASSERT_EQ(record.rows, (level.GetHeight() - 1) / fh + 1);
      for (uint32_t r = 0; r < record.rows; ++r) {
        for (uint32_t col = 0; col < record.columns; ++col) {
          CKitImage decoded, expected;
          ASSERT_TRUE(file.DecodeFrame(slot, col, r, format, decoded)) << col << "," << r;
          ASSERT_TRUE(CutFrame(level, col, r, fw, fh, expected));
          if (mapped) {
            ASSERT_TRUE(MapToPalette(expected, 256, encoder.GetPalette(), cache.data()));
          }
          if (c.palettePicture && c.code != 1) {
            ASSERT_EQ(decoded.GetBpp(), 8u);
            for (uint32_t i = 0; i < 256; ++i) {
              ASSERT_EQ(decoded.GetPaletteColor(i), picture.GetPaletteColor(i)) << "entry " << i;
            }
          }
          ExpectSameColors(decoded, expected, c.meanTolerance);
        }
      }
    }
  }
}

// The reports of one run, in order: the full level's by bands of frame rows
// as the picture passes (a palette learned first from a pass of its own),
// the preview, then each reduced level: made while the full level passed
// and written afterwards, or, when a palette is learned, mapped and written
// by bands after the level before it.
TEST_F(EncoderTest, ProgressReportsInOrder) {
  struct Case {
    const char* name;
    int32_t code, depth;
    bool palettePicture, learns;
  } cases[] = {{"gif 24-bit", 0, 1, false, true},
               {"gif 8-bit source", 0, 1, true, false},
               {"png true colour", 2, 1, false, false},
               {"jpeg 8-bit depth", 1, 0, false, true}};
  // Band ends of a level of `height` rows in 160-pixel frames, in percent.
  auto bands = [](int32_t stage, uint32_t height) {
    std::vector<ProgressCall> calls;
    for (uint32_t end = 160;; end += 160) {
      calls.push_back({stage, int32_t(std::min(end, height) * 100 / height)});
      if (end >= height) break;
    }
    return calls;
  };
  const std::pair<int, uint32_t> reduced[] = {{2, 175}, {3, 70}, {4, 35}, {5, 14}, {6, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ProgressCall> expected;
    auto add = [&](const std::vector<ProgressCall>& calls) {
      expected.insert(expected.end(), calls.begin(), calls.end());
    };
    if (c.learns) {
      expected.push_back({3, 0});
      add(bands(3, 700));
      expected.push_back({3, 100});
      add({{4, 0}, {4, 0}});
    }
    add(bands(100, 700));
    if (!c.learns) add({{4, 0}, {4, 0}});
    for (const auto& [slot, height] : reduced) {
      if (c.learns) {
        expected.push_back({5, 0});
        add(bands(100 + slot, height));
      } else {
        add({{100 + slot, 0}, {100 + slot, 100}});
      }
    }
    const CKitImage picture = c.palettePicture ? MakePalettePicture(1000, 700) : MakeMapPicture(1000, 700);
    RecordingSink sink;
    ASSERT_TRUE(EncodeCopy(picture, EncoderOptions(c.code, c.depth), out_, &sink));
    EXPECT_EQ(sink.calls, expected);
  }
}

// The thread's abort flag raised from inside a report, at each step: the
// run fails as aborted, leaves no temporary or new file and does not touch
// the previous output or its backup; nothing is reported after it.
TEST_F(EncoderTest, AbortLeavesExistingFilesUntouched) {
  struct Case {
    int32_t stage, value;  // value -1: any
    int occurrence;
  } cases[] = {
      {3, 0, 1},     // before the palette's pass
      {3, 100, 2},   // after learning
      {4, 0, 1},     // before the preview
      {4, 0, 2},     // before the first level
      {100, -1, 1},  // after the first band of frames
      {5, 0, 1},     // before the next level
      {106, 100, 1},  // after the last frame of the last level
  };
  const CKitImage picture = MakeMapPicture(400, 300);
  const std::string backup = out_ + ".bak";
  for (const Case& c : cases) {
    SCOPED_TRACE("stage " + std::to_string(c.stage) + " #" + std::to_string(c.occurrence));
    WriteBytes(out_, Text("previous output"));
    WriteBytes(backup, Text("previous backup"));
    RecordingSink sink;
    CZelkEncoder encoder(EncoderOptions(0, 1, 253, 64, 64), &sink);
    std::atomic<bool> flag{false};
    KitAbortScope scope(&flag);
    int seen = 0;
    size_t abortedAt = 0;
    sink.onReport = [&](int32_t stage, int32_t value) {
      if (abortedAt == 0 && stage == c.stage && (c.value < 0 || value == c.value) &&
          ++seen == c.occurrence) {
        abortedAt = sink.calls.size();
        flag = true;
      }
    };
    KitClearError();
    EXPECT_FALSE(encoder.Encode(picture, out_));
    EXPECT_EQ(KitTakeError().code, KitErrorCode::Aborted);
    ASSERT_NE(abortedAt, 0u) << "the report never came";
    EXPECT_EQ(sink.calls.size(), abortedAt);
    EXPECT_TRUE(TempFilesOf(out_).empty());
    EXPECT_EQ(ReadBytes(out_), Text("previous output"));
    EXPECT_EQ(ReadBytes(backup), Text("previous backup"));
  }
}

// A second run over the same output: the first file becomes the backup and
// an older read-only backup goes. Temporary files left over from killed runs
// (read-only, or named by the older scheme) are cleared by the first run.
TEST_F(EncoderTest, SecondRunKeepsTheFirstAsBackup) {
  const std::string backup = out_ + ".bak";
  WriteBytes(backup, Text("stale backup"));
  ASSERT_EQ(::chmod(backup.c_str(), S_IRUSR), 0);
  for (const char* leftover : {".tmp.99999.0", ".tmp.1.12", ".part-4242"}) {
    WriteBytes(out_ + leftover, std::vector<uint8_t>(5000, 0xAB));
    ASSERT_EQ(::chmod((out_ + leftover).c_str(), S_IRUSR), 0);
  }
  // Not leftovers of this output: kept.
  WriteBytes(out_ + ".tmp.notes", Text("mine"));
  WriteBytes(dir_ + "/other.zelk.tmp.1.1", Text("another output's"));
  ASSERT_TRUE(EncodeCopy(MakeMapPicture(300, 200, 1), EncoderOptions(2, 1), out_));
  EXPECT_EQ(TempFilesOf(out_), (std::vector<std::string>{"map.zelk.tmp.notes"}));
  EXPECT_TRUE(FileExists(dir_ + "/other.zelk.tmp.1.1"));
  const std::vector<uint8_t> first = ReadBytes(out_);
  ASSERT_TRUE(EncodeCopy(MakeMapPicture(300, 200, 2), EncoderOptions(2, 1), out_));
  const std::vector<uint8_t> second = ReadBytes(out_);
  EXPECT_NE(first, second);
  EXPECT_EQ(ReadBytes(backup), first);
  ExpectValidLayout(ZelkFile::Load(out_), 300, 200);
}

// Leftovers and companions that are symbolic links are replaced or removed
// as links: what they point to keeps its content and its mode. An output
// name that is a link is replaced by the new file, not written through.
TEST_F(EncoderTest, SymbolicLinksAreNeverFollowed) {
  const std::string target = dir_ + "/precious";
  WriteBytes(target, Text("precious"));
  ASSERT_EQ(::chmod(target.c_str(), S_IRUSR), 0);
  for (const std::string& name :
       {out_ + ".tmp.77777.3", out_ + ".part-12", out_ + ".tmp", out_ + ".bak", out_}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(out_);
    std::filesystem::remove(out_ + ".bak");
    ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
    ASSERT_TRUE(EncodeCopy(MakeMapPicture(200, 100), EncoderOptions(2, 1), out_));
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, unsigned(S_IRUSR));
    EXPECT_EQ(ReadBytes(target), Text("precious"));
    ASSERT_EQ(::lstat(out_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    ExpectValidLayout(ZelkFile::Load(out_), 200, 100);
    std::filesystem::remove(out_ + ".tmp");
  }
}

// A backup name taken by a folder: the run fails with the reason, the old
// output stays, no temporary file is left.
TEST_F(EncoderTest, BackupThatIsAFolderKeepsTheOldOutput) {
  WriteBytes(out_, Text("previous output"));
  ASSERT_TRUE(std::filesystem::create_directory(out_ + ".bak"));
  KitClearError();
  EXPECT_FALSE(EncodeCopy(MakeMapPicture(200, 100), EncoderOptions(2, 1), out_));
  const KitError error = KitTakeError();
  EXPECT_EQ(error.code, KitErrorCode::WriteFailed);
  EXPECT_NE(error.text.find("map.zelk.bak is a folder"), std::string::npos) << error.text;
  EXPECT_EQ(ReadBytes(out_), Text("previous output"));
  EXPECT_TRUE(TempFilesOf(out_).empty());
}

// Two processes writing the same output at once: each has its own temporary
// file, so the output is always one of the two complete files.
TEST_F(EncoderTest, TwoProcessesWritingOneOutput) {
  const CKitImage pictures[2] = {MakeMapPicture(700, 500, 1), MakeMapPicture(700, 500, 2)};
  std::vector<uint8_t> expected[2];
  for (int i = 0; i < 2; ++i) {
    const std::string reference = dir_ + "/reference" + std::to_string(i) + ".zelk";
    ASSERT_TRUE(EncodeCopy(pictures[i], EncoderOptions(2, 1, 0, 64, 64), reference));
    expected[i] = ReadBytes(reference);
  }
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = ::fork();
    ASSERT_NE(children[i], -1);
    if (children[i] == 0) {
      bool ok = true;
      for (int run = 0; run < 4; ++run) {
        CKitImage work = pictures[i];
        CZelkEncoder encoder(EncoderOptions(2, 1, 0, 64, 64), nullptr);
        encoder.SetWorkerCount(1);
        ok = encoder.Encode(work, out_) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<uint8_t> written = ReadBytes(out_);
  EXPECT_TRUE(written == expected[0] || written == expected[1]);
  const std::vector<uint8_t> backup = ReadBytes(out_ + ".bak");
  EXPECT_TRUE(backup == expected[0] || backup == expected[1]);
  EXPECT_TRUE(TempFilesOf(out_).empty());
}

// A write that fails (the file size limit of the process is hit): false, no
// temporary file, the previous output and backup as they were. Runs in a
// child process so the limit stays there.
TEST_F(EncoderTest, FailedWriteKeepsPreviousFiles) {
  const std::string backup = out_ + ".bak";
  WriteBytes(out_, Text("previous output"));
  WriteBytes(backup, Text("previous backup"));
  const CKitImage picture = MakeMapPicture(400, 300);
  for (rlim_t limit : {rlim_t(600), rlim_t(5000), rlim_t(60000)}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &rl);
      CKitImage work = picture;
      CZelkEncoder encoder(EncoderOptions(3, 1), nullptr);
      if (encoder.Encode(work, out_)) ::_exit(0);
      ::_exit(KitLastError().text == "file too large" ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);  // failed, with the reason "file too large"
    EXPECT_TRUE(TempFilesOf(out_).empty());
    EXPECT_EQ(ReadBytes(out_), Text("previous output"));
    EXPECT_EQ(ReadBytes(backup), Text("previous backup"));
  }

  // A destination folder that does not exist.
  const std::string missing = dir_ + "/missing/map.zelk";
  EXPECT_FALSE(EncodeCopy(picture, EncoderOptions(3, 1), missing));
  EXPECT_FALSE(FileExists(dir_ + "/missing"));
}

// A file larger than its 32-bit offsets can address is refused rather than
// written with wrapped offsets (the limit is lowered to the size of the real
// file to show the boundary).
TEST_F(EncoderTest, FileBeyondOffsetLimitIsRefused) {
  const CKitImage picture = MakeMapPicture(400, 300);
  ASSERT_TRUE(EncodeCopy(picture, EncoderOptions(3, 1), out_));
  const std::vector<uint8_t> written = ReadBytes(out_);
  for (uint64_t limit : {uint64_t(written.size()), uint64_t(written.size() - 1), uint64_t(2000)}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    CKitImage work = picture;
    CZelkEncoder encoder(EncoderOptions(3, 1), nullptr);
    encoder.SetMaxFileSize(limit);
    EXPECT_EQ(encoder.Encode(work, out_), limit >= written.size());
    EXPECT_TRUE(TempFilesOf(out_).empty());
    EXPECT_EQ(ReadBytes(out_), written);
  }
}

// A frame the frame encoder cannot write (JPEG allows at most 65,500 pixels
// a side) fails the run; one pixel less is written.
TEST_F(EncoderTest, FrameEncodingFailureFailsTheRun) {
  for (uint32_t width : {65501u, 65500u}) {
    SCOPED_TRACE(width);
    WriteBytes(out_, Text("previous output"));
    CKitImage picture = MakeMapPicture(width, 2);
    CZelkEncoder encoder(EncoderOptions(1, 1, 0, int32_t(width), 2), nullptr);
    const bool fits = width <= 65500;
    EXPECT_EQ(encoder.Encode(picture, out_), fits);
    EXPECT_TRUE(TempFilesOf(out_).empty());
    if (fits) {
      ExpectValidLayout(ZelkFile::Load(out_), width, 2);
    } else {
      EXPECT_EQ(ReadBytes(out_), Text("previous output"));
    }
  }
}

// The same picture and settings give the same bytes.
TEST_F(EncoderTest, OutputIsDeterministic) {
  const CKitImage picture = MakeMapPicture(700, 500);
  for (const ZelkEncoderOptions& settings : {EncoderOptions(0, 1), EncoderOptions(2, 0), EncoderOptions(1, 1)}) {
    SCOPED_TRACE("code " + std::to_string(int(settings.frameFormat)));
    ASSERT_TRUE(EncodeCopy(picture, settings, dir_ + "/a.zelk"));
    ASSERT_TRUE(EncodeCopy(picture, settings, dir_ + "/b.zelk"));
    const std::vector<uint8_t> a = ReadBytes(dir_ + "/a.zelk");
    EXPECT_GT(a.size(), 1084u);
    EXPECT_EQ(a, ReadBytes(dir_ + "/b.zelk"));
  }
}

// A transparent colour of the source stays in the preview; frames never
// carry one.
TEST_F(EncoderTest, TransparencyOnlyInThePreview) {
  CKitImage picture = MakePalettePicture(200, 150);
  picture.SetTransparentIndex(5);
  ASSERT_TRUE(EncodeCopy(picture, EncoderOptions(0, 1, 0, 64, 64), out_));
  const ZelkFile file = ZelkFile::Load(out_);
  CKitImage preview, frame;
  ASSERT_TRUE(file.DecodePreview(kKitFormatGif, preview));
  EXPECT_EQ(preview.GetTransparentIndex(), 5);
  for (uint32_t r = 0; r < file.header.rows; ++r) {
    for (uint32_t c = 0; c < file.header.columns; ++c) {
      ASSERT_TRUE(file.DecodeFrame(0, c, r, kKitFormatGif, frame));
      EXPECT_EQ(frame.GetTransparentIndex(), -1);
    }
  }
}

}  // namespace
