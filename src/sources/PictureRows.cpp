#include "sources/PictureRows.h"

#include <strings.h>

#include <utility>

#include "kit/KitStatus.h"
#include "kit/codecs/Codecs.h"
#include "sources/ChartReader.h"
#include "sources/ImageFormatCode.h"
#include "sources/MjpLoader.h"
#include "sources/ZelkReader.h"

namespace {

bool ExtensionIs(const std::string& name, const char* extension) {
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && strcasecmp(name.c_str() + dot, extension) == 0;
}

// A picture loaded whole, owned and handed out by rows.
class CLoadedPictureRows final : public CKitRowSource {
 public:
  explicit CLoadedPictureRows(CKitImage&& picture) : m_picture(std::move(picture)), m_rows(m_picture) {}

  uint32_t GetWidth() const override { return m_rows.GetWidth(); }
  uint32_t GetHeight() const override { return m_rows.GetHeight(); }
  uint32_t GetBpp() const override { return m_rows.GetBpp(); }
  uint32_t GetPictureBpp() const override { return m_rows.GetPictureBpp(); }
  const RgbQuad* GetPalette() const override { return m_rows.GetPalette(); }
  int32_t GetTransparentIndex() const override { return m_rows.GetTransparentIndex(); }
  bool ReadRow(uint8_t* row) override { return m_rows.ReadRow(row); }
  bool Rewind() override { return m_rows.Rewind(); }

 private:
  CKitImage m_picture;
  CKitImageRowSource m_rows;  // over m_picture
};

}  // namespace

std::unique_ptr<CKitRowSource> OpenRowSource(const std::string& name, WholePicture whole) {
  // Charts and ZELK files have one reader each: what it refuses cannot be
  // read.
  const bool chart = ExtensionIs(name, ".kap");
  if (chart || ExtensionIs(name, ".zelk")) {
    std::unique_ptr<CKitRowSource> rows;
    if (chart) {
      auto reader = std::make_unique<CChartRowSource>();
      if (reader->Open(name)) rows = std::move(reader);
    } else {
      auto reader = std::make_unique<CZelkRowSource>();
      if (reader->Open(name)) rows = std::move(reader);
    }
    if (!rows && whole == WholePicture::Refuse) KitClearError();
    return rows;
  }
  std::unique_ptr<CKitRowSource> rows;
  switch (ImageFormatFromFileName(name)) {
    // Every name the list does not know counts as a bitmap: only .bmp files
    // are tried by rows.
    case kImageFormatBmp: rows = ExtensionIs(name, ".bmp") ? OpenBmpRowSource(name) : nullptr; break;
    case kImageFormatJpeg: rows = OpenJpegRowSource(name); break;
    case kImageFormatPng: rows = OpenPngRowSource(name); break;
    case kImageFormatTiff: rows = OpenTiffRowSource(name); break;
    default: break;
  }
  // A refusal only means the file is not one for reading by rows: the
  // whole-picture loader, with its fallbacks, has its say.
  KitClearError();
  if (rows || whole == WholePicture::Refuse) return rows;
  return OpenWholePictureRows(name);
}

bool LoadPictureFile(CKitImage& image, const std::string& name, ProgressSink* sink) {
  if (ExtensionIs(name, ".zelk")) return CZelkReader(sink).ReadImage(image, name);
  if (ExtensionIs(name, ".kap")) return LoadChartImage(image, name);
  if (ExtensionIs(name, ".mjp")) return LoadMjpImage(image, name);
  return image.Load(name, ImageFormatFromFileName(name));
}

std::unique_ptr<CKitRowSource> OpenWholePictureRows(const std::string& name) {
  CKitImage picture;
  if (!LoadPictureFile(picture, name)) return nullptr;
  return std::make_unique<CLoadedPictureRows>(std::move(picture));
}
