// Progress reporting and abort interfaces shared by every long operation.
#pragma once

#include <cstdint>

enum ProgressStage : int32_t {
  StageLoading = 1,
  StageSaving = 2,
  StageIndexingColors = 3,
  StageCreatingPreview = 4,
  StageScalingToNextZoom = 5,
  StageWritingZoomBase = 100,  // + zoom table index 0..6
};

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void OnProgress(int32_t stage, int32_t value) = 0;
};

class AbortHandler {
 public:
  virtual ~AbortHandler() = default;
  // Returns the user's answer (a message-box result).
  virtual int OnAbortRequest() = 0;
};
