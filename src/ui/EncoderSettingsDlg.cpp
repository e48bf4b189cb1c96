/*
 * Lays out the settings dialog, checks what the user entered and moves values between the controls
 * and a ConversionSettings record. EditEncoderSettings drives it: LoadFrom fills the controls,
 * exec runs the dialog, and StoreTo and SaveSettings follow once it was accepted. OK leads to
 * accept, which runs ValidateSizes and then ValidateDestination; when one of them fails, the user
 * is told through m_prompts and the dialog stays open. Some controls follow others: the encoder
 * choice enables the JPEG quality controls, and typing or browsing for a folder switches the
 * choice to "Select".
 */
#include "ui/EncoderSettingsDlg.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <algorithm>

#include "batch/DestinationFolder.h"
#include "batch/EncoderOptions.h"
#include "settings/SettingsLimits.h"
#include "settings/SettingsStore.h"
#include "sources/ImageFormatCode.h"
#include "sources/ReadOptions.h"
#include "ui/DialogUnits.h"
#include "ui/FolderTreeDlg.h"
#include "ui/WindowLayout.h"

namespace {

constexpr const char* kDialogCaption = "ZELK encoder settings";

// The validator lets digits through and so keeps out signs and letters, but it also accepts an
// empty field and any number of digits. ValidateSize therefore still has to check the value. The
// edit owns its validator, so both are deleted together.
QLineEdit* MakeNumberEdit(QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
  return edit;
}

QLabel* MakeLabel(const char* text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Without this, QLabel guesses the format and could take text that looks like markup for rich
  // text.
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

// The prompts object is kept by reference and must outlive the dialog. Neither folder choice is
// checked until LoadFrom runs.
CEncoderSettingsDlg::CEncoderSettingsDlg(QWidget* parent, Prompts& prompts)
    : QDialog(parent, DialogWindowFlags()), m_prompts(prompts) {
  setWindowTitle(kDialogCaption);
  const DialogUnits du(font());
  const int gap = du.X(7);

  auto* mainGroup = new QGroupBox("Main settings ", this);
  auto* mainGrid = new QGridLayout(mainGroup);
  mainGrid->setHorizontalSpacing(gap);
  mainGrid->addWidget(MakeLabel("Additional zoom levels to store in the file", this), 0, 0);
  m_zoom = new QComboBox(this);
  // The positions are a contract with ZoomPositionFromMask and ZoomMaskFromPosition, which
  // translate them from and to ZoomLevelsMask; a change of order here has to be made there too.
  m_zoom->addItems({"None", "From 25%", "From 50%"});
  m_zoom->setMinimumWidth(du.X(50));
  mainGrid->addWidget(m_zoom, 0, 2);
  mainGrid->addWidget(MakeLabel("Color depth", this), 1, 0);
  m_depth = new QComboBox(this);
  // The position itself is stored as ColorDepth (0 for "8bpp", 1 for "24bpp"), so reordering the
  // items would change the meaning of saved settings.
  m_depth->addItems({"8bpp", "24bpp"});
  m_depth->setMinimumWidth(du.X(50));
  mainGrid->addWidget(m_depth, 1, 2);
  mainGrid->addWidget(MakeLabel("Chart palette", this), 2, 0);
  m_chartPalette = new QComboBox(this);
  // The palettes in the order of kChartPaletteNames.
  m_chartPalette->addItems({"RGB (daylight)", "DAY (day)", "DSK (dusk)", "NGT (night)", "NGR (night, red)",
                            "GRY (grey)", "PRC (print, colour)", "PRG (print, grey)"});
  m_chartPalette->setMinimumWidth(du.X(50));
  mainGrid->addWidget(m_chartPalette, 2, 2);
  mainGrid->setColumnStretch(1, 1);

  auto* folderGroup = new QGroupBox("Destination folder ", this);
  auto* folderGrid = new QGridLayout(folderGroup);
  folderGrid->setHorizontalSpacing(gap);
  // Both radio buttons end up as children of the same group box through its layout. Qt makes
  // sibling radio buttons exclusive, so checking one clears the other without a QButtonGroup.
  m_sameFolder = new QRadioButton("Same as source folder", this);
  folderGrid->addWidget(m_sameFolder, 0, 0, 1, 2);
  m_selectFolder = new QRadioButton("Select", this);
  folderGrid->addWidget(m_selectFolder, 1, 0);
  // The folder edit and its "..." button look like one field.
  auto* folderField = new CFieldWithButton("...", this);
  m_folder = folderField->Edit();
  m_browse = folderField->Button();
  folderGrid->addWidget(folderField, 1, 1);
  folderGrid->setColumnStretch(1, 1);

  auto* expertGroup = new QGroupBox("Expert settings (do not change) ", this);
  auto* expertGrid = new QGridLayout(expertGroup);
  expertGrid->setHorizontalSpacing(gap);
  const int sizeEditWidth = du.X(42);
  expertGrid->addWidget(MakeLabel("Frames width", this), 0, 0);
  m_frameWidth = MakeNumberEdit(this);
  m_frameWidth->setFixedWidth(sizeEditWidth);
  expertGrid->addWidget(m_frameWidth, 0, 1);
  expertGrid->addWidget(MakeLabel("Frames height", this), 1, 0);
  m_frameHeight = MakeNumberEdit(this);
  m_frameHeight->setFixedWidth(sizeEditWidth);
  expertGrid->addWidget(m_frameHeight, 1, 1);
  expertGrid->addWidget(MakeLabel("Preview width", this), 0, 3);
  m_previewWidth = MakeNumberEdit(this);
  m_previewWidth->setFixedWidth(sizeEditWidth);
  expertGrid->addWidget(m_previewWidth, 0, 4, Qt::AlignRight);
  expertGrid->addWidget(MakeLabel("Preview height", this), 1, 3);
  m_previewHeight = MakeNumberEdit(this);
  m_previewHeight->setFixedWidth(sizeEditWidth);
  expertGrid->addWidget(m_previewHeight, 1, 4, Qt::AlignRight);
  expertGrid->addWidget(MakeLabel("ZELK frames encoder algorithm", this), 2, 0, 1, 3);
  m_encoder = new QComboBox(this);
  for (const ImageFormatListEntry& format : kImageFormatList)  // position = EncoderCode
    m_encoder->addItem(QString::fromUtf8(format.item.data(), qsizetype(format.item.size())));
  m_encoder->setMinimumWidth(sizeEditWidth);
  expertGrid->addWidget(m_encoder, 2, 4, Qt::AlignRight);

  // "Jpeg quality", the value chosen, and the slider with its scale below.
  m_qualityLabel = MakeLabel("Jpeg quality", this);
  expertGrid->addWidget(m_qualityLabel, 3, 0);
  m_qualityValue = new QLabel(this);
  m_qualityValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // Room for the longest value is reserved up front, so the column does not change its width as
  // the slider moves between one and three digits.
  m_qualityValue->setMinimumWidth(m_qualityValue->fontMetrics().horizontalAdvance("100"));
  expertGrid->addWidget(m_qualityValue, 3, 1, Qt::AlignLeft);
  m_quality = new QSlider(Qt::Horizontal, this);
  m_quality->setRange(kJpegQualityRange.min, kJpegQualityRange.max);
  m_quality->setTickPosition(QSlider::TicksBelow);
  m_quality->setTickInterval(10);
  m_quality->setMinimumWidth(du.X(128));
  expertGrid->addWidget(m_quality, 3, 3, 1, 2);
  auto* scale = new QHBoxLayout;
  scale->setContentsMargins(0, 0, 0, 0);
  for (const char* text : {"Low", "Medium", "High"}) {
    QLabel* label = MakeLabel(text, this);
    m_qualityScale.push_back(label);
    // A stretch goes before each label but the first, which puts "Low" at the left end of the
    // slider, "High" at the right end and "Medium" between them.
    if (scale->count() > 0) scale->addStretch(1);
    scale->addWidget(label);
  }
  expertGrid->addLayout(scale, 4, 3, 1, 2);
  // Column 2 holds no control of its own in the size rows. It takes the spare width and so keeps
  // the frame fields at the left and the preview fields at the right.
  expertGrid->setColumnStretch(2, 1);
  expertGrid->setColumnMinimumWidth(2, gap);

  m_ok = new QPushButton("OK", this);
  m_ok->setDefault(true);
  m_cancel = new QPushButton("Cancel", this);
  // Buttons in a dialog are auto-default unless told otherwise, and one with the focus would then
  // take the Enter key over from OK.
  m_cancel->setAutoDefault(false);
  for (QPushButton* button : {m_ok, m_cancel})
    button->setMinimumWidth(std::max(du.X(50), button->sizeHint().width()));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(m_ok);
  buttons->addWidget(m_cancel);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(du.X(8), du.Y(7), du.X(7), du.Y(5));
  outer->setSpacing(du.Y(3));
  outer->addWidget(mainGroup);
  outer->addWidget(folderGroup);
  outer->addWidget(expertGroup);
  outer->addStretch(1);
  outer->addLayout(buttons);

  // Tab order as in the layout, top to bottom.
  setTabOrder(m_zoom, m_depth);
  setTabOrder(m_depth, m_chartPalette);
  setTabOrder(m_chartPalette, m_sameFolder);
  setTabOrder(m_sameFolder, m_selectFolder);
  setTabOrder(m_selectFolder, m_folder);
  setTabOrder(m_folder, m_browse);
  setTabOrder(m_browse, m_frameWidth);
  setTabOrder(m_frameWidth, m_frameHeight);
  setTabOrder(m_frameHeight, m_previewWidth);
  setTabOrder(m_previewWidth, m_previewHeight);
  setTabOrder(m_previewHeight, m_encoder);
  setTabOrder(m_encoder, m_quality);
  setTabOrder(m_quality, m_ok);
  setTabOrder(m_ok, m_cancel);

  // Connected to this class's accept, so that a click runs the validation before the dialog can
  // close; Cancel goes straight to reject and checks nothing.
  connect(m_ok, &QPushButton::clicked, this, &CEncoderSettingsDlg::accept);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_browse, &QPushButton::clicked, this, &CEncoderSettingsDlg::OnBrowseFolder);
  // textEdited reports the user's changes only, not those made by LoadFrom
  // or the browse button.
  connect(m_folder, &QLineEdit::textEdited, this, &CEncoderSettingsDlg::OnFolderEdited);
  connect(m_quality, &QSlider::valueChanged, this,
          [this](int value) { m_qualityValue->setText(QString::number(value)); });
  connect(m_encoder, &QComboBox::currentIndexChanged, this,
          &CEncoderSettingsDlg::UpdateQualityEnabled);
  // The range and the combo box items were set before the signals were connected, so the number
  // and the enabled state have to be brought up to date once by hand.
  m_qualityValue->setText(QString::number(m_quality->value()));
  UpdateQualityEnabled();

  // The standard folder dialog is the default; SetFolderChooser can put another function in its
  // place before "..." is clicked.
  m_chooseFolder = &CFolderTreeDlg::Choose;
  FixDialogSize(this, du.Size(280, 225));
}

bool CEncoderSettingsDlg::UsesJpegQuality(int encoderPosition) {
  return ImageFormatFromListPosition(encoderPosition) == kImageFormatJpeg;
}

// Runs once from the constructor and again whenever the encoder position changes. Disabling the
// slider leaves its value alone, so StoreTo still saves the quality for a format that does not use
// it.
void CEncoderSettingsDlg::UpdateQualityEnabled() {
  const bool used = UsesJpegQuality(m_encoder->currentIndex());
  m_quality->setEnabled(used);
  m_qualityLabel->setEnabled(used);
  m_qualityValue->setEnabled(used);
  for (QLabel* label : m_qualityScale) label->setEnabled(used);
}

// Setting the controls fires their signals as usual: a new encoder position updates the enabled
// state of the quality controls, and a new slider value updates the number beside it.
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
  m_chartPalette->setCurrentIndex(int(ChartPaletteFromSettings(settings)));
  m_quality->setValue(settings.JpegQuality);  // clamped to 1..100 by the slider
  // The folder is shown even when "Same as source folder" is chosen, so the user can switch back
  // to it. Filling the field by setText does not touch the radio buttons, which are set from
  // DstFolderAsSame below.
  m_folder->setText(QString::fromStdString(settings.DstFolder));
  if (settings.DstFolderAsSame != 0) {
    m_sameFolder->setChecked(true);
  } else {
    m_selectFolder->setChecked(true);
  }
}

