// "ZELK encoder settings": edits a copy of the conversion settings (zoom
// levels, colour depth, destination folder, frame and preview sizes, frame
// format, JPEG quality). EditEncoderSettings copies the values in, runs the
// dialog and, on OK, copies them back and saves them.
#pragma once

#include <QDialog>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "batch/FrontEnd.h"
#include "settings/ConversionSettings.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;
struct SettingRange;

class CEncoderSettingsDlg : public QDialog {
  Q_OBJECT
 public:
  // `prompts` shows the validation messages.
  CEncoderSettingsDlg(QWidget* parent, Prompts& prompts);

  // Returns the chosen folder, "" for an item without a path, or nothing when
  // the user cancelled.
  using FolderChooser = std::function<std::optional<std::string>(QWidget* owner)>;
  // Replaces the "Change folder" dialog that "..." opens.
  void SetFolderChooser(FolderChooser chooser) { m_chooseFolder = std::move(chooser); }

  // Shows the record's values in the controls.
  void LoadFrom(const ConversionSettings& settings);
  // Writes the controls' values into the record; a non-empty destination
  // folder gets a trailing separator. Call only after validation passed.
  void StoreTo(ConversionSettings& settings) const;

  // Checks the four sizes in the order frame height, frame width, preview
  // height, preview width; the first failing one gets a message naming its
  // bounds and the focus. True when all are valid.
  bool ValidateSizes();

  // With "Select" chosen, checks that outputs can be written into the
  // folder the field names, offering to create a missing one; refuses an
  // empty field. A refused folder gets a message and the field the focus,
  // its text selected. True when the folder can be used (or "Same as source
  // folder" is chosen).
  bool ValidateDestination();

  // Validates the sizes, then the destination folder; closes the dialog
  // only when both pass.
  void accept() override;

  // True when frames of the format at `encoderPosition` (of the format
  // list) use the JPEG quality; the slider is enabled only for those.
  static bool UsesJpegQuality(int encoderPosition);

  QComboBox* ZoomCombo() const { return m_zoom; }
  QComboBox* DepthCombo() const { return m_depth; }
  QComboBox* ChartPaletteCombo() const { return m_chartPalette; }
  QComboBox* EncoderCombo() const { return m_encoder; }
  QRadioButton* SameFolderRadio() const { return m_sameFolder; }
  QRadioButton* SelectFolderRadio() const { return m_selectFolder; }
  QLineEdit* FolderEdit() const { return m_folder; }
  QPushButton* BrowseButton() const { return m_browse; }
  QLineEdit* FrameWidthEdit() const { return m_frameWidth; }
  QLineEdit* FrameHeightEdit() const { return m_frameHeight; }
  QLineEdit* PreviewWidthEdit() const { return m_previewWidth; }
  QLineEdit* PreviewHeightEdit() const { return m_previewHeight; }
  QSlider* QualitySlider() const { return m_quality; }
  // The number the slider stands at.
  QLabel* QualityValueLabel() const { return m_qualityValue; }
  QPushButton* OkButton() const { return m_ok; }
  QPushButton* CancelButton() const { return m_cancel; }

 private:
  void OnBrowseFolder();
  void OnFolderEdited();
  bool ValidateSize(QLineEdit* edit, const SettingRange& range);
  // Gives the folder field the focus, its text selected.
  void FocusFolderField();
  // Shows `text` as an error and focuses the folder field; returns false.
  bool RefuseDestination(const std::string& text);
  void UpdateQualityEnabled();

  Prompts& m_prompts;
  FolderChooser m_chooseFolder;
  QComboBox* m_zoom = nullptr;
  QComboBox* m_depth = nullptr;
  QComboBox* m_chartPalette = nullptr;
  QRadioButton* m_sameFolder = nullptr;
  QRadioButton* m_selectFolder = nullptr;
  QLineEdit* m_folder = nullptr;
  QPushButton* m_browse = nullptr;
  QLineEdit* m_frameWidth = nullptr;
  QLineEdit* m_frameHeight = nullptr;
  QLineEdit* m_previewWidth = nullptr;
  QLineEdit* m_previewHeight = nullptr;
  QComboBox* m_encoder = nullptr;
  QSlider* m_quality = nullptr;
  QLabel* m_qualityLabel = nullptr;
  QLabel* m_qualityValue = nullptr;
  std::vector<QLabel*> m_qualityScale;  // "Low", "Medium", "High"
  QPushButton* m_ok = nullptr;
  QPushButton* m_cancel = nullptr;
};

// The "ZELK &settings" command: runs the dialog on `settings` and, on OK,
// stores the values and saves the record. True when the user chose OK.
bool EditEncoderSettings(QWidget* parent, ConversionSettings& settings, Prompts& prompts);
