/*
 * Turns a file name into the functions that read that file. Small adapters bring the chart, ZELK
 * and tiled-image loaders and the kit's row readers to the two signatures a table entry can hold,
 * dropping the arguments a reader has no use for. Lookup compares the text after the last dot with
 * the table and hands out the table's own entry, so results point to static data and stay valid
 * for the whole run. A name that matches nothing falls back to an entry without reader functions.
 */
#include "sources/FileKinds.h"

#include "kit/TextCase.h"
#include "kit/codecs/Codecs.h"
#include "sources/ChartReader.h"
#include "sources/MjpLoader.h"
#include "sources/ZelkReader.h"

namespace {

std::unique_ptr<CKitRowSource> OpenChartRows(const std::string& path, const ReadOptions& read) {
  auto rows = std::make_unique<CChartRowSource>();
  // A refused header becomes a null pointer, so the caller never receives a source whose file is
  // already closed.
  if (!rows->Open(path, read.chartPalette)) return nullptr;
  return rows;
}

bool LoadChart(CKitImage& image, const std::string& path, ProgressSink*, uint32_t* warnings,
               const ReadOptions& read) {
  return LoadChartImage(image, path, warnings, read.chartPalette);
}

std::unique_ptr<CKitRowSource> OpenZelkRows(const std::string& path, const ReadOptions&) {
  auto rows = std::make_unique<CZelkRowSource>();
  if (!rows->Open(path)) return nullptr;
  return rows;
}

// The warning count is not written here, so a caller that passes one must set it beforehand.
bool LoadZelk(CKitImage& image, const std::string& path, ProgressSink* sink, uint32_t*, const ReadOptions&) {
  return CZelkReader(sink).ReadImage(image, path);
}

bool LoadMjp(CKitImage& image, const std::string& path, ProgressSink*, uint32_t*, const ReadOptions&) {
  return LoadMjpImage(image, path);
}

// The kit's readers by rows, which no reading option concerns.
template <std::unique_ptr<CKitRowSource> (*open)(const std::string&)>
std::unique_ptr<CKitRowSource> OpenPictureRows(const std::string& path, const ReadOptions&) {
  // The reader is a template argument, so each instance is a plain function whose address fits the
  // table's row-reader column.
  return open(path);
}

constexpr std::string_view kZelk = "zelk";

// No extension stands in two entries, so the first match does not depend on their order.
constexpr SourceKind kKinds[] = {
    {"BSB/KAP chart", {"kap", ""}, kImageFormatUnknown, OpenChartRows, LoadChart, "chart: cannot be read"},
    {".mjp tiled image", {"mjp", ""}, kImageFormatUnknown, nullptr, LoadMjp, ""},
    {"BMP picture", {"bmp", ""}, kImageFormatBmp, OpenPictureRows<OpenBmpRowSource>, nullptr, ""},
    {"GIF picture", {"gif", ""}, kImageFormatGif, nullptr, nullptr, ""},
    {"JPEG picture", {"jpg", "jpeg"}, kImageFormatJpeg, OpenPictureRows<OpenJpegRowSource>, nullptr, ""},
    {"PNG picture", {"png", ""}, kImageFormatPng, OpenPictureRows<OpenPngRowSource>, nullptr, ""},
    {"ICO icon", {"ico", ""}, kImageFormatIco, nullptr, nullptr, ""},
    {"TIFF picture", {"tif", "tiff"}, kImageFormatTiff, OpenPictureRows<OpenTiffRowSource>, nullptr, ""},
    {"ZELK file", {kZelk, ""}, kImageFormatUnknown, OpenZelkRows, LoadZelk, "ZELK: cannot be read"},
};

// Files of other names: tried by every decoder, a bitmap first.
constexpr SourceKind kOtherFile = {"picture", {"", ""}, kImageFormatBmp, nullptr, nullptr, ""};

}  // namespace

const std::string_view kZelkExtension = kZelk;

// The formats pictures and frames are written in, in the order of the
// dialogs' lists.
const std::array<ImageFormatListEntry, 5> kImageFormatList = {{
    {"gif", "gif", kImageFormatGif},
    {"jpeg", "jpeg", kImageFormatJpeg},
    {"png", "png", kImageFormatPng},
    {"bmp", "bmp", kImageFormatBmp},
    {"tiff", "tiff", kImageFormatTiff},
}};

std::span<const SourceKind> SourceKinds() { return kKinds; }

const SourceKind* SourceKindOf(std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  // "Coast.KAP" gives "KAP", which matches the chart entry. For a dot in a folder name, as in
  // "maps.kap/readme", the text is "kap/readme" and matches none.
  const std::string_view extension = fileName.substr(dot + 1);
  if (extension.empty()) return nullptr;
  for (const SourceKind& kind : kKinds)
    for (std::string_view known : kind.extensions)
      if (!known.empty() && EqualsIgnoringCase(extension, known)) return &kind;
  return nullptr;
}

const SourceKind& SourceKindForReading(std::string_view fileName) {
  const SourceKind* kind = SourceKindOf(fileName);
  return kind != nullptr ? *kind : kOtherFile;
}

bool IsZelkFileName(std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  return dot != std::string_view::npos && EqualsIgnoringCase(fileName.substr(dot + 1), kZelk);
}
