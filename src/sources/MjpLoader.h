// ".mjp" tiled map images: a small header with the picture size and a table
// of tiles, each an encoded image (GIF, BMP, PNG, JPEG or TIFF) placed at a
// position of the picture.
#pragma once

#include <string>

#include "kit/KitImage.h"

// Reads the ".mjp" file `path` into `image` as a 24-bit picture; parts no
// tile covers are black. False, with `image` unchanged, when the file cannot
// be read, its size fields or tile table do not fit the file, the picture
// size is 0 or too large, or a tile does not decode.
bool LoadMjpImage(CKitImage& image, const std::string& path);
