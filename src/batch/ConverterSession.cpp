#include "batch/ConverterSession.h"

#include <cstdio>
#include <strings.h>

#include "core/ZelkFormat.h"
#include "sources/ChartReader.h"
#include "sources/ImageFormatCode.h"
#include "sources/MjpLoader.h"
#include "sources/ZelkReader.h"

namespace {

bool ExtensionIs(const std::string& extension, const char* word) {
  return strcasecmp(extension.c_str(), word) == 0;
}

}  // namespace

CConverterSession::CConverterSession(FrontEnd& frontEnd) : m_frontEnd(frontEnd) {}

void CConverterSession::LoadCurrentImage(const std::string& name, bool preview) {
  if (name == m_currentImageName) return;
  m_currentImageName = name;
  OnProgress(StageLoading, 0);
  m_currentImage.Destroy();

  const size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  if (ExtensionIs(extension, ".zelk")) {
    // An abort requested during the read stops it (Aborted) at the next
    // frame when the batch driver has installed the flag.
    CZelkReader reader(this);
    if (preview)
      reader.ReadPreview(m_currentImage, name);
    else
      reader.ReadImage(m_currentImage, name);
    // A preview is not the file's picture: a later full load must read it.
    if (preview) m_currentImageName.clear();
  } else if (ExtensionIs(extension, ".kap")) {
    LoadChartImage(m_currentImage, name);
  } else if (ExtensionIs(extension, ".mjp")) {
    LoadMjpImage(m_currentImage, name);
  } else {
    m_currentImage.Load(name, ImageFormatFromFileName(name));
  }
  if (!m_currentImage.IsValid()) m_currentImageName.clear();
}

void CConverterSession::ClearCurrentImage() {
  m_currentImage.Destroy();
  m_currentImageName.clear();
}

void CConverterSession::BeginBatch(ProgressView* view) {
  m_progressView = view;
  m_lastStage = 0;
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
  if (answer == kResultYes) m_abort.store(true, std::memory_order_relaxed);
  return answer;
}
