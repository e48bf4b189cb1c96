// How alive the desktop program stays through long work: drives the real
// main window (CConverterDlg, offscreen by default) through three scenarios
//   1. "Create ZELK files" of one large generated map picture (map.png);
//   2. a GIF "Export images" of it;
//   3. "Create ZELK files" of a very large JPEG (big.jpg) started while the
//      preview of that picture loads (the preview is switched on, the file
//      focused, and the command given a second after its load began);
// and prints for each
//   - the longest pause of the interface thread's event loop during the
//     command (a 1 ms timer on that thread; a pause is the gap between two of
//     its ticks), with the progress window's label around it;
//   - how long after the command's question was answered the progress
//     window showed, and (scenario 3) how long the preview load that the
//     command left behind went on;
//   - the time from an abort request to the abort question: every second a
//     click on "&Abort operation" is queued from another thread (as input
//     from the window system arrives) and the question is timed when the
//     window shows it;
//   - how long the work went on after the question showed: the question is
//     held open for 300 ms (then answered No) while the processor time of
//     every thread but the interface thread is sampled every 5 ms; the work
//     has stopped after the last sample in which those threads ran for more
//     than 1 ms.
//
// Usage: gui_latency [FOLDER [WIDTH HEIGHT [BIG_WIDTH BIG_HEIGHT]]]
//   FOLDER  where the pictures (map.png, big.jpg) and the outputs go; a
//           temporary folder when not given. Existing pictures of the right
//           sizes are used again.
//   WIDTH HEIGHT  size of map.png, 8000 x 6000 by default.
//   BIG_WIDTH BIG_HEIGHT  size of big.jpg, 24000 x 18000 by default.
// The settings store is ZELK_SETTINGS_FILE when set, else FOLDER/settings.ini;
// the encoder settings are the defaults unless that file sets them.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchInputs.h"
#include "kit/FileIO.h"
#include "kit/KitRowEncoder.h"
#include "settings/SettingsStore.h"
#include "sources/PictureRows.h"
#include "ui/BackgroundWork.h"
#include "ui/ConverterDlg.h"
#include "ui/ExportDlg.h"
#include "ui/ProgressDlg.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

CProgressDlg* VisibleProgressWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<CProgressDlg*>(widget); dialog && dialog->isVisible())
      return dialog;
  return nullptr;
}

QString ProgressLabel() {
  CProgressDlg* dialog = VisibleProgressWindow();
  return dialog != nullptr ? dialog->FileLabel()->text() : QString("(no progress window)");
}

// Processor time used so far by every thread of the process but the
// interface thread (the process's first), in milliseconds.
double WorkCpuMs() {
  double total = 0;
  const pid_t self = getpid();
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) {
    const long tid = std::strtol(entry->d_name, nullptr, 10);
    if (tid <= 0 || tid == self) continue;
    // The time run, in nanoseconds, is the first figure of schedstat.
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
    double ns = 0;
    if (stat >> ns) total += ns / 1e6;
  }
  closedir(tasks);
  return total;
}

// How long the abort question stays open before it is answered No.
constexpr int kQuestionHoldMs = 300;

// Answers Yes to the command's question and, after kQuestionHoldMs, No to
// the abort question, whose showing it times against the request that led
// to it while it watches whether the work goes on.
class TimingPrompts : public Prompts {
 public:
  int ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons,
                  MessageIcon) override {
    if (caption == "User abort") {
      const Clock::time_point shown = Clock::now();
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (pendingRequest) {
          latencies.push_back({Ms(shown - *pendingRequest), ProgressLabel().toStdString()});
          pendingRequest.reset();
        }
      }
      // Open as a modal box is: the event loop turns meanwhile.
      double lastCpu = WorkCpuMs();
      Clock::time_point lastWork = shown;
      QEventLoop open;
      QTimer sample;
      sample.setTimerType(Qt::PreciseTimer);
      sample.setInterval(5);
      QObject::connect(&sample, &QTimer::timeout, [&]() {
        const Clock::time_point now = Clock::now();
        const double cpu = WorkCpuMs();
        if (cpu - lastCpu > 1.0) lastWork = now;
        lastCpu = cpu;
        if (now - shown >= std::chrono::milliseconds(kQuestionHoldMs)) open.quit();
      });
      sample.start();
      open.exec();
      std::lock_guard<std::mutex> lock(mutex);
      workAfterQuestion.push_back(Ms(lastWork - shown));
      return kResultNo;
    }
    if (buttons == MessageButtons::YesNo) {
      answeredAt = Clock::now();
      workLeftBehind = !CPreviewPipeline::WaitForAllLoads(0);
      return kResultYes;
    }
    std::fprintf(stderr, "gui_latency: message \"%s\": %s\n", caption.c_str(), text.c_str());
    return kResultOk;
  }

  struct Latency {
    double ms;
    std::string label;
  };
  std::mutex mutex;
  std::optional<Clock::time_point> pendingRequest;
  std::vector<Latency> latencies;
  std::vector<double> workAfterQuestion;
  std::optional<Clock::time_point> answeredAt;  // the command's question
  bool workLeftBehind = false;  // a preview load was running then
};

