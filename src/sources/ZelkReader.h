// CZelkReader: reads a ZELK container back into one picture, either the
// full-resolution image rebuilt from the frames of level 0 or the small
// preview picture stored in the file.
#pragma once

#include <string>

#include "core/ProgressSink.h"
#include "kit/KitImage.h"

class CZelkReader {
 public:
  // `sink` (not owned, may be null) receives (StageLoading, percentage)
  // after each frame of a full read.
  explicit CZelkReader(ProgressSink* sink) : m_sink(sink) {}

  // Rebuilds the full-resolution picture into `image`. False, with `image`
  // unchanged and the reason recorded (KitStatus.h), when the file is
  // missing or refused (ZelkLayout.h), a byte range lies outside it, two
  // frames share a tail, a frame does not decode or does not have the frame
  // size, the picture cannot be held, or the installed abort flag is set.
  bool ReadImage(CKitImage& image, const std::string& path);
  // Decodes only the stored preview picture into `image` (reads the header,
  // index entry 0 and the preview bytes). False, with `image` unchanged, on
  // any failure, and for a file without a preview.
  bool ReadPreview(CKitImage& image, const std::string& path);

 private:
  ProgressSink* m_sink;
};
