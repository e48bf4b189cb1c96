// ".mjp" tiled map images: a small header with the picture size and a table
// of tiles, each an encoded image (GIF, BMP, PNG, JPEG or TIFF) placed at a
// position of the picture.
#pragma once

#include <string>

#include "kit/KitImage.h"

// Reads the ".mjp" file `path` into `image` as a 24-bit picture; parts no
// tile covers are black. False, with `image` unchanged and the reason
// recorded (KitStatus.h), when the file cannot be read, its size fields or
// tile table do not fit the file, the picture size is 0 or too large, a tile
// lies outside the canvas or repeats another's position, the tiles cannot
// cover half of a canvas above a megapixel, the tiles decode to more than
// four times the canvas, or a tile does not decode.
bool LoadMjpImage(CKitImage& image, const std::string& path);
