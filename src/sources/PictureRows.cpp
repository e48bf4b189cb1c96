#include "sources/PictureRows.h"

#include <utility>

#include "kit/FileIO.h"
#include "kit/KitStatus.h"
#include "sources/FileKinds.h"

namespace {

// A picture loaded whole, owned and handed out by rows.
class CLoadedPictureRows final : public CKitRowSource {
 public:
  CLoadedPictureRows(CKitImage&& picture, uint32_t warnings)
      : m_picture(std::move(picture)), m_rows(m_picture), m_warnings(warnings) {}

  uint32_t GetWidth() const override { return m_rows.GetWidth(); }
  uint32_t GetHeight() const override { return m_rows.GetHeight(); }
  uint32_t GetBpp() const override { return m_rows.GetBpp(); }
  uint32_t GetPictureBpp() const override { return m_rows.GetPictureBpp(); }
  const RgbQuad* GetPalette() const override { return m_rows.GetPalette(); }
  int32_t GetTransparentIndex() const override { return m_rows.GetTransparentIndex(); }
  bool ReadRow(uint8_t* row) override { return m_rows.ReadRow(row); }
  bool Rewind() override { return m_rows.Rewind(); }
  uint32_t GetWarningCount() const override { return m_warnings; }

 private:
  CKitImage m_picture;
  CKitImageRowSource m_rows;  // over m_picture
  uint32_t m_warnings;
};

// A reader by rows of the file `name`, watched: the file must stay as it
// was stamped before the reader opened it, checked when the reading starts
// again and after the last row; with `strict` a warning of the reader fails
// the row it is seen after.
class CWatchedFileRows final : public CKitRowSource {
 public:
  CWatchedFileRows(std::string name, const FileStamp& stamp, std::unique_ptr<CKitRowSource> reader,
                   bool strict)
      : m_name(std::move(name)), m_stamp(stamp), m_reader(std::move(reader)), m_strict(strict) {}

  uint32_t GetWidth() const override { return m_reader->GetWidth(); }
  uint32_t GetHeight() const override { return m_reader->GetHeight(); }
  uint32_t GetBpp() const override { return m_reader->GetBpp(); }
  uint32_t GetPictureBpp() const override { return m_reader->GetPictureBpp(); }
  const RgbQuad* GetPalette() const override { return m_reader->GetPalette(); }
  int32_t GetTransparentIndex() const override { return m_reader->GetTransparentIndex(); }
  uint32_t GetWarningCount() const override { return m_reader->GetWarningCount(); }

  bool ReadRow(uint8_t* row) override {
    if (!m_reader->ReadRow(row)) {
      // A file that changed is the reason a row could not be read.
      if (KitLastErrorCode() != KitErrorCode::Aborted && m_delivered < GetHeight()) Unchanged();
      return false;
    }
    ++m_delivered;
    if (m_strict && !WarningsAllowed()) return false;
    return m_delivered < GetHeight() || Unchanged();
  }

  bool CheckUnchanged() override { return Unchanged(); }

  bool Rewind() override {
    if (!Unchanged()) return false;
    if (!m_reader->Rewind()) return false;
    m_delivered = 0;
    return true;
  }

  // Fails when the header alone gave a warning.
  bool WarningsAllowed() const { return m_reader->GetWarningCount() == 0 || FailForWarnings(m_reader->GetWarningCount()); }

 private:
  bool Unchanged() const { return CheckFileUnchanged(m_name, m_stamp, nullptr); }

  std::string m_name;
  FileStamp m_stamp;
  std::unique_ptr<CKitRowSource> m_reader;
  bool m_strict;
  uint32_t m_delivered = 0;
};

// A refusal of a reader by rows that says nothing about the file itself:
// it is of another kind than its name says, or of a layout read whole.
bool ReadWholeAfterRefusal() {
  const KitErrorCode code = KitLastErrorCode();
  return code == KitErrorCode::None || code == KitErrorCode::Unsupported || code == KitErrorCode::NotRecognised;
}

}  // namespace

bool FailForWarnings(uint32_t warnings) {
  return KitFailf(KitErrorCode::Corrupt, "%u warning%s, and in strict mode a warning fails the file", warnings,
                  warnings == 1 ? "" : "s");
}

std::unique_ptr<CKitRowSource> OpenRowSource(const std::string& name, WholePicture whole, const ReadOptions& read) {
  KitClearError();
  FileStamp stamp;
  if (!StampFile(name, nullptr, stamp)) return nullptr;
  const SourceKind& kind = SourceKindForReading(name);
  std::unique_ptr<CKitRowSource> reader = kind.openRows != nullptr ? kind.openRows(name, read) : nullptr;
  if (!reader) {
    // A kind with a reader of its own and no other: what it refuses cannot
    // be read.
    if (!kind.ownReaderOnly.empty()) {
      KitFailIfUnset(KitErrorCode::ReadFailed, kind.ownReaderOnly);
      return nullptr;
    }
    // Only a refusal that says nothing about the file lets the
    // whole-picture loader, with its fallbacks, have its say.
    if (!ReadWholeAfterRefusal()) return nullptr;
    KitClearError();
    if (whole == WholePicture::Refuse) return nullptr;
    return OpenWholePictureRows(name, read);
  }
  auto watched = std::make_unique<CWatchedFileRows>(name, stamp, std::move(reader), read.strict);
  if (read.strict && !watched->WarningsAllowed()) return nullptr;
  return watched;
}

bool LoadPictureFile(CKitImage& image, const std::string& name, ProgressSink* sink, uint32_t* warnings,
                     const ReadOptions& read) {
  if (warnings != nullptr) *warnings = 0;
  FileStamp stamp;
  if (!StampFile(name, nullptr, stamp)) return false;
  CKitImage loaded;
  loaded.SetJpegQuality(image.GetJpegQuality());
  const SourceKind& kind = SourceKindForReading(name);
  const bool ok = kind.loadWhole != nullptr ? kind.loadWhole(loaded, name, sink, warnings, read)
                                            : loaded.Load(name, kind.format);
  if (!ok || !CheckFileUnchanged(name, stamp, nullptr)) return false;
  image.Transfer(loaded);
  return true;
}

std::unique_ptr<CKitRowSource> OpenWholePictureRows(const std::string& name, const ReadOptions& read) {
  CKitImage picture;
  uint32_t warnings = 0;
  if (!LoadPictureFile(picture, name, nullptr, &warnings, read)) return nullptr;
  if (read.strict && warnings != 0) {
    FailForWarnings(warnings);
    return nullptr;
  }
  return std::make_unique<CLoadedPictureRows>(std::move(picture), warnings);
}
