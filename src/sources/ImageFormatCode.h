// Numbering of image file formats, its mappings (file name extension,
// leading bytes of encoded data, position in the format lists of the
// dialogs), and the two helpers that build pictures from encoded pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/KitImage.h"

// The same numbers as KitFormat: what the imaging kit's load, decode, save
// and encode operations take.
enum ImageFormatCode : int32_t {
  kImageFormatUnknown = -1,
  kImageFormatAny = 0,
  kImageFormatBmp = 1,
  kImageFormatGif = 2,
  kImageFormatJpeg = 3,
  kImageFormatPng = 4,
  kImageFormatIco = 5,
  kImageFormatTiff = 6,
};

// The format list of the encoder settings and export dialogs (and of the
// command-line tool's --format), in list order. A position in it is also the
// EncoderCode of that frame format and the export dialog's choice.
struct ImageFormatListEntry {
  std::string_view item;       // text of the list
  std::string_view extension;  // extension of files written in the format
  ImageFormatCode code;        // format the image is saved in
};
// Defined with the kinds of files read, in FileKinds.cpp.
extern const std::array<ImageFormatListEntry, 5> kImageFormatList;

// Code from the leading bytes (at most the first 10) of encoded image data:
// GIF 2, BMP 1, PNG 4, JPEG with a JFIF or Exif marker 3, TIFF 6, otherwise
// -1. A test that needs more bytes than `size` does not match.
ImageFormatCode DetectImageFormat(const uint8_t* data, size_t size);

// Picture size from the header of encoded image data of a format that
// DetectImageFormat recognises, without decoding it: the PNG IHDR, the GIF
// screen grown to its first image, the BMP info header, the JPEG frame
// header, the first TIFF directory. False when the header cannot be read.
// Readers use it to learn how much canvas their pieces can cover before
// reserving it.
bool ReadImageSize(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height);

// True when the encoded image's data can fill the size its header declares
// (ReadImageSize), by its format's rule in kDeclaredCanvasRules (kit/codecs/
// CodecUtil.h): for a GIF only its first image's data sub-blocks count, and
// its screen may reach only a fixed margin past that image; for a PNG its
// IDAT chunks; for the other formats every byte given. False when the size
// cannot be read. Readers that reserve canvas for pieces they have not yet
// decoded count a piece's declared size only when this holds.
bool ImageDataCanFill(const uint8_t* data, size_t size);

// Code for a position in kImageFormatList: 0->2, 1->3, 2->4, 3->1, 4->6;
// -1 for any other position.
ImageFormatCode ImageFormatFromListPosition(int32_t position);

// Decodes one complete encoded image held in memory into `image`, with the
// decoder that DetectImageFormat names. False, and `image` unchanged, when
// the format is not recognised or decoding fails.
bool DecodeImageBytes(CKitImage& image, const uint8_t* data, size_t size);

// Copies the part of `source` that falls inside `canvas` with the source's
// top-left corner at (x, y), y counted from the top. False when nothing falls
// inside or the depths cannot be matched. Equal depths copy directly; a
// palette source on a 24-bit canvas is copied through its palette; any other
// mix of depths is refused.
bool PasteImage(const CKitImage& source, CKitImage& canvas, uint32_t x, uint32_t y);
