#include "ui/EncoderSettingsDlg.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSlider>

#include "settings/SettingsLimits.h"
#include "settings/SettingsStore.h"
#include "sources/ImageFormatCode.h"
#include "ui/DialogUnits.h"
#include "ui/FolderTreeDlg.h"

namespace {

QLineEdit* MakeNumberEdit(QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
  return edit;
}

QLabel* MakeLabel(const char* text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

CEncoderSettingsDlg::CEncoderSettingsDlg(QWidget* parent, Prompts& prompts)
    : QDialog(parent), m_prompts(prompts) {
  setWindowTitle("ZELK encoder settings");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  const DialogUnits du(font());
  setFixedSize(du.Size(280, 209));

  du.Place(new QGroupBox("Main settings ", this), 8, 7, 265, 46);
  du.PlaceText(MakeLabel("Additional zoom levels to store in the file", this), 15, 18, 137, 11);
  m_zoom = new QComboBox(this);
  m_zoom->addItems({"None", "From 25%", "From 50%"});
  du.Place(m_zoom, 214, 16, 50, 12);
  du.PlaceText(MakeLabel("Color depth", this), 15, 34, 137, 11);
  m_depth = new QComboBox(this);
  m_depth->addItems({"8bpp", "24bpp"});
  du.Place(m_depth, 214, 32, 50, 12);

  du.Place(new QGroupBox("Destination folder ", this), 8, 55, 265, 44);
  m_sameFolder = new QRadioButton("Same as source folder", this);
  du.PlaceText(m_sameFolder, 16, 67, 92, 10);
  m_selectFolder = new QRadioButton("Select", this);
  du.PlaceText(m_selectFolder, 16, 81, 36, 10);
  // A disabled, empty field behind the folder edit and its button, so that
  // the two look like one field.
  auto* folderFrame = new QLineEdit(this);
  folderFrame->setEnabled(false);
  folderFrame->setFocusPolicy(Qt::NoFocus);
  du.Place(folderFrame, 58, 82, 205, 12);
  m_folder = new QLineEdit(this);
  m_folder->setFrame(false);
  {
    const QRect r = du.Rect(58, 82, 193, 12).adjusted(2, 2, 0, -2);
    m_folder->setGeometry(r);
  }
  m_browse = new QPushButton("...", this);
  m_browse->setAutoDefault(false);
  du.Place(m_browse, 251, 83, 11, 10);

  du.Place(new QGroupBox("Expert settings (do not change) ", this), 8, 102, 265, 85);
  du.PlaceText(MakeLabel("Frames width", this), 16, 118, 48, 11);
  m_frameWidth = MakeNumberEdit(this);
  du.Place(m_frameWidth, 72, 114, 42, 13);
  du.PlaceText(MakeLabel("Frames height", this), 16, 134, 48, 11);
  m_frameHeight = MakeNumberEdit(this);
  du.Place(m_frameHeight, 72, 132, 42, 13);
  du.PlaceText(MakeLabel("Preview width", this), 144, 118, 48, 11);
  m_previewWidth = MakeNumberEdit(this);
  du.Place(m_previewWidth, 222, 114, 42, 13);
  du.PlaceText(MakeLabel("Preview height", this), 144, 134, 48, 11);
  m_previewHeight = MakeNumberEdit(this);
  du.Place(m_previewHeight, 222, 132, 42, 13);
  du.PlaceText(MakeLabel("ZELK frames encoder algorithm", this), 16, 150, 106, 11);
  m_encoder = new QComboBox(this);
  for (const ImageFormatListEntry& format : kImageFormatList)  // position = EncoderCode
    m_encoder->addItem(QString::fromUtf8(format.item.data(), qsizetype(format.item.size())));
  du.Place(m_encoder, 222, 149, 42, 12);
  du.PlaceText(MakeLabel("Jpeg quality", this), 15, 165, 47, 11);
  m_quality = new QSlider(Qt::Horizontal, this);
  m_quality->setRange(kJpegQualityRange.min, kJpegQualityRange.max);
  m_quality->setTickPosition(QSlider::TicksBelow);
  m_quality->setTickInterval(10);
  du.Place(m_quality, 140, 165, 128, 12);
  du.PlaceText(MakeLabel("Low", this), 143, 177, 19, 8);
  du.PlaceText(MakeLabel("Medium", this), 193, 177, 26, 8);
  du.PlaceText(MakeLabel("High", this), 249, 176, 15, 8);

  m_ok = new QPushButton("OK", this);
  m_ok->setDefault(true);
  du.Place(m_ok, 164, 190, 50, 14);
  m_cancel = new QPushButton("Cancel", this);
  m_cancel->setAutoDefault(false);
  du.Place(m_cancel, 222, 190, 50, 14);

  connect(m_ok, &QPushButton::clicked, this, &CEncoderSettingsDlg::accept);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_browse, &QPushButton::clicked, this, &CEncoderSettingsDlg::OnBrowseFolder);
  // textEdited reports the user's changes only, not those made by LoadFrom
  // or the browse button.
  connect(m_folder, &QLineEdit::textEdited, this, &CEncoderSettingsDlg::OnFolderEdited);

  m_chooseFolder = &CFolderTreeDlg::Choose;
}

void CEncoderSettingsDlg::LoadFrom(const ConversionSettings& settings) {
  m_frameHeight->setText(QString::number(settings.FrameSizeY));
  m_frameWidth->setText(QString::number(settings.FrameSizeX));
  m_previewHeight->setText(QString::number(settings.MiniFrameSizeY));
  m_previewWidth->setText(QString::number(settings.MiniFrameSizeX));
  m_zoom->setCurrentIndex(ZoomPositionFromMask(settings.ZoomLevelsMask));
  // A stored code outside the lists shows the default choice rather than an
  // empty box, so that OK never stores a position that names no format.
  const ConversionSettings defaults;
  m_encoder->setCurrentIndex(kEncoderCodeRange.Contains(settings.EncoderCode)
                                 ? settings.EncoderCode
                                 : defaults.EncoderCode);
  m_depth->setCurrentIndex(kColorDepthRange.Contains(settings.ColorDepth) ? settings.ColorDepth
                                                                          : defaults.ColorDepth);
  m_quality->setValue(settings.JpegQuality);  // clamped to 1..100 by the slider
  m_folder->setText(QString::fromStdString(settings.DstFolder));
  if (settings.DstFolderAsSame != 0) {
    m_sameFolder->setChecked(true);
  } else {
    m_selectFolder->setChecked(true);
  }
}

void CEncoderSettingsDlg::StoreTo(ConversionSettings& settings) const {
  settings.FrameSizeY = m_frameHeight->text().toInt();
  settings.FrameSizeX = m_frameWidth->text().toInt();
  settings.MiniFrameSizeY = m_previewHeight->text().toInt();
  settings.MiniFrameSizeX = m_previewWidth->text().toInt();
  const ConversionSettings defaults;
  settings.ZoomLevelsMask = ZoomMaskFromPosition(m_zoom->currentIndex());
  settings.EncoderCode =
      m_encoder->currentIndex() >= 0 ? m_encoder->currentIndex() : defaults.EncoderCode;
  settings.JpegQuality = m_quality->value();
  settings.DstFolder = WithTrailingSeparator(m_folder->text().toStdString());
  settings.DstFolderAsSame = m_selectFolder->isChecked() ? 0 : 1;
  settings.ColorDepth =
      m_depth->currentIndex() >= 0 ? m_depth->currentIndex() : defaults.ColorDepth;
}

bool CEncoderSettingsDlg::ValidateSize(QLineEdit* edit, const SettingRange& range) {
  bool isNumber = false;
  const int value = edit->text().trimmed().toInt(&isNumber);
  if (isNumber && range.Contains(value)) return true;
  // An empty field is not a number; digits beyond the integer range are a
  // number out of bounds.
  const std::string text = isNumber || !edit->text().trimmed().isEmpty()
                               ? range.Message()
                               : std::string("Please enter an integer.");
  m_prompts.ShowMessage(text, "zelkconv", MessageButtons::Ok, MessageIcon::Error);
  edit->setFocus(Qt::OtherFocusReason);
  edit->selectAll();
  return false;
}

bool CEncoderSettingsDlg::ValidateSizes() {
  return ValidateSize(m_frameHeight, kFrameSizeRange) &&
         ValidateSize(m_frameWidth, kFrameSizeRange) &&
         ValidateSize(m_previewHeight, kPreviewSizeRange) &&
         ValidateSize(m_previewWidth, kPreviewSizeRange);
}

void CEncoderSettingsDlg::accept() {
  if (ValidateSizes()) QDialog::accept();
}

void CEncoderSettingsDlg::OnBrowseFolder() {
  const std::optional<std::string> chosen = m_chooseFolder(this);
  if (!chosen) return;
  m_selectFolder->setChecked(true);
  m_folder->setText(QString::fromStdString(*chosen));
}

void CEncoderSettingsDlg::OnFolderEdited() { m_selectFolder->setChecked(true); }

bool EditEncoderSettings(QWidget* parent, ConversionSettings& settings, Prompts& prompts) {
  CEncoderSettingsDlg dialog(parent, prompts);
  dialog.LoadFrom(settings);
  if (dialog.exec() != QDialog::Accepted) return false;
  dialog.StoreTo(settings);
  SaveSettings(settings);
  return true;
}
