// The one place that picks how a file is read for work that takes its
// picture row by row (conversions and exports): by rows where its kind
// allows, else, when asked, loaded whole and handed out by rows.
#pragma once

#include <memory>
#include <string>

#include "core/ProgressSink.h"
#include "kit/KitImage.h"
#include "kit/KitRowSource.h"
#include "sources/ReadOptions.h"

enum class WholePicture {
  Refuse,  // only files that can be read by rows
  Load,    // any file: the others are loaded whole
};

// A reader by rows for the file `name`, the one its kind names
// (SourceKindForReading in FileKinds.h): the chart reader, the ZELK row
// source, and for pictures the JPEG, PNG, TIFF and BMP row readers, which
// take the files that can be read from the top in one pass. Every source
// it gives can Rewind.
//
// Anything that is not a regular file is refused before it is opened. The
// file must not change while it is read: a size, modification time or file
// behind the name other than at the start, found when the reading starts
// again (Rewind) or after the last row, fails the source with that reason
// (so does a row that cannot be read because of it). With `read.strict`, a
// warning of the reader (GetWarningCount) fails the next row it reads; a
// chart's colours come from `read.chartPalette`.
//
// Other files (GIF, ICO and tiled images, progressive JPEG, interlaced PNG,
// run-length bitmaps, TIFF layouts read whole, a file whose content is not
// what its name says) are not read by rows: with Refuse null, with no
// reason left recorded (the caller loads the picture itself); with Load the
// picture loaded whole (OpenWholePictureRows). A file that cannot be read
// at all (missing, not a regular file, cut short, damaged, beyond the
// limits, a chart or ZELK file its reader refuses) gives null with the
// reason recorded, and is not read a second time whole.
std::unique_ptr<CKitRowSource> OpenRowSource(const std::string& name,
                                             WholePicture whole = WholePicture::Refuse,
                                             const ReadOptions& read = {});

// Loads the picture of `name` whole with the loader its kind names: the
// container reader for ZELK files (its progress reports to `sink`, which
// may be null), the chart reader, the tiled image loader, otherwise the
// kit's decoders with the format of the extension tried first. False,
// with `image` unchanged and the reason recorded, when it cannot be loaded,
// is not a regular file (refused before it is opened) or changed while it
// was read. `warnings`, when given, receives the number of warnings the
// reader gave (a chart's damaged rows). A chart's colours come from
// `read.chartPalette`; `read.strict` is the caller's to apply.
bool LoadPictureFile(CKitImage& image, const std::string& name, ProgressSink* sink = nullptr,
                     uint32_t* warnings = nullptr, const ReadOptions& read = {});

// The picture of `name` loaded whole (LoadPictureFile) and handed out by
// rows, with the load's warnings as its GetWarningCount; null, with the
// reason recorded, when it cannot be loaded, or with `read.strict` when the
// load gave a warning.
std::unique_ptr<CKitRowSource> OpenWholePictureRows(const std::string& name, const ReadOptions& read = {});

// The reason recorded when a warning fails a file read in strict mode.
bool FailForWarnings(uint32_t warnings);
