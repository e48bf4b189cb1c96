/*
 * Loads one picture at a time for its front end and keeps it under its name, so that asking again
 * costs nothing. The loaders get the session itself as their progress sink, so their reports come
 * back through OnProgress, which builds its label from the name stored before the load. BeginBatch
 * has to come before the work and EndBatch after it, since reports outside that span are dropped.
 */
#include "batch/ConverterSession.h"

#include <cstdio>

#include "core/ZelkFormat.h"
#include "sources/FileKinds.h"
#include "sources/PictureRows.h"
#include "sources/ZelkReader.h"

CConverterSession::CConverterSession(FrontEnd& frontEnd) : m_frontEnd(frontEnd) {}

void CConverterSession::LoadCurrentImage(const std::string& name, bool preview, const ReadOptions& read) {
  // A failed load or a preview leaves the name empty, so the same file asked for again does not
  // match here and is read anew.
  if (name == m_currentImageName && read.chartPalette == m_currentImagePalette) return;
  m_currentImageName = name;
  m_currentImagePalette = read.chartPalette;
  m_currentImageWarnings = 0;
  OnProgress(StageLoading, 0);
  m_currentImage.Destroy();

  const bool zelk = IsZelkFileName(name);
  if (zelk && preview) {
    CZelkReader(this).ReadPreview(m_currentImage, name);
    // A preview is not the file's picture: a later full load must read it.
    m_currentImageName.clear();
  } else {
    // An abort requested during a ZELK file's read stops it (Aborted) at the
    // next frame when the batch driver has installed the flag.
    LoadPictureFile(m_currentImage, name, this, &m_currentImageWarnings, read);
  }
  if (!m_currentImage.IsValid()) m_currentImageName.clear();
}

void CConverterSession::ClearCurrentImage() {
  m_currentImage.Destroy();
  m_currentImageName.clear();
  m_currentImageWarnings = 0;
}

void CConverterSession::BeginBatch(ProgressView* view) {
  m_progressView = view;
  m_lastStage = 0;
  // The exchange uses the mark up: it spares the flag for one batch only, and the next one clears
  // it again.
  if (!m_abortClearedAhead.exchange(false, std::memory_order_relaxed)) ClearAbort();
}

void CConverterSession::ClearAbortBeforeBatch() {
  ClearAbort();
  m_abortClearedAhead.store(true, std::memory_order_relaxed);
}

void CConverterSession::EndBatch() { m_progressView = nullptr; }

std::string CConverterSession::StageText(int32_t stage) {
  switch (stage) {
    case StageLoading:
      return "Loading image...";
    case StageSaving:
      return "Saving image...";
    case StageIndexingColors:
      return "Indexing colors...";
    case StageCreatingPreview:
      return "Creating preview image...";
    case StageScalingToNextZoom:
      return "Scaling image to next zoom...";
    default:
      break;
  }
  if (stage >= StageWritingZoomBase && stage < StageWritingZoomBase + kZelkZoomCount) {
    char text[64];
    // Table entries are hundredths of a percent: an entry of 5000 prints as 50%.
    std::snprintf(text, sizeof text, "Writing frames for zoom %d%%...",
                  int(kZelkZoomTable[size_t(stage - StageWritingZoomBase)] / 100));
    return text;
  }
  return std::string();
}

void CConverterSession::OnProgress(int32_t stage, int32_t value) {
  if (!m_progressView) return;
  m_progressView->SetStage(stage, value);
  if (m_progressView->GetStagePosition() != value) m_progressView->SetStagePosition(value);
  // The label is rebuilt only when the stage changes, not on each step within it.
  if (stage != m_lastStage) {
    m_lastStage = stage;
    m_progressView->SetFileLabel(m_currentImageName + ": " + StageText(stage));
  }
  m_progressView->PumpMessages();
}

int CConverterSession::OnAbortRequest() {
  const int answer = m_frontEnd.ShowMessage("Would you like to abort current operation?",
                                            "User abort", MessageButtons::YesNo,
                                            MessageIcon::Question);
  // Any other answer leaves the flag as it is, so a No does not take back an earlier request.
  if (answer == kResultYes) m_abort.store(true, std::memory_order_relaxed);
  return answer;
}
