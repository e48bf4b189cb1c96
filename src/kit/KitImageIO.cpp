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
    default: return false;
  }
}

// The order in which all decoders are tried when the format is unknown or
// the named decoder refused the data.
constexpr int32_t kFallbackOrder[] = {kKitFormatBmp, kKitFormatJpeg, kKitFormatIco,
                                      kKitFormatGif,  kKitFormatPng,  kKitFormatTiff};

bool DecodeAny(const uint8_t* data, size_t size, CKitImage& out) {
  for (int32_t f : kFallbackOrder) {
    if (DecodeWith(f, data, size, out)) return true;
  }
  return false;
}

}  // namespace

bool CKitImage::Decode(const uint8_t* data, size_t size, int32_t format) {
  if (data == nullptr || size == 0) return false;
  CKitImage decoded;
  bool ok = format == kKitFormatAny ? DecodeAny(data, size, decoded)
                                    : DecodeWith(format, data, size, decoded);
  if (!ok || !decoded.IsValid()) return false;
  decoded.m_jpegQuality = m_jpegQuality;
  Transfer(decoded);
  return true;
}

bool CKitImage::Load(const std::string& path, int32_t format) {
  std::vector<uint8_t> data;
  if (!ReadWholeFile(path, data) || data.empty()) return false;
  CKitImage decoded;
  bool ok = format >= kKitFormatBmp && format <= kKitFormatTiff &&
            DecodeWith(format, data.data(), data.size(), decoded) && decoded.IsValid();
  if (!ok) ok = DecodeAny(data.data(), data.size(), decoded) && decoded.IsValid();
  if (!ok) return false;
  decoded.m_jpegQuality = m_jpegQuality;
  Transfer(decoded);
  return true;
}

bool CKitImage::Encode(std::vector<uint8_t>& out, int32_t format) const {
  if (!IsValid()) return false;
  std::vector<uint8_t> bytes;
  bool ok = false;
  switch (format) {
    case kKitFormatBmp: ok = EncodeBmp(*this, bytes); break;
    case kKitFormatGif: ok = EncodeGif(*this, bytes); break;
    case kKitFormatJpeg: ok = EncodeJpeg(*this, bytes); break;
    case kKitFormatPng: ok = EncodePng(*this, bytes); break;
    case kKitFormatTiff: ok = EncodeTiff(*this, bytes); break;
    default: ok = false; break;
  }
  if (!ok || bytes.empty()) return false;
  out.swap(bytes);
  return true;
}

bool CKitImage::Save(const std::string& path, int32_t format) const {
  std::vector<uint8_t> bytes;
  if (!Encode(bytes, format)) return false;
  // An abort that came while encoding leaves the file as it was.
  if (KitAbortRequested()) return KitFailIfUnset(KitErrorCode::Aborted, "saving aborted");
  return WriteFileReplacing(path, bytes.data(), bytes.size());
}
