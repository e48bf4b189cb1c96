#include "settings/SettingsStore.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "settings/SettingsLimits.h"
#include "sources/ReadOptions.h"

namespace {

// Folder values longer than this are cut when loaded.
constexpr int kMaxFolderChars = 255;

// Every value name, in the order in which values are saved.
const char* const kValueNames[] = {
    "DstFolder",      "SrcFolder",      "DstFolderAsSame", "EnablePreview",
    "FrameSizeX",     "FrameSizeY",     "MiniFrameSizeX",  "MiniFrameSizeY",
    "EncoderCode",    "ColorDepth",     "ZoomLevelsMask",  "JpegQuality",
    "ChartPalette",
};

std::string& StoreFileOverride() {
  static std::string path;
  return path;
}

std::unique_ptr<QSettings> OpenStore() {
  const std::string& file = StoreFileOverride();
  if (!file.empty())
    return std::make_unique<QSettings>(QString::fromStdString(file), QSettings::IniFormat);
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "Norvane",
                                     "zelkconv");
}

bool HoldsAnyValue(const QSettings& store) {
  for (const char* name : kValueNames)
    if (store.contains(name)) return true;
  return false;
}

std::string ReadFolder(const QSettings& store, const char* name) {
  const QVariant v = store.value(name);
  // An unquoted text with commas comes back from an INI file as a list.
  QString text = v.typeId() == QMetaType::QStringList ? v.toStringList().join(", ") : v.toString();
  return text.left(kMaxFolderChars).toStdString();
}

std::optional<int32_t> ReadInt(const QSettings& store, const char* name) {
  if (!store.contains(name)) return std::nullopt;
  bool ok = false;
  const int value = store.value(name).toInt(&ok);
  if (!ok) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Numbers outside their valid range are ignored like missing ones: the
// field keeps the value it had.
void ReadNumber(const QSettings& store, const char* name, std::optional<SettingRange> range,
                int32_t& field) {
  const std::optional<int32_t> v = ReadInt(store, name);
  if (v && (!range || range->Contains(*v))) field = *v;
}

// A missing flag reads as 0; any other non-zero value as 1.
int32_t ReadFlag(const QSettings& store, const char* name) {
  const std::optional<int32_t> v = ReadInt(store, name);
  return v && *v != 0 ? 1 : 0;
}

// A palette name, case ignored, is kept as the charts spell it; any other
// value is ignored like a missing one.
void ReadChartPalette(const QSettings& store, std::string& field) {
  if (const auto palette = ChartPaletteFromName(store.value("ChartPalette").toString().toStdString()))
    field = std::string(ChartPaletteName(*palette));
}

// Why a settings file of the type `type` cannot serve ("" when it can, or
// when the type could not be told: QSettings then finds what it finds).
const char* UnusableTypeText(std::filesystem::file_type type) {
  using std::filesystem::file_type;
  switch (type) {
    case file_type::directory:
      return "a folder, not a file";
    case file_type::fifo:
      return "a FIFO, not a regular file";
    case file_type::block:
    case file_type::character:
      return "a device, not a regular file";
    case file_type::socket:
      return "a socket, not a regular file";
    default:
      return "";
  }
}

}  // namespace

std::string SettingsFileProblem() {
  const std::string& file = StoreFileOverride();
  if (file.empty()) return std::string();
  // The name is UTF-8 on every system.
  const std::filesystem::path path(std::u8string(reinterpret_cast<const char8_t*>(file.data()), file.size()));
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);  // links followed
  const std::string reason = UnusableTypeText(status.type());
  if (!reason.empty()) return "settings file " + file + ": " + reason;
  return std::string();
}

void UseSettingsFile(const std::string& path) { StoreFileOverride() = path; }

void UseSettingsFileFromEnvironment() {
  if (const char* file = std::getenv(kSettingsFileVariable); file != nullptr && *file != '\0')
    UseSettingsFile(file);
}

bool LoadSettings(ConversionSettings& settings) {
  if (!SettingsFileProblem().empty()) return false;
  const std::unique_ptr<QSettings> store = OpenStore();
  if (store->status() != QSettings::NoError || !HoldsAnyValue(*store)) return false;

  settings.DstFolder = ReadFolder(*store, "DstFolder");
  settings.SrcFolder = ReadFolder(*store, "SrcFolder");
  settings.DstFolderAsSame = ReadFlag(*store, "DstFolderAsSame");
  settings.EnablePreview = ReadFlag(*store, "EnablePreview");
  ReadNumber(*store, "FrameSizeX", kFrameSizeRange, settings.FrameSizeX);
  ReadNumber(*store, "FrameSizeY", kFrameSizeRange, settings.FrameSizeY);
  ReadNumber(*store, "MiniFrameSizeX", kPreviewSizeRange, settings.MiniFrameSizeX);
  ReadNumber(*store, "MiniFrameSizeY", kPreviewSizeRange, settings.MiniFrameSizeY);
  ReadNumber(*store, "ZoomLevelsMask", std::nullopt, settings.ZoomLevelsMask);
  ReadNumber(*store, "EncoderCode", kEncoderCodeRange, settings.EncoderCode);
  ReadNumber(*store, "ColorDepth", kColorDepthRange, settings.ColorDepth);
  ReadNumber(*store, "JpegQuality", kJpegQualityRange, settings.JpegQuality);
  ReadChartPalette(*store, settings.ChartPalette);
  return true;
}

bool SaveSettings(const ConversionSettings& settings) {
  if (!SettingsFileProblem().empty()) return false;
  const std::unique_ptr<QSettings> store = OpenStore();
  if (!store->isWritable()) return false;
  store->setValue("DstFolder", QString::fromStdString(settings.DstFolder));
  store->setValue("SrcFolder", QString::fromStdString(settings.SrcFolder));
  store->setValue("DstFolderAsSame", settings.DstFolderAsSame);
  store->setValue("EnablePreview", settings.EnablePreview);
  store->setValue("FrameSizeX", settings.FrameSizeX);
  store->setValue("FrameSizeY", settings.FrameSizeY);
  store->setValue("MiniFrameSizeX", settings.MiniFrameSizeX);
  store->setValue("MiniFrameSizeY", settings.MiniFrameSizeY);
  store->setValue("EncoderCode", settings.EncoderCode);
  store->setValue("ColorDepth", settings.ColorDepth);
  store->setValue("ZoomLevelsMask", settings.ZoomLevelsMask);
  store->setValue("JpegQuality", settings.JpegQuality);
  store->setValue("ChartPalette", QString::fromStdString(settings.ChartPalette));
  store->sync();
  return store->status() == QSettings::NoError;
}
