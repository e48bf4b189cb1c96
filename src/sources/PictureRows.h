// The one place that picks how a file is read for work that takes its
// picture row by row (conversions and exports): by rows where its kind
// allows, else, when asked, loaded whole and handed out by rows.
#pragma once

#include <memory>
#include <string>

#include "core/ProgressSink.h"
#include "kit/KitImage.h"
#include "kit/KitRowSource.h"

enum class WholePicture {
  Refuse,  // only files that can be read by rows
  Load,    // any file: the others are loaded whole
};

// A reader by rows for the file `name`, chosen by its extension as the
// whole-picture loader chooses: the chart reader for ".kap", the ZELK row
// source for ".zelk", and for pictures the JPEG, PNG, TIFF and (".bmp"
// names only) BMP row readers, which take the files that can be read from
// the top in one pass. Every source it gives can Rewind.
//
// Anything else (GIF, ICO and ".mjp" files, progressive JPEG, interlaced
// PNG, run-length bitmaps, TIFF layouts read whole, a file whose content is
// not what its name says): with Refuse null, with no reason left recorded
// (the caller loads the picture itself); with Load the picture loaded whole
// (OpenWholePictureRows). With Load, null means the file cannot be read at
// all, and the reason is recorded.
std::unique_ptr<CKitRowSource> OpenRowSource(const std::string& name,
                                             WholePicture whole = WholePicture::Refuse);

// Loads the picture of `name` whole, choosing the loader by the extension:
// the container reader for ".zelk" (its progress reports to `sink`, which
// may be null), the chart reader for ".kap", the ".mjp" loader, otherwise
// the kit's decoders with the format of the extension tried first. False,
// with `image` unchanged and the reason recorded, when it cannot be loaded.
bool LoadPictureFile(CKitImage& image, const std::string& name, ProgressSink* sink = nullptr);

// The picture of `name` loaded whole (LoadPictureFile) and handed out by
// rows; null, with the reason recorded, when it cannot be loaded.
std::unique_ptr<CKitRowSource> OpenWholePictureRows(const std::string& name);
