#include "batch/PreviewPipeline.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "batch/ConverterSession.h"
#include "batch/FrontEnd.h"
#include "kit/KitResample.h"
#include "kit/KitRowSource.h"
#include "kit/KitStatus.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "sources/FileKinds.h"
#include "sources/PictureRows.h"

namespace {

const RgbQuad kWhite = MakeRgb(255, 255, 255);

// The side lengths of a picture of `width` x `height` scaled to fit the box
// (the smaller of the two scales, rounded down).
void FittedSize(double width, double height, uint32_t boxWidth, uint32_t boxHeight,
                uint32_t& newWidth, uint32_t& newHeight) {
  const double scaleX = boxWidth / width;
  const double scaleY = boxHeight / height;
  const double scale = scaleX <= scaleY ? scaleX : scaleY;
  newWidth = static_cast<uint32_t>(width * scale);
  newHeight = static_cast<uint32_t>(height * scale);
}

bool FailTooThin(uint32_t width, uint32_t height) {
  return KitFailf(KitErrorCode::TooLarge, "the picture (%u x %u pixels) is too thin to show at this size",
                  width, height);
}

// The front end of the sessions that load pictures for the preview: no
// progress window, no messages.
class CSilentFrontEnd : public FrontEnd {
 public:
  int ShowMessage(const std::string&, const std::string&, MessageButtons, MessageIcon) override {
    return kResultCancel;
  }
  std::unique_ptr<ProgressView> OpenProgressView(AbortHandler*) override { return nullptr; }
};

// The recorded failure as one line for the preview box.
std::string ReasonLine(const KitError& error) {
  std::string text = error.text;
  if (text.empty())
    text = error ? std::string("the file cannot be read: ") + KitErrorCodeName(error.code)
                 : std::string("the file cannot be read");
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return text;
}

// The loads still running, of every pipeline. Never destroyed: a load the
// end of the program did not wait for may still count itself out.
struct RunningLoads {
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;
};

RunningLoads& Running() {
  static auto* running = new RunningLoads;
  return *running;
}

}  // namespace

bool FitPictureIntoBox(const CKitImage& picture, uint32_t boxWidth, uint32_t boxHeight,
                       CKitImage& preview) {
  preview.Destroy();
  if (boxWidth == 0 || boxHeight == 0) return false;
  if (!picture.IsValid())
    return KitFailIfUnset(KitErrorCode::NotRecognised, "the file holds no picture");
  uint32_t newWidth = 0, newHeight = 0;
  FittedSize(picture.GetWidth(), picture.GetHeight(), boxWidth, boxHeight, newWidth, newHeight);
  if (newWidth == 0 || newHeight == 0) return FailTooThin(picture.GetWidth(), picture.GetHeight());
  if (picture.ResamplePreview(newWidth, newHeight, preview) &&
      preview.ExpandCentered(boxWidth, boxHeight, kWhite))
    return true;
  preview.Destroy();
  return KitFailIfUnset(KitErrorCode::NoMemory, kNotEnoughMemoryText);
}