// Gaps between the ticks of a 1 ms timer on the interface thread.
class PauseMeter : public QObject {
 public:
  explicit PauseMeter(TimingPrompts& prompts) : m_prompts(prompts) {
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(1);
    connect(&m_timer, &QTimer::timeout, this, [this]() { Tick(); });
  }
  void Start() {
    m_longest = 0;
    m_over100 = 0;
    m_windowShown.reset();
    m_leftWorkEnded.reset();
    m_last = Clock::now();
    m_lastLabel = ProgressLabel();
    m_timer.start();
  }
  void Stop() { m_timer.stop(); }
  double Longest() const { return m_longest; }
  int Over100() const { return m_over100; }
  const QString& Before() const { return m_before; }
  const QString& After() const { return m_after; }
  // When the progress window first showed, and when no thread left to end
  // on its own was running any more, after the command's question.
  std::optional<Clock::time_point> WindowShown() const { return m_windowShown; }
  std::optional<Clock::time_point> LeftWorkEnded() const { return m_leftWorkEnded; }

 private:
  void Tick() {
    const Clock::time_point now = Clock::now();
    const double gap = Ms(now - m_last);
    const QString label = ProgressLabel();
    if (m_prompts.answeredAt) {
      if (!m_windowShown && VisibleProgressWindow() != nullptr) m_windowShown = now;
      if (!m_leftWorkEnded && CPreviewPipeline::WaitForAllLoads(0)) m_leftWorkEnded = now;
    }
    if (gap > 100) ++m_over100;
    if (gap > m_longest) {
      m_longest = gap;
      m_before = m_lastLabel;
      m_after = label;
    }
    m_last = now;
    m_lastLabel = label;
  }

  TimingPrompts& m_prompts;
  QTimer m_timer;
  std::optional<Clock::time_point> m_windowShown;
  std::optional<Clock::time_point> m_leftWorkEnded;
  Clock::time_point m_last;
  QString m_lastLabel;
  double m_longest = 0;
  int m_over100 = 0;
  QString m_before;
  QString m_after;
};

// Queues a click on "&Abort operation" every `period` from its own thread,
// while a progress window is up.
class AbortRequester {
 public:
  AbortRequester(TimingPrompts& prompts, std::chrono::milliseconds period)
      : m_prompts(prompts), m_thread([this, period]() { Run(period); }) {}
  ~AbortRequester() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }

 private:
  void Run(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, period, [this]() { return m_stop; })) {
      {
        std::lock_guard<std::mutex> guard(m_prompts.mutex);
        if (m_prompts.pendingRequest) continue;  // the last one is still on its way
        m_prompts.pendingRequest = Clock::now();
      }
      QMetaObject::invokeMethod(
          qApp,
          [&prompts = m_prompts]() {
            CProgressDlg* dialog = VisibleProgressWindow();
            if (dialog != nullptr) {
              dialog->AbortButton()->click();
            } else {
              std::lock_guard<std::mutex> guard(prompts.mutex);
              prompts.pendingRequest.reset();
            }
          },
          Qt::QueuedConnection);
    }
  }

  TimingPrompts& m_prompts;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};

