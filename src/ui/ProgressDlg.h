// "Converting images": the window shown while a batch command runs. It holds
// no logic: the batch driver sets the "Total" bar, the session's progress
// reports set the label and the "Curent state" bar, and "&Abort operation"
// forwards to the abort handler.
#pragma once

#include <QDialog>

#include "batch/FrontEnd.h"

class QLabel;
class QProgressBar;
class QPushButton;

class CProgressDlg : public QDialog, public ProgressView {
  Q_OBJECT
 public:
  // `abortHandler` may be null: the button then does nothing.
  explicit CProgressDlg(QWidget* parent, AbortHandler* abortHandler);

  // ProgressView
  void SetFileLabel(const std::string& text) override;
  int GetStagePosition() const override;
  void SetStagePosition(int position) override;
  void SetTotalRange(int maximum) override;
  void SetTotalPosition(int position) override;
  // Busy for the stages that report no percentage.
  void SetStage(int32_t stage, int32_t value) override;
  // Shows the stage bar as busy (no percentage known) or back at its
  // position.
  void SetStageBusy(bool busy);
  // Stages before the frames report 0 and then work without telling how far
  // they are (loading a ZELK file is the one that counts its frames).
  static bool IsBusyStage(int32_t stage, int32_t value);
  void PumpMessages() override;

  // Shows the window centred over its owner and returns once it is on the
  // screen with all its controls drawn.
  void ShowDrawn();

  QLabel* FileLabel() const { return m_fileLabel; }
  QProgressBar* StageBar() const { return m_stageBar; }
  QProgressBar* TotalBar() const { return m_totalBar; }
  QPushButton* AbortButton() const { return m_abortButton; }

 public slots:
  // The window has no close box; Escape and close requests end nothing
  // (a close box a window manager adds all the same asks the abort
  // question).
  void reject() override {}

 signals:
  // The file label shows a new text.
  void FileLabelChanged(const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void OnAbort();
  void CentreOverOwner();

  QLabel* m_fileLabel = nullptr;
  QProgressBar* m_totalBar = nullptr;
  QProgressBar* m_stageBar = nullptr;
  QPushButton* m_abortButton = nullptr;
  AbortHandler* m_abortHandler = nullptr;
  int m_stagePosition = 0;  // kept while the bar is busy
};
