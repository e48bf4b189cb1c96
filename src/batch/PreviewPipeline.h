// The preview of the focused list entry, free of widgets: what a front end
// asks for (the entry, the box's size in pixels, the read options), loading
// it on a thread of its own at lower priority, fitting the picture into the
// box, leaving a load that is no longer wanted to end on its own, and
// handing the result to the front end on the front end's thread. The front
// end only draws what it is given: a picture, or one line saying why the
// file cannot be shown.
//
// A front end supplies a function that runs a closure on its own thread
// (queued behind what that thread is doing) and a function that takes the
// results. Only the load started last is delivered; a load left behind
// (Abandon, a new Start, the pipeline destroyed) has its abort flag raised,
// ends on its own and delivers nothing. Once the pipeline is destroyed its
// loads no longer call the front end's function at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kit/KitImage.h"
#include "sources/ReadOptions.h"

// What is to be shown: a list entry fitted into a box.
struct PreviewRequest {
  std::string name;  // relative to the current folder
  int item = -1;     // the entry's position in the front end's list
  uint32_t boxWidth = 0;
  uint32_t boxHeight = 0;
  ReadOptions read;  // a chart's palette
};

// What a load of a request came to.
struct PreviewResult {
  PreviewRequest request;
  // The picture fitted into the box at the box's size, 24 bits; empty when
  // there is nothing to show.
  CKitImage picture;
  // Why the file cannot be shown, one line; empty with a picture, for a
  // folder (or "..") and for an empty box.
  std::string reason;
};

// `picture` scaled to fit a box of `boxWidth` x `boxHeight` pixels, keeping
// its proportions, and centred on white, into `preview` (emptied first).
// False with `preview` empty when the box is empty or the picture cannot be
// fitted (a reason is recorded with KitFail unless the box is empty).
bool FitPictureIntoBox(const CKitImage& picture, uint32_t boxWidth, uint32_t boxHeight,
                       CKitImage& preview);

// The picture of the file `name` fitted into the box as FitPictureIntoBox
// fits a whole picture (the same scale, the same resampling, centred on
// white), into `preview` (emptied first). The file is read by rows and
// resampled as they pass, so it is never held whole unless it is of a kind
// that can only be read whole. False with `preview` empty when the box is
// empty, the file cannot be read or the load is aborted (the reason
// recorded with KitFail).
bool FitFileIntoBox(const std::string& name, uint32_t boxWidth, uint32_t boxHeight,
                    const ReadOptions& read, CKitImage& preview);

// Loads `request` on the calling thread as the pipeline's threads do: a
// ZELK file through its stored preview picture, any other file by rows, a
// folder to nothing. Stops early, with neither picture nor reason, when
// `abort` is raised.
PreviewResult LoadPreview(const PreviewRequest& request, const std::atomic<bool>& abort);

class CPreviewPipeline {
 public:
  // Runs the closure on the front end's thread, later; may be called from
  // any thread.
  using RunOnFrontEnd = std::function<void(std::function<void()> closure)>;
  // Takes the result of the load started last, on the front end's thread.
  using DeliverResult = std::function<void(PreviewResult& result)>;

  // Time a load may take before the front end shows that it is loading.
  static constexpr int kLoadingSignDelayMs = 150;
  // Time a box's size must rest before its picture is made again for it.
  static constexpr int kResizeSettleMs = 200;

  CPreviewPipeline(RunOnFrontEnd runOnFrontEnd, DeliverResult deliver);
  // Leaves the running load to end on its own; nothing is delivered after.
  ~CPreviewPipeline();
  CPreviewPipeline(const CPreviewPipeline&) = delete;
  CPreviewPipeline& operator=(const CPreviewPipeline&) = delete;

  // Starts loading `request` on a thread of its own, leaving a running load
  // to end on its own.
  void Start(PreviewRequest request);
  // Leaves the running load to end on its own: its abort flag is raised and
  // nothing of it is delivered.
  void Abandon();
  // The request being loaded, null when none.
  const PreviewRequest* Loading() const;
  bool IsLoading() const { return Loading() != nullptr; }
  // Waits for the running load to end and delivers its result now, on the
  // calling thread (the front end's). False when no load runs.
  bool FinishNow();

  // Waits up to `timeoutMs` for every load of every pipeline, those left
  // behind included, to end; true when none is left. For the end of the
  // program, so that no load still reads when the process goes away.
  static bool WaitForAllLoads(int timeoutMs);

 private:
  struct Load;
  struct Link;

  // Hands the result of `load` to the front end if it is still the load
  // started last.
  void Deliver(const std::shared_ptr<Load>& load);

  std::shared_ptr<Link> m_link;
  DeliverResult m_deliver;
  std::shared_ptr<Load> m_current;  // the load started last, until delivered
};
