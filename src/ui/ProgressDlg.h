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
  void PumpMessages() override;

  QLabel* FileLabel() const { return m_fileLabel; }
  QProgressBar* StageBar() const { return m_stageBar; }
  QProgressBar* TotalBar() const { return m_totalBar; }
  QPushButton* AbortButton() const { return m_abortButton; }

 public slots:
  // The window has no close box; Escape and close requests end nothing.
  void reject() override {}

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnAbort();

  QLabel* m_fileLabel = nullptr;
  QProgressBar* m_totalBar = nullptr;
  QProgressBar* m_stageBar = nullptr;
  QPushButton* m_abortButton = nullptr;
  AbortHandler* m_abortHandler = nullptr;
};
