// Malformed ZELK files get one verdict from every reader of the layout: the
// layout checks themselves, the container reader's full and preview reads,
// and (where the command-line tool is built) zelk info and zelk extract.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SourcesTestUtil.h"
#include "core/ZelkEncoder.h"
#include "core/ZelkLayout.h"
#include "kit/KitStatus.h"
#include "sources/ZelkReader.h"

using namespace sourcestest;

namespace {

// What each reader does with a file.
struct Verdicts {
  ZelkLayoutError layout = ZelkLayoutError::Ok;  // header, level table, level 0 index and tails
  bool full = false;
  bool preview = false;
  bool info = false;
  bool extract = false;  // frame 0 of level 0
};

// Runs the layout checks the way a reader of the whole file does.
ZelkLayoutError CheckWholeFile(const std::vector<uint8_t>& bytes) {
  const uint64_t size = bytes.size();
  ZelkLayout layout;
  ZelkLayoutError error = ParseZelkHeader(bytes.data(), bytes.size(), size, layout);
  if (error != ZelkLayoutError::Ok) return error;
  ZelkByteRange table;
  if ((error = ZelkLevelTableRange(layout, table)) != ZelkLayoutError::Ok) return error;
  std::vector<ZelkLevel> levels;
  if ((error = ParseZelkLevels(layout, bytes.data() + table.offset, levels)) != ZelkLayoutError::Ok)
    return error;
  for (const ZelkLevel& level : levels) {
    if ((error = CheckZelkPreview(ZelkEntryAt(bytes.data() + level.EntryRange(0).offset), size)) !=
        ZelkLayoutError::Ok)
      return error;
    for (uint64_t k = 0; k < level.Frames(); ++k) {
      const ZelkByteRange at = level.EntryRange(level.FrameEntry(k));
      if ((error = CheckZelkFrame(ZelkEntryAt(bytes.data() + at.offset), size)) !=
          ZelkLayoutError::Ok)
        return error;
    }
  }
  return ZelkLayoutError::Ok;
}

#ifdef ZELK_CLI_PATH
// Exit status of the command-line tool run in `dir` with `args`.
int RunZelk(const std::string& dir, const std::string& args) {
  const std::string command = "cd '" + dir + "' && ZELK_SETTINGS_FILE='" + dir +
                              "/settings.ini' '" ZELK_CLI_PATH "' " + args +
                              " >out.txt 2>err.txt";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

Verdicts Judge(const ScratchDir& dir, const std::vector<uint8_t>& bytes) {
  WriteBytes(dir.File("case.zelk"), bytes);
  Verdicts v;
  v.layout = CheckWholeFile(bytes);
  CZelkReader reader(nullptr);
  CKitImage image;
  v.full = reader.ReadImage(image, dir.File("case.zelk"));
  v.preview = reader.ReadPreview(image, dir.File("case.zelk"));
#ifdef ZELK_CLI_PATH
  v.info = RunZelk(dir.Path(), "info case.zelk") == 0;
  v.extract = RunZelk(dir.Path(), "extract case.zelk --row 0 --col 0 -o frame.bin") == 0;
#endif
  return v;
}

struct Edit {
  size_t offset;
  uint32_t value;
};

TEST(ZelkLayout, MalformedFilesGetOneVerdictFromEveryReader) {
  ScratchDir dir;
  // 300 x 200 in 64 x 64 PNG palette frames (5 x 4), levels 100% and 50%.
  CKitImage picture;
  ASSERT_TRUE(picture.Create(300, 200, 24));
  for (uint32_t y = 0; y < 200; ++y)
    for (uint32_t x = 0; x < 300; ++x)
      picture.SetPixelColor(x, y, MakeRgb(uint8_t(x), uint8_t(y), uint8_t(x ^ y)));
  ZelkEncoderOptions settings;
  settings.frameWidth = settings.frameHeight = 64;
  settings.zoomMask = 2;
  settings.previewWidth = settings.previewHeight = 128;
  settings.frameFormat = FrameFormat::Png;
  settings.paletteColours = true;
  CZelkEncoder encoder(settings, nullptr);
  ASSERT_TRUE(encoder.Encode(picture, dir.File("good.zelk")));
  const std::vector<uint8_t> good = ReadBytes(dir.File("good.zelk"));
  const uint32_t size = uint32_t(good.size());
  const uint32_t index0 = ReadLe32(good.data() + 20);
  const size_t slot1 = kZelkLevelTableOffset + kZelkLevelRecordSize;

  // Every reader accepts the file as written.
  const Verdicts ok = Judge(dir, good);
  EXPECT_STREQ(ZelkLayoutErrorText(ok.layout), ZelkLayoutErrorText(ZelkLayoutError::Ok));
  EXPECT_TRUE(ok.full && ok.preview);
#ifdef ZELK_CLI_PATH
  EXPECT_TRUE(ok.info && ok.extract);
#endif

  const uint32_t kAll = 0;  // every reader refuses
  const uint32_t kTables = 1;  // only the readers of the level table refuse
  const uint32_t kFrames = 2;  // all but the preview read refuse
  const uint32_t kPreview = 3;  // all but the full read and extract refuse
  const struct Case {
    const char* what;
    std::vector<Edit> edits;
    size_t truncate;  // 0: keep the length
    ZelkLayoutError error;
    uint32_t refused;
  } cases[] = {
      {"47 bytes", {}, 47, ZelkLayoutError::ShortHeader, kAll},
      {"version 257 without the image size", {}, 52, ZelkLayoutError::ShortHeader, kAll},
      {"magic", {{0, 0x4E4B4C5A}}, 0, ZelkLayoutError::Signature, kAll},
      {"header size 47", {{8, 47}}, 0, ZelkLayoutError::HeaderSize, kAll},
      {"zero rows", {{44, 0}}, 0, ZelkLayoutError::EmptyGrid, kAll},
      // 65536 x 65537 wraps to 65536 frames in 32 bits.
      {"grid product past 32 bits", {{40, 65536}, {44, 65537}, {28, 65536 + 16}}, 0,
       ZelkLayoutError::IndexTooShort, kAll},
      {"entry count below the grid", {{28, 16 + 19}}, 0, ZelkLayoutError::IndexTooShort, kAll},
      {"first frame entry past the count", {{24, 17}}, 0, ZelkLayoutError::IndexTooShort, kAll},
      {"index past the end", {{20, size - 8}}, 0, ZelkLayoutError::IndexOutside, kAll},
      {"index offset near 2^32", {{20, 0xFFFFFFF8u}}, 0, ZelkLayoutError::IndexOutside, kAll},
      {"prefix past the end", {{16, 0xFFFFFFFFu}}, 0, ZelkLayoutError::PrefixOutside, kAll},
      {"cut inside the frame index", {}, index0 + 20, ZelkLayoutError::IndexOutside, kAll},
      {"level table past the end", {{56, size - 40}}, 0, ZelkLayoutError::LevelTableOutside,
       kTables},
      {"50% level index past the end", {{uint32_t(slot1 + 12), size}}, 0,
       ZelkLayoutError::IndexOutside, kTables},
      {"50% level grid past 32 bits", {{uint32_t(slot1 + 32), 0x10000}, {uint32_t(slot1 + 36), 0x10000}},
       0, ZelkLayoutError::IndexTooShort, kTables},
      {"frame 0 past the end", {{index0 + 16 * 8, size - 2}}, 0, ZelkLayoutError::FrameOutside,
       kFrames},
      {"frame 0 length near 2^32", {{index0 + 16 * 8 + 4, 0xFFFFFFF0u}}, 0,
       ZelkLayoutError::FrameOutside, kFrames},
      {"preview past the end", {{index0 + 4, size}}, 0, ZelkLayoutError::PreviewOutside,
       kPreview},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = good;
    for (const Edit& e : c.edits) WriteLe32(bytes.data() + e.offset, e.value);
    if (c.truncate) bytes.resize(c.truncate);
    const Verdicts v = Judge(dir, bytes);
    EXPECT_STREQ(ZelkLayoutErrorText(v.layout), ZelkLayoutErrorText(c.error));
    EXPECT_EQ(v.full, c.refused == kTables || c.refused == kPreview);
    EXPECT_EQ(v.preview, c.refused == kTables || c.refused == kFrames);
#ifdef ZELK_CLI_PATH
    EXPECT_FALSE(v.info);
    EXPECT_EQ(v.extract, c.refused == kPreview);
#endif
  }
}

TEST(ZelkLayout, RefusalsNameTheirReason) {
  std::vector<uint8_t> bytes(kZelkHeaderSize, 0);
  std::memcpy(bytes.data(), kZelkMagic, 4);
  WriteLe32(bytes.data() + 4, kZelkVersion);
  WriteLe32(bytes.data() + 8, kZelkHeaderSize);
  WriteLe32(bytes.data() + 40, 1);
  WriteLe32(bytes.data() + 44, 1);
  WriteLe32(bytes.data() + 32, 16);  // one frame of 16 x 16 over a 16 x 16 image
  WriteLe32(bytes.data() + 36, 16);
  WriteLe32(bytes.data() + 48, 16);
  WriteLe32(bytes.data() + 52, 16);
  WriteLe32(bytes.data() + 28, 17);
  WriteLe32(bytes.data() + 20, 400);  // 17 entries from 400 end past 444
  KitClearError();
  ZelkLayout layout;
  EXPECT_EQ(ParseZelkHeader(bytes.data(), bytes.size(), bytes.size(), layout),
            ZelkLayoutError::IndexOutside);
  const KitError error = KitTakeError();
  EXPECT_EQ(error.code, KitErrorCode::Truncated);
  EXPECT_EQ(error.text, "ZELK: the frame index lies outside the file");

  WriteLe32(bytes.data() + 20, 300);  // 300 + 136 = 436: inside
  ASSERT_EQ(ParseZelkHeader(bytes.data(), bytes.size(), bytes.size(), layout),
            ZelkLayoutError::Ok);
  EXPECT_EQ(layout.level0.FrameEntry(0), 0u);  // first frame entry as stored
  EXPECT_EQ(layout.imageWidth, 16u);

  // An image the grid does not fill.
  WriteLe32(bytes.data() + 48, 17);
  KitClearError();
  EXPECT_EQ(ParseZelkHeader(bytes.data(), bytes.size(), bytes.size(), layout),
            ZelkLayoutError::GridMismatch);
  EXPECT_EQ(KitTakeError().text, "ZELK: 1 x 1 frames of 16 x 16 do not match the image size 17 x 16");
}

}  // namespace