void SelectOnly(CConverterDlg& window, const QString& name) {
  CFileListCtrl* list = window.FileListCtrl();
  list->clearSelection();
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->text(0) == name) {
      list->setCurrentItem(list->topLevelItem(i), 0,
                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
      return;
    }
}

// The largest and the median of `values`.
std::pair<double, double> LargestAndMedian(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.back(), values[values.size() / 2]};
}

// Runs `command` from the event loop, with the meter and the abort requests
// running; prints the figures under `title`.
void Measure(const char* title, TimingPrompts& prompts, const std::function<void()>& command) {
  PauseMeter meter(prompts);
  {
    std::lock_guard<std::mutex> lock(prompts.mutex);
    prompts.latencies.clear();
    prompts.workAfterQuestion.clear();
    prompts.pendingRequest.reset();
    prompts.answeredAt.reset();
    prompts.workLeftBehind = false;
  }
  const Clock::time_point start = Clock::now();
  QTimer::singleShot(0, qApp, [&]() {
    meter.Start();
    {
      AbortRequester requests(prompts, std::chrono::milliseconds(1000));
      command();
    }
    meter.Stop();
    QApplication::exit(0);
  });
  QApplication::exec();
  const double total = Ms(Clock::now() - start);

  std::lock_guard<std::mutex> lock(prompts.mutex);
  std::vector<TimingPrompts::Latency> latencies = prompts.latencies;
  std::printf("%s: %.1f s\n", title, total / 1000);
  std::printf("  longest pause of the interface thread: %.0f ms\n", meter.Longest());
  std::printf("    between \"%s\" and \"%s\"\n", qPrintable(meter.Before()),
              qPrintable(meter.After()));
  std::printf("  pauses over 100 ms: %d\n", meter.Over100());
  if (prompts.answeredAt && meter.WindowShown())
    std::printf("  progress window shown after the command's question: %.0f ms\n",
                Ms(*meter.WindowShown() - *prompts.answeredAt));
  if (prompts.answeredAt && prompts.workLeftBehind && meter.LeftWorkEnded())
    std::printf("  preview load left behind ended after the command's question: %.0f ms\n",
                Ms(*meter.LeftWorkEnded() - *prompts.answeredAt));
  if (latencies.empty()) {
    std::printf("  abort question: no request reached the progress window\n");
    return;
  }
  std::vector<double> sorted;
  for (const auto& l : latencies) sorted.push_back(l.ms);
  const auto worst = std::max_element(latencies.begin(), latencies.end(),
                                      [](const auto& a, const auto& b) { return a.ms < b.ms; });
  std::printf("  abort question after the request: longest %.0f ms (at \"%s\"), median %.0f ms, "
              "%zu requests\n",
              worst->ms, worst->label.c_str(), LargestAndMedian(sorted).second, sorted.size());
  if (!prompts.workAfterQuestion.empty()) {
    const auto [largest, median] = LargestAndMedian(prompts.workAfterQuestion);
    std::printf("  work going on after the question showed: longest %.0f ms, median %.0f ms\n",
                largest, median);
  }
}

// Writes a `width` x `height` map picture as a JPEG, row by row (it need not
// fit in memory). True when `path` already holds a picture of that size.
bool MakeLargeJpeg(const std::string& path, uint32_t width, uint32_t height) {
  if (std::unique_ptr<CKitRowSource> rows = OpenRowSource(path);
      rows && rows->GetWidth() == width && rows->GetHeight() == height)
    return true;
  std::fprintf(stderr, "gui_latency: writing a %ux%u picture to %s\n", width, height,
               path.c_str());
  KitPictureShape shape;
  shape.width = width;
  shape.height = height;
  shape.bpp = 24;
  shape.jpegQuality = 85;
  const std::unique_ptr<CKitRowEncoder> encoder = CreateRowEncoder(kKitFormatJpeg, shape);
  CReplacingFile file(path);
  if (!encoder || !file.Create()) return false;
  CKitByteSink sink(file);
  if (!encoder->Begin(sink)) return false;
  std::vector<uint8_t> row(size_t(width) * 3);
  for (uint32_t y = 0; y < height; ++y) {
    bench::MapRow(y, width, height, row.data());
    if (!encoder->WriteRow(row.data())) return false;
  }
  return encoder->Finish() && KitCommitEncodedFile(sink, file);
}