// A size that does not parse becomes 0 here without any message, which is why validation has to
// come first. The folder text is stored whichever radio button is checked.
void CEncoderSettingsDlg::StoreTo(ConversionSettings& settings) const {
  settings.FrameSizeY = m_frameHeight->text().toInt();
  settings.FrameSizeX = m_frameWidth->text().toInt();
  settings.MiniFrameSizeY = m_previewHeight->text().toInt();
  settings.MiniFrameSizeX = m_previewWidth->text().toInt();
  const ConversionSettings defaults;
  settings.ZoomLevelsMask = ZoomMaskFromPosition(m_zoom->currentIndex());
  // A combo box with nothing selected reports -1, which must not reach the record as a code; the
  // default is stored instead.
  settings.EncoderCode =
      m_encoder->currentIndex() >= 0 ? m_encoder->currentIndex() : defaults.EncoderCode;
  settings.JpegQuality = m_quality->value();
  settings.DstFolder = WithTrailingSeparator(m_folder->text().toStdString());
  // Tests "Select" rather than the other button, so with neither one checked the record says same
  // folder (1).
  settings.DstFolderAsSame = m_selectFolder->isChecked() ? 0 : 1;
  settings.ColorDepth =
      m_depth->currentIndex() >= 0 ? m_depth->currentIndex() : defaults.ColorDepth;
  const int palette = m_chartPalette->currentIndex();
  // The test for a negative position must come before the cast: -1 as size_t would be a huge index
  // far beyond the array.
  settings.ChartPalette = palette >= 0 ? std::string(kChartPaletteNames[size_t(palette)]) : defaults.ChartPalette;
}

