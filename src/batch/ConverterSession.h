// The converter's working state, free of widgets: the current image and the
// name it was loaded from, the progress reporting of a running batch and the
// abort handling. The desktop window and the command-line tool each hold one
// session and reach the user through its FrontEnd.
//
// Reports (OnProgress) go to the progress view a batch has installed with
// BeginBatch; without one they show nothing. An abort is requested either by
// the user through the progress window's button (OnAbortRequest, which asks
// first) or from outside, e.g. a signal handler of the command-line tool
// (RequestExternalAbort); both set the abort flag, and nothing else: the
// flag is what carries the request. It is an atomic that the batch drivers
// install on their thread (KitAbortScope) while a file is loaded and
// written, and that the worker pool installs on every task submitted from
// there, so readers, decoders, resamplers and writers that test
// KitAbortRequested() stop as soon as it is set and fail with
// KitErrorCode::Aborted. It stays set after an aborted batch until the next
// one begins; loads outside a batch (the desktop's preview) do not install
// it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "batch/FrontEnd.h"
#include "core/ProgressSink.h"
#include "kit/KitImage.h"
#include "sources/ReadOptions.h"

class CConverterSession : public ProgressSink, public AbortHandler {
 public:
  explicit CConverterSession(FrontEnd& frontEnd);
  CConverterSession(const CConverterSession&) = delete;
  CConverterSession& operator=(const CConverterSession&) = delete;

  FrontEnd& GetFrontEnd() { return m_frontEnd; }

  // ---- Current image ----

  // Loads `name` (relative to the current directory) into the current image,
  // with the loader its kind names (LoadPictureFile): the container reader,
  // the chart reader, the tile loader, otherwise the kit's decoders with the
  // format of the extension first, a chart's colours from
  // `read.chartPalette`. A name equal (byte for byte) to the current image
  // name, asked for with the same palette, is not loaded again. With `preview`
  // set a ZELK file yields only its stored preview picture and the name is
  // not kept, so a later full load reads the file. Success shows as a valid
  // current image afterwards.
  void LoadCurrentImage(const std::string& name, bool preview, const ReadOptions& read = {});
  // Warnings the load of the current image gave (a chart's damaged rows).
  uint32_t GetCurrentImageWarnings() const { return m_currentImageWarnings; }

  CKitImage& GetCurrentImage() { return m_currentImage; }
  const CKitImage& GetCurrentImage() const { return m_currentImage; }
  const std::string& GetCurrentImageName() const { return m_currentImageName; }
  // The export names the picture it has changed in place ("" when it no
  // longer matches any file).
  void SetCurrentImageName(const std::string& name) { m_currentImageName = name; }
  // Empties the current image and forgets its name.
  void ClearCurrentImage();

  // ---- Batch state ----

  // Strict reading: a warning of a source's reader (a chart's damaged rows)
  // fails its file, which is then not written. Off by default.
  void SetStrict(bool strict) { m_strict = strict; }
  bool IsStrict() const { return m_strict; }

  // Whether a conversion keeps the output it replaces as NAME.zelk.bak. On
  // by default.
  void SetKeepBackups(bool keep) { m_keepBackups = keep; }
  bool KeepsBackups() const { return m_keepBackups; }

  // Installs the progress view for one batch (not owned): resets the last
  // stage shown and clears the abort flag (unless ClearAbortBeforeBatch
  // cleared it already).
  void BeginBatch(ProgressView* view);
  // For a front end that shows its progress window before the batch begins
  // on another thread: clears the abort flag now, and the BeginBatch that
  // follows leaves it as it finds it, so that an abort confirmed from the
  // moment the window shows stops the batch.
  void ClearAbortBeforeBatch();
  // Removes the progress view; later reports show nothing.
  void EndBatch();
  ProgressView* GetProgressView() const { return m_progressView; }
  int32_t GetLastStage() const { return m_lastStage; }

  // True once the user confirmed an abort (or an external request arrived)
  // since the current batch began.
  bool IsAbortRequested() const { return m_abort.load(std::memory_order_relaxed); }
  // Clears a user's abort; an external request stays in force.
  void ClearAbort() { m_abort.store(IsExternalAbortRequested(), std::memory_order_relaxed); }
  // The abort flag itself, for KitAbortScope on the thread doing the work.
  const std::atomic<bool>* GetAbortFlag() const { return &m_abort; }

  // Safe to call from a signal handler or another thread: only stores into
  // lock-free atomics. The abort flag is set at once, with the effect of a
  // "Yes" to the abort question: the work testing KitAbortRequested() stops.
  // It stays in force for the rest of the session, so every later batch
  // stops as well.
  void RequestExternalAbort() noexcept {
    m_externalAbort.store(true, std::memory_order_relaxed);
    m_abort.store(true, std::memory_order_relaxed);
  }
  bool IsExternalAbortRequested() const noexcept {
    return m_externalAbort.load(std::memory_order_relaxed);
  }

  // ---- ProgressSink / AbortHandler ----

  void OnProgress(int32_t stage, int32_t value) override;
  // Asks "Would you like to abort current operation?"; on Yes sets the abort
  // flag. Returns the answer.
  int OnAbortRequest() override;

  // The text shown for a stage code ("" for codes without one).
  static std::string StageText(int32_t stage);

 private:
  FrontEnd& m_frontEnd;
  CKitImage m_currentImage;
  std::string m_currentImageName;
  ChartPalette m_currentImagePalette = ChartPalette::Rgb;  // asked for when it was loaded
  uint32_t m_currentImageWarnings = 0;
  bool m_strict = false;
  bool m_keepBackups = true;
  ProgressView* m_progressView = nullptr;
  int32_t m_lastStage = 0;
  std::atomic<bool> m_abort{false};
  std::atomic<bool> m_externalAbort{false};
  std::atomic<bool> m_abortClearedAhead{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
};
