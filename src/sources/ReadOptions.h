// How source files are read: the choices a user makes for every file of a
// batch, as opposed to what each file says about itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kit/TextCase.h"

// The palettes a BSB/KAP chart may carry, each a set of header lines of the
// form "NAME/index,red,green,blue": the daylight colours (RGB/), and others
// for other light that chart plotters switch to (day, dusk, night, night
// red, grey, print colour, print grey).
enum class ChartPalette : uint8_t { Rgb, Day, Dsk, Ngt, Ngr, Gry, Prc, Prg };

// The palettes' names as the header lines spell them, in the order of the
// enumeration; the settings, the command line and the dialog use them too.
inline constexpr std::array<std::string_view, 8> kChartPaletteNames = {"RGB", "DAY", "DSK", "NGT",
                                                                        "NGR", "GRY", "PRC", "PRG"};

inline std::string_view ChartPaletteName(ChartPalette palette) {
  return kChartPaletteNames[size_t(palette)];
}

// The palette a name means, case ignored; nothing for other names.
inline std::optional<ChartPalette> ChartPaletteFromName(std::string_view name) {
  for (size_t i = 0; i < kChartPaletteNames.size(); ++i)
    if (EqualsIgnoringCase(name, kChartPaletteNames[i])) return ChartPalette(i);
  return std::nullopt;
}

struct ReadOptions {
  // A warning of the file's reader (a chart's damaged rows) fails the file.
  bool strict = false;
  // The palette a chart's colours come from; a chart without it is read
  // with its RGB palette, and a warning says so.
  ChartPalette chartPalette = ChartPalette::Rgb;
};