bool FitFileIntoBox(const std::string& name, uint32_t boxWidth, uint32_t boxHeight,
                    const ReadOptions& read, CKitImage& preview) {
  preview.Destroy();
  if (boxWidth == 0 || boxHeight == 0) return false;
  const std::unique_ptr<CKitRowSource> rows = OpenRowSource(name, WholePicture::Load, read);
  if (!rows) return KitFailIfUnset(KitErrorCode::ReadFailed, "the file cannot be read");
  const uint32_t width = rows->GetWidth(), height = rows->GetHeight();
  if (width == 0 || height == 0)
    return KitFailIfUnset(KitErrorCode::NotRecognised, "the file holds no picture");
  uint32_t newWidth = 0, newHeight = 0;
  FittedSize(width, height, boxWidth, boxHeight, newWidth, newHeight);
  if (newWidth == 0 || newHeight == 0) return FailTooThin(width, height);
  CKitImage scaled;
  if (!scaled.Create(newWidth, newHeight, 24))
    return KitFailIfUnset(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  const bool area = rows->GetPictureBpp() == 24 && newWidth < width && newHeight < height;
  const ResampleAxisRule rule = area ? ResampleAxisRule::kArea : ResampleAxisRule::kBilinear;
  CResampleStream stream(width, height, newWidth, newHeight, rule, rule);
  const bool indexed = rows->GetBpp() == 8;
  std::vector<uint8_t> in(size_t(width) * (indexed ? 1 : 3));
  std::vector<uint8_t> colors(indexed ? size_t(width) * 3 : 0);
  const auto store = [&](uint32_t y, const uint8_t* bgr) {
    std::memcpy(scaled.GetRowFromTop(y), bgr, size_t(newWidth) * 3);
  };
  for (uint32_t y = 0; y < height && !stream.Finished(); ++y) {
    if (KitAbortRequested()) return KitFail(KitErrorCode::Aborted, "aborted");
    if (!rows->ReadRow(in.data()))
      return KitFailIfUnset(KitErrorCode::ReadFailed, "the file cannot be read to its end");
    if (indexed) ExpandPaletteRow(in.data(), width, rows->GetPalette(), colors.data());
    stream.Push(y, indexed ? colors.data() : in.data(), store);
  }
  if (!stream.Finished() || !scaled.ExpandCentered(boxWidth, boxHeight, kWhite))
    return KitFailIfUnset(KitErrorCode::NoMemory, kNotEnoughMemoryText);
  preview.Transfer(scaled);
  return true;
}

PreviewResult LoadPreview(const PreviewRequest& request, const std::atomic<bool>& abort) {
  PreviewResult result;
  result.request = request;
  KitClearError();
  const KitAbortScope abortScope(&abort);
  const uint32_t width = request.boxWidth, height = request.boxHeight;
  // A folder (or "..") has no picture and needs no word.
  if (width == 0 || height == 0 || QueryFile(request.name).kind == FileKind::Folder) return result;
  bool shown = false;
  if (IsZelkFileName(request.name)) {
    // The small picture stored in the file.
    static CSilentFrontEnd silent;
    CConverterSession session(silent);
    session.LoadCurrentImage(request.name, true);
    shown = !abort && FitPictureIntoBox(session.GetCurrentImage(), width, height, result.picture);
  } else {
    shown = FitFileIntoBox(request.name, width, height, request.read, result.picture);
  }
  const KitError error = KitTakeError();
  if (abort || error.code == KitErrorCode::Aborted) {
    result.picture.Destroy();
    return result;
  }
  if (!shown) result.reason = ReasonLine(error);
  return result;
}

// ---------------------------------------------------------------------------

// One load: what it loads, its abort flag and what it came to. Shared by the
// pipeline and the thread doing the work, so that the pipeline can leave it
// to end on its own.
struct CPreviewPipeline::Load {
  PreviewRequest request;
  std::atomic<bool> abort{false};
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  PreviewResult result;
};

// What the loads' threads may still reach of their pipeline: the front end's
// function while the pipeline lives, and the pipeline itself (read only on
// the front end's thread, where it is also destroyed).
struct CPreviewPipeline::Link {
  std::mutex mutex;
  RunOnFrontEnd runOnFrontEnd;
  CPreviewPipeline* pipeline = nullptr;

  // A load has ended: its result goes to the front end's thread, and from
  // there to the front end if it is still the load the pipeline waits for.
  static void Ended(const std::shared_ptr<Link>& link, const std::shared_ptr<Load>& load,
                    PreviewResult result) {
    {
      std::lock_guard<std::mutex> lock(load->mutex);
      load->result = std::move(result);
      load->done = true;
    }
    load->ended.notify_all();
    if (load->abort) return;
    std::lock_guard<std::mutex> lock(link->mutex);
    if (!link->runOnFrontEnd) return;
    link->runOnFrontEnd([link, load]() {
      if (link->pipeline != nullptr) link->pipeline->Deliver(load);
    });
  }
};

CPreviewPipeline::CPreviewPipeline(RunOnFrontEnd runOnFrontEnd, DeliverResult deliver)
    : m_link(std::make_shared<Link>()), m_deliver(std::move(deliver)) {
  m_link->runOnFrontEnd = std::move(runOnFrontEnd);
  m_link->pipeline = this;
}

CPreviewPipeline::~CPreviewPipeline() {
  Abandon();
  std::lock_guard<std::mutex> lock(m_link->mutex);
  m_link->runOnFrontEnd = nullptr;
  m_link->pipeline = nullptr;
}

void CPreviewPipeline::Start(PreviewRequest request) {
  Abandon();
  auto load = std::make_shared<Load>();
  load->request = std::move(request);
  m_current = load;
  RunningLoads& running = Running();
  {
    std::lock_guard<std::mutex> lock(running.mutex);
    ++running.count;
  }
  const auto countOut = [&running]() {
    {
      std::lock_guard<std::mutex> lock(running.mutex);
      --running.count;
    }
    running.ended.notify_all();
  };
  try {
    std::thread([link = m_link, load, countOut]() mutable {
      LowerThisThreadsPriority();
      PreviewResult result = LoadPreview(load->request, load->abort);
      Link::Ended(link, load, std::move(result));
      // Nothing of the pipeline is held once the load counts itself out.
      link.reset();
      load.reset();
      countOut();
    }).detach();
  } catch (const std::system_error&) {
    countOut();
    PreviewResult result;
    result.request = load->request;
    result.reason = "no thread could be started to load the file";
    Link::Ended(m_link, load, std::move(result));
  }
}

void CPreviewPipeline::Abandon() {
  if (m_current == nullptr) return;
  m_current->abort = true;
  m_current.reset();
}

const PreviewRequest* CPreviewPipeline::Loading() const {
  return m_current != nullptr ? &m_current->request : nullptr;
}

bool CPreviewPipeline::FinishNow() {
  const std::shared_ptr<Load> load = m_current;
  if (load == nullptr) return false;
  {
    std::unique_lock<std::mutex> lock(load->mutex);
    load->ended.wait(lock, [&load]() { return load->done; });
  }
  Deliver(load);
  return true;
}

void CPreviewPipeline::Deliver(const std::shared_ptr<Load>& load) {
  // Delivered once: by FinishNow or by the call the thread queued, which
  // then finds another load (or none) current.
  if (m_current != load) return;
  m_current.reset();
  PreviewResult result;
  {
    std::lock_guard<std::mutex> lock(load->mutex);
    result = std::move(load->result);
  }
  m_deliver(result);
}

bool CPreviewPipeline::WaitForAllLoads(int timeoutMs) {
  RunningLoads& running = Running();
  std::unique_lock<std::mutex> lock(running.mutex);
  return running.ended.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&running]() { return running.count == 0; });
}
