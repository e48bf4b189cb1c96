// The kinds of files the program reads, each one entry: its extensions, how
// its whole picture is loaded and how it is read by rows. The file list of
// the desktop program, the reader chosen for a conversion or an export and
// the command-line tool all ask here; a new kind is one more entry in
// FileKinds.cpp, which also holds the formats pictures are written in
// (kImageFormatList) and the extension of ZELK files. No other file of the
// program spells an extension.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/ProgressSink.h"
#include "kit/KitImage.h"
#include "kit/KitRowSource.h"
#include "sources/ImageFormatCode.h"
#include "sources/ReadOptions.h"

struct SourceKind {
  std::string_view name;                       // "BSB/KAP chart", "JPEG picture"
  std::array<std::string_view, 2> extensions;  // without the dot; unused ones empty
  // The kit's decoders try this format first when the picture is loaded
  // whole by them (loadWhole null), and then all the others.
  ImageFormatCode format;
  // The reader by rows; null when files of the kind are always loaded
  // whole. It may refuse a file of a layout it does not read (a refusal
  // recorded as Unsupported or NotRecognised, or none): the file is then
  // loaded whole, unless `ownReaderOnly`.
  std::unique_ptr<CKitRowSource> (*openRows)(const std::string& path, const ReadOptions& read);
  // The loader of the whole picture; null: the kit's decoders, `format`
  // first. `sink` and `warnings` may be null.
  bool (*loadWhole)(CKitImage& image, const std::string& path, ProgressSink* sink, uint32_t* warnings,
                    const ReadOptions& read);
  // Kinds with a reader of their own and no other: what it refuses cannot
  // be read at all, for the reason given here when it gave none.
  std::string_view ownReaderOnly;
};

// Every kind: charts, tiled images, pictures, ZELK files.
std::span<const SourceKind> SourceKinds();

// The kind a file name says, by its extension (the text after the last
// '.', case ignored); null for any other name.
const SourceKind* SourceKindOf(std::string_view fileName);

// The kind a file is read as: the kind of its name, or for other names a
// picture tried by every decoder, a bitmap first.
const SourceKind& SourceKindForReading(std::string_view fileName);

// The extension of ZELK files ("zelk", without the dot), and whether a name
// has it.
extern const std::string_view kZelkExtension;
bool IsZelkFileName(std::string_view fileName);
