// The writer's options made from the user's settings, once per file, and the
// chart palette the readers take: the only place below the front ends where
// the stored values (EncoderCode, ColorDepth, ChartPalette and the others)
// are read for a conversion.
#pragma once

#include "core/ZelkEncoderOptions.h"
#include "settings/ConversionSettings.h"
#include "sources/ReadOptions.h"

// Fills `options` from `settings`: EncoderCode 0..4 is the frame format in
// the order of the format list, ColorDepth 0 asks for palette colours, the
// sizes and the zoom mask carry over. False, with the reason recorded, for
// an EncoderCode outside 0..4 (`options` then unchanged). Sizes the writer
// cannot use are refused by the writer itself, which knows the picture.
bool EncoderOptionsFromSettings(const ConversionSettings& settings, ZelkEncoderOptions& options);

// The palette charts are read with: the one ChartPalette names, RGB for a
// name that is none.
ChartPalette ChartPaletteFromSettings(const ConversionSettings& settings);