// Returns true without side effects for a number within the range. Otherwise it shows one message,
// then puts the focus in the field with its text selected, so that typing replaces the bad value.
bool CEncoderSettingsDlg::ValidateSize(QLineEdit* edit, const SettingRange& range) {
  bool isNumber = false;
  // toInt clears isNumber both for an empty field and for a number too large for an int, such as
  // 99999999999; the text is looked at again below to tell the two apart.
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

// The && chain stops at the first failure, so one click on OK shows at most one size message and
// the focus stays on that field.
bool CEncoderSettingsDlg::ValidateSizes() {
  return ValidateSize(m_frameHeight, kFrameSizeRange) &&
         ValidateSize(m_frameWidth, kFrameSizeRange) &&
         ValidateSize(m_previewHeight, kPreviewSizeRange) &&
         ValidateSize(m_previewWidth, kPreviewSizeRange);
}

void CEncoderSettingsDlg::FocusFolderField() {
  m_folder->setFocus(Qt::OtherFocusReason);
  m_folder->selectAll();
}

bool CEncoderSettingsDlg::RefuseDestination(const std::string& text) {
  m_prompts.ShowMessage(text, kDialogCaption, MessageButtons::Ok, MessageIcon::Error);
  FocusFolderField();
  return false;
}

// "Same as source folder" passes without a look at the field. A field of nothing but blanks counts
// as empty; any other text goes to CheckDestinationFolder as typed, without trimming. May create
// the folder on disk when the user agrees.
bool CEncoderSettingsDlg::ValidateDestination() {
  if (!m_selectFolder->isChecked()) return true;
  const std::string folder = m_folder->text().toStdString();
  if (m_folder->text().trimmed().isEmpty()) return RefuseDestination("Please choose a destination folder.");
  const DestinationCheck check = CheckDestinationFolder(folder);
  switch (check.state) {
    case DestinationState::Usable:
      return true;
    case DestinationState::Missing: {
      const int answer =
          m_prompts.ShowMessage("The folder " + folder + " does not exist.\nWould you like to create it?",
                                kDialogCaption, MessageButtons::YesNo, MessageIcon::Question);
      // Any answer other than Yes counts as a refusal. The user has just made that choice, so the
      // field gets the focus without a second message.
      if (answer != kResultYes) {
        FocusFolderField();
        return false;
      }
      std::string reason;
      // A folder just created is accepted without running the check again; a failure is reported
      // with the reason that was filled in.
      if (CreateDestinationFolder(folder, &reason)) return true;
      return RefuseDestination("The folder " + folder + " cannot be created:\n" + reason);
    }
    case DestinationState::NotAFolder:
      return RefuseDestination(folder + " is not a folder.");
    case DestinationState::NotWritable:
      return RefuseDestination("The folder " + folder + " cannot be written:\n" + check.reason);
  }
  // Each case above returns, so this is reached only with a state that none of them names; such a
  // folder is refused.
  return RefuseDestination("The folder " + folder + " cannot be written.");
}

// The order matters: the folder check can create a folder, and && keeps that from happening while
// a size is still invalid. If either check fails, the base class is not called and the dialog
// stays open.
void CEncoderSettingsDlg::accept() {
  if (ValidateSizes() && ValidateDestination()) QDialog::accept();
}

// A cancelled chooser changes nothing. An empty path, by contrast, is a result: it selects
// "Select" and clears the field, and OK will then ask for a folder.
void CEncoderSettingsDlg::OnBrowseFolder() {
  const std::optional<std::string> chosen = m_chooseFolder(this);
  if (!chosen) return;
  // setText below does not emit textEdited, so OnFolderEdited will not run and "Select" has to be
  // checked here.
  m_selectFolder->setChecked(true);
  m_folder->setText(QString::fromStdString(*chosen));
}

// Typing a folder implies that it should be used, so the user need not click "Select" as well.
void CEncoderSettingsDlg::OnFolderEdited() { m_selectFolder->setChecked(true); }

// The caller's record is written only after the dialog was accepted; on Cancel it keeps its old
// values and nothing is saved.
bool EditEncoderSettings(QWidget* parent, ConversionSettings& settings, Prompts& prompts) {
  CEncoderSettingsDlg dialog(parent, prompts);
  dialog.LoadFrom(settings);
  if (dialog.exec() != QDialog::Accepted) return false;
  dialog.StoreTo(settings);
  SaveSettings(settings);
  return true;
}