// Turns the event loop for `ms`.
void Spin(int ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setOrganizationName("Norvane");
  QApplication::setApplicationName("zelkconv");

  QTemporaryDir temporary;
  const QString folder = argc >= 2 ? QDir(argv[1]).absolutePath() : temporary.path();
  uint32_t width = 8000, height = 6000;
  if (argc >= 4) {
    width = uint32_t(std::strtoul(argv[2], nullptr, 10));
    height = uint32_t(std::strtoul(argv[3], nullptr, 10));
  }
  uint32_t bigWidth = 24000, bigHeight = 18000;
  if (argc >= 6) {
    bigWidth = uint32_t(std::strtoul(argv[4], nullptr, 10));
    bigHeight = uint32_t(std::strtoul(argv[5], nullptr, 10));
  }
  QDir().mkpath(folder);

  const std::string picture = (folder + "/map.png").toStdString();
  CKitImage existing;
  if (!existing.Load(picture, kKitFormatPng) || existing.GetWidth() != width ||
      existing.GetHeight() != height) {
    std::fprintf(stderr, "gui_latency: writing a %ux%u picture to %s\n", width, height,
                 picture.c_str());
    CKitImage map;
    if (!bench::MakeMapPicture(width, height, map) || !map.Save(picture, kKitFormatPng)) {
      std::fprintf(stderr, "gui_latency: cannot write %s\n", picture.c_str());
      return 1;
    }
  }
  existing.Destroy();
  const std::string big = (folder + "/big.jpg").toStdString();
  if (!MakeLargeJpeg(big, bigWidth, bigHeight)) {
    std::fprintf(stderr, "gui_latency: cannot write %s\n", big.c_str());
    return 1;
  }

  QString store = qEnvironmentVariable("ZELK_SETTINGS_FILE");
  if (store.isEmpty()) store = folder + "/settings.ini";
  {
    QSettings settings(store, QSettings::IniFormat);
    settings.setValue("SrcFolder", folder);
    settings.setValue("EnablePreview", 0);
    settings.setValue("DstFolderAsSame", 1);
  }
  UseSettingsFile(store.toStdString());

  TimingPrompts prompts;
  CConverterDlg window(nullptr, &prompts);
  window.show();
  std::printf("picture: %ux%u, %s (%.1f MB)\n", width, height, picture.c_str(),
              double(QFileInfo(QString::fromStdString(picture)).size()) / 1e6);

  SelectOnly(window, "map.png");
  Measure("Create ZELK files", prompts, [&]() { window.OnCreateFiles(); });

  SelectOnly(window, "map.png");
  auto* answer = new QTimer(&window);
  answer->setInterval(5);
  QObject::connect(answer, &QTimer::timeout, [answer, &prompts]() {
    auto* dialog = qobject_cast<CExportDlg*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    answer->stop();
    prompts.answeredAt = Clock::now();
    dialog->FormatCombo()->setCurrentIndex(0);  // gif
    dialog->YesButton()->click();
  });
  answer->start();
  Measure("Export images (gif)", prompts, [&]() { window.OnExportImages(); });
  answer->deleteLater();

  std::printf("large picture: %ux%u, %s (%.1f MB)\n", bigWidth, bigHeight, big.c_str(),
              double(QFileInfo(QString::fromStdString(big)).size()) / 1e6);
  Measure("Create ZELK files while the preview of the large picture loads", prompts, [&]() {
    window.EnablePreviewBox()->setChecked(true);
    SelectOnly(window, "big.jpg");
    // The preview's delay, then a second into its load.
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
    while (!window.IsPreviewLoading() && Clock::now() < limit) Spin(5);
    if (!window.IsPreviewLoading()) std::fprintf(stderr, "gui_latency: no preview load began\n");
    Spin(1000);
    if (!window.IsPreviewLoading())
      std::fprintf(stderr, "gui_latency: the preview load ended within a second\n");
    window.OnCreateFiles();
  });
  return 0;
}
