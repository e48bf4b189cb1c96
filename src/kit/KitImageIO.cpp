#include <cstring>

#include "kit/FileIO.h"
#include "kit/KitImage.h"
#include "kit/KitStatus.h"
#include "kit/codecs/Codecs.h"

namespace {

bool DecodeWith(int32_t format, const uint8_t* data, size_t size, CKitImage& out) {
  switch (format) {
    case kKitFormatBmp: return DecodeBmp(data, size, out);
    case kKitFormatGif: return DecodeGif(data, size, out);
    case kKitFormatJpeg: return DecodeJpeg(data, size, out);
    case kKitFormatPng: return DecodePng(data, size, out);
    case kKitFormatIco: return DecodeIco(data, size, out);
    case kKitFormatTiff: return DecodeTiff(data, size, out);
    default: return KitFailf(KitErrorCode::Unsupported, "no decoder for format %d", int(format));
  }
}

// Keeps the most telling reason while decoders are tried in turn: the first
// failure of a decoder that recognised the data (any code but
// NotRecognised) wins over the "not mine" of the others.
class FailureKeeper {
 public:
  // Called after each failed attempt.
  void Note() {
    KitError e = KitTakeError();
    if (e.code == KitErrorCode::None) return;
    if (!m_best || (m_best.code == KitErrorCode::NotRecognised && e.code != KitErrorCode::NotRecognised)) {
      m_best = std::move(e);
    }
  }
  // Records the kept reason (or a generic one) and returns false.
  bool Fail() {
    if (m_best.code == KitErrorCode::None || m_best.code == KitErrorCode::NotRecognised) {
      return KitFail(KitErrorCode::NotRecognised, "not a recognised image");
    }
    return KitFail(m_best.code, std::move(m_best.text));
  }
  // True once a stop was asked for: no further decoder is tried.
  bool Aborted() const { return m_best.code == KitErrorCode::Aborted; }

 private:
  KitError m_best;
};

// The order in which all decoders are tried when the format is unknown or
// the named decoder refused the data.
constexpr int32_t kFallbackOrder[] = {kKitFormatBmp, kKitFormatJpeg, kKitFormatIco,
                                      kKitFormatGif,  kKitFormatPng,  kKitFormatTiff};

// Tries every decoder but `tried` (one that has already failed on the same
// data, and would again).
bool DecodeAny(const uint8_t* data, size_t size, CKitImage& out, FailureKeeper& keeper,
               int32_t tried = kKitFormatAny) {
  for (int32_t f : kFallbackOrder) {
    if (f == tried) continue;
    KitClearError();
    if (DecodeWith(f, data, size, out)) return true;
    keeper.Note();
    if (keeper.Aborted()) break;
  }
  return false;
}

}  // namespace

bool CKitImage::Decode(const uint8_t* data, size_t size, int32_t format) {
  if (data == nullptr || size == 0) return KitFail(KitErrorCode::Truncated, "no data");
  CKitImage decoded;
  if (format == kKitFormatAny) {
    FailureKeeper keeper;
    if (!DecodeAny(data, size, decoded, keeper)) return keeper.Fail();
  } else if (!DecodeWith(format, data, size, decoded)) {
    return false;
  }
  decoded.m_jpegQuality = m_jpegQuality;
  Transfer(decoded);
  return true;
}

bool CKitImage::Load(const std::string& path, int32_t format) {
  std::vector<uint8_t> data;
  if (!ReadWholeFile(path, data)) return false;
  if (data.empty()) return KitFail(KitErrorCode::Truncated, "the file is empty");
  CKitImage decoded;
  // The decoder the format names first, then all of them; the reason kept
  // is the named decoder's when it recognised the data, else the first
  // other decoder's that did.
  FailureKeeper keeper;
  bool ok = false;
  if (format >= kKitFormatBmp && format <= kKitFormatTiff) {
    KitClearError();
    ok = DecodeWith(format, data.data(), data.size(), decoded);
    if (!ok) keeper.Note();
  }
  if (!ok && !keeper.Aborted()) ok = DecodeAny(data.data(), data.size(), decoded, keeper, format);
  if (!ok) return keeper.Fail();
  decoded.m_jpegQuality = m_jpegQuality;
  Transfer(decoded);
  return true;
}
