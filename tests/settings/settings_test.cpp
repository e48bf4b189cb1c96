/*
 * Runs tables of inputs through the zoom mask mapping, the separator helper and the range check of
 * ConversionSettings. The value streamed after an assertion tells which table row failed.
 * Validation starts from defaults that are first shown to pass, and a row changes one field of a
 * copy, so a reported problem can only come from that field. The last block breaks several fields
 * at once to pin the order of the checks.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "settings/ConversionSettings.h"
#include "settings/SettingsLimits.h"

namespace {

// The two directions are not inverses: mask 7 gives position 1, and position 1 gives back 253.
// Positions outside 0..2, here -1 and 3, also give 253.
TEST(SettingsLimits, ZoomMapping) {
  const struct {
    int32_t mask, position;
  } toPosition[] = {{0, 0}, {255, 2}, {253, 1}, {7, 1}, {1, 1}, {-1, 1}};
  for (const auto& c : toPosition) EXPECT_EQ(ZoomPositionFromMask(c.mask), c.position) << c.mask;
  const struct {
    int32_t position, mask;
  } toMask[] = {{0, 0}, {1, 253}, {2, 255}, {-1, 253}, {3, 253}};
  for (const auto& c : toMask) EXPECT_EQ(ZoomMaskFromPosition(c.position), c.mask) << c.position;
}

TEST(SettingsLimits, DestinationFolderGetsOneTrailingSeparator) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"/maps/out", "/maps/out/"},
      {"/maps/out/", "/maps/out/"},
      {"C:\\maps\\out\\", "C:\\maps\\out\\"},
      {"out", "out/"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithTrailingSeparator(c.in), c.out) << c.in;
}

TEST(SettingsLimits, ValidationNamesTheFirstFailingField) {
  ConversionSettings ok;
  ok.SetDefaults();
  EXPECT_FALSE(FindInvalidSetting(ok).has_value());

  const struct {
    // A pointer to member lets one loop set a different field per row; it fits the int32_t fields
    // only.
    int32_t ConversionSettings::*field;
    int32_t value;
    const char* failing;  // nullptr: accepted
  } cases[] = {
      {&ConversionSettings::FrameSizeX, 32, nullptr},
      {&ConversionSettings::FrameSizeX, 512, nullptr},
      {&ConversionSettings::FrameSizeX, 31, "FrameSizeX"},
      {&ConversionSettings::FrameSizeY, 513, "FrameSizeY"},
      {&ConversionSettings::MiniFrameSizeX, 128, nullptr},
      {&ConversionSettings::MiniFrameSizeY, 1024, nullptr},
      {&ConversionSettings::MiniFrameSizeX, 127, "MiniFrameSizeX"},
      {&ConversionSettings::MiniFrameSizeY, 1025, "MiniFrameSizeY"},
      {&ConversionSettings::EncoderCode, 5, "EncoderCode"},
      {&ConversionSettings::ColorDepth, 2, "ColorDepth"},
      {&ConversionSettings::JpegQuality, 0, "JpegQuality"},
      {&ConversionSettings::JpegQuality, 100, nullptr},
      {&ConversionSettings::DstFolderAsSame, 2, "DstFolderAsSame"},
      {&ConversionSettings::EnablePreview, -1, "EnablePreview"},
      {&ConversionSettings::ZoomLevelsMask, 12345, nullptr},
  };
  for (const auto& c : cases) {
    ConversionSettings s = ok;
    s.*c.field = c.value;
    const auto problem = FindInvalidSetting(s);
    if (!c.failing) {
      EXPECT_FALSE(problem.has_value()) << c.value;
      continue;
    }
    // An assertion that ends the test, because the optional is dereferenced right after it.
    ASSERT_TRUE(problem.has_value()) << c.failing << " " << c.value;
    EXPECT_EQ(problem->field, c.failing);
    EXPECT_EQ(problem->value, c.value);
  }

  // Several bad sizes: the dialog's order decides which one is named.
  ConversionSettings bad = ok;
  bad.FrameSizeX = 1;
  bad.FrameSizeY = 1;
  bad.MiniFrameSizeX = 1;
  bad.MiniFrameSizeY = 1;
  const auto problem = FindInvalidSetting(bad);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->field, "FrameSizeY");
  EXPECT_EQ(problem->range.Message(), "Please enter an integer between 32 and 512.");
  // 32 is the lowest accepted frame size, so only the two mini sizes stay bad, and again Y is
  // named before X.
  bad.FrameSizeY = 32;
  bad.FrameSizeX = 32;
  EXPECT_EQ(FindInvalidSetting(bad)->field, "MiniFrameSizeY");
  EXPECT_EQ(FindInvalidSetting(bad)->range.Text(), "between 128 and 1024");
}

}  // namespace
