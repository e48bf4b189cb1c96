/*
 * Checks how ConversionSettings become ZelkEncoderOptions through EncoderOptionsFromSettings. A
 * table of frame codes and colour depths goes through the conversion with sizes, mask and quality
 * filled in, and default settings have to give what default options hold. Frame codes outside the
 * list have to be refused with a message and leave the options untouched.
 */
#include <gtest/gtest.h>

#include <string>

#include "batch/EncoderOptions.h"
#include "kit/KitStatus.h"

namespace {

TEST(EncoderOptions, MadeFromTheSettingsOnce) {
  // Depth 0 gives palette mode for the listed formats, while depth 1 gives it for GIF alone: code
  // 0 stays true on both rows, code 1 turns from true to false.
  const struct {
    int32_t code, depth;
    FrameFormat format;
    bool palette;  // PaletteMode()
  } cases[] = {
      {0, 1, FrameFormat::Gif, true},   {0, 0, FrameFormat::Gif, true},   {1, 1, FrameFormat::Jpeg, false},
      {1, 0, FrameFormat::Jpeg, true},  {2, 1, FrameFormat::Png, false},  {3, 0, FrameFormat::Bmp, true},
      {4, 1, FrameFormat::Tiff, false}, {4, 0, FrameFormat::Tiff, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " depth " << c.depth);
    ConversionSettings settings;
    settings.EncoderCode = c.code;
    settings.ColorDepth = c.depth;
    // The four sizes all differ, so a width taken for a height, or a frame size for a preview
    // size, shows up.
    settings.FrameSizeX = 97;
    settings.FrameSizeY = 33;
    settings.MiniFrameSizeX = 300;
    settings.MiniFrameSizeY = 200;
    settings.ZoomLevelsMask = 126;
    settings.JpegQuality = 55;
    ZelkEncoderOptions options;
    ASSERT_TRUE(EncoderOptionsFromSettings(settings, options));
    EXPECT_EQ(options.frameFormat, c.format);
    EXPECT_EQ(options.PaletteMode(), c.palette);
    EXPECT_EQ(options.frameWidth, 97u);
    EXPECT_EQ(options.frameHeight, 33u);
    EXPECT_EQ(options.previewWidth, 300u);
    EXPECT_EQ(options.previewHeight, 200u);
    EXPECT_EQ(options.zoomMask, 126u);
    EXPECT_EQ(options.jpegQuality, 55);
  }
  // The defaults of both agree.
  ZelkEncoderOptions fromDefaults;
  ASSERT_TRUE(EncoderOptionsFromSettings(ConversionSettings{}, fromDefaults));
  const ZelkEncoderOptions defaults;
  EXPECT_EQ(fromDefaults.frameFormat, defaults.frameFormat);
  EXPECT_EQ(fromDefaults.PaletteMode(), defaults.PaletteMode());
  EXPECT_EQ(fromDefaults.paletteColours, defaults.paletteColours);
  EXPECT_EQ(fromDefaults.frameWidth, defaults.frameWidth);
  EXPECT_EQ(fromDefaults.previewWidth, defaults.previewWidth);
  EXPECT_EQ(fromDefaults.zoomMask, defaults.zoomMask);
  EXPECT_EQ(fromDefaults.jpegQuality, defaults.jpegQuality);
}

TEST(EncoderOptions, AFrameFormatOutsideTheListIsRefusedWithItsNumber) {
  for (int32_t code : {-1, 5, 200}) {
    ConversionSettings settings;
    settings.EncoderCode = code;
    ZelkEncoderOptions options;
    // A value set beforehand tells a refusal that leaves the options alone from one that resets or
    // half fills them.
    options.frameWidth = 77;
    KitClearError();
    EXPECT_FALSE(EncoderOptionsFromSettings(settings, options));
    EXPECT_EQ(std::string(KitLastErrorText()), "ZELK: frame format " + std::to_string(code) + " is not one of 0 to 4");
    EXPECT_EQ(options.frameWidth, 77u);  // unchanged
  }
}

}  // namespace
