// How alive the desktop program stays through long work: drives the real
// main window (CConverterDlg, offscreen by default) through "Create ZELK
// files" and a GIF "Export images" of one large generated map picture and
// prints
//   - the longest pause of the interface thread's event loop during each
//     command (a 1 ms timer on that thread; a pause is the gap between two of
//     its ticks), with the progress window's label around it;
//   - the time from an abort request to the abort question: every 700 ms a
//     click on "&Abort operation" is queued from another thread (as input
//     from the window system arrives) and the question, answered No, is
//     timed when the window shows it.
//
// Usage: gui_latency [FOLDER [WIDTH HEIGHT]]
//   FOLDER  where the picture (map.png) and the outputs go; a temporary
//           folder when not given. An existing map.png of the right size is
//           used again.
//   WIDTH HEIGHT  picture size, 8000 x 6000 by default.
// The settings store is ZELK_SETTINGS_FILE when set, else FOLDER/settings.ini;
// the encoder settings are the defaults unless that file sets them.
#include <QApplication>
#include <QComboBox>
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
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchInputs.h"
#include "settings/SettingsStore.h"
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

// Answers Yes to the command's question and No to the abort question, whose
// showing it times against the request that led to it.
class TimingPrompts : public Prompts {
 public:
  int ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons,
                  MessageIcon) override {
    if (caption == "User abort") {
      std::lock_guard<std::mutex> lock(mutex);
      if (pendingRequest) {
        latencies.push_back({Ms(Clock::now() - *pendingRequest), ProgressLabel().toStdString()});
        pendingRequest.reset();
      }
      return kResultNo;
    }
    if (buttons == MessageButtons::YesNo) return kResultYes;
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
};

// Gaps between the ticks of a 1 ms timer on the interface thread.
class PauseMeter : public QObject {
 public:
  PauseMeter() {
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(1);
    connect(&m_timer, &QTimer::timeout, this, [this]() { Tick(); });
  }
  void Start() {
    m_longest = 0;
    m_over100 = 0;
    m_last = Clock::now();
    m_lastLabel = ProgressLabel();
    m_timer.start();
  }
  void Stop() { m_timer.stop(); }
  double Longest() const { return m_longest; }
  int Over100() const { return m_over100; }
  const QString& Before() const { return m_before; }
  const QString& After() const { return m_after; }

 private:
  void Tick() {
    const Clock::time_point now = Clock::now();
    const double gap = Ms(now - m_last);
    const QString label = ProgressLabel();
    if (gap > 100) ++m_over100;
    if (gap > m_longest) {
      m_longest = gap;
      m_before = m_lastLabel;
      m_after = label;
    }
    m_last = now;
    m_lastLabel = label;
  }

  QTimer m_timer;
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

// Runs `command` from the event loop, with the meter and the abort requests
// running; prints the figures under `title`.
void Measure(const char* title, TimingPrompts& prompts, const std::function<void()>& command) {
  PauseMeter meter;
  {
    std::lock_guard<std::mutex> lock(prompts.mutex);
    prompts.latencies.clear();
    prompts.pendingRequest.reset();
  }
  const Clock::time_point start = Clock::now();
  QTimer::singleShot(0, qApp, [&]() {
    meter.Start();
    {
      AbortRequester requests(prompts, std::chrono::milliseconds(700));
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
  if (latencies.empty()) {
    std::printf("  abort question: no request reached the progress window\n");
    return;
  }
  std::vector<double> sorted;
  for (const auto& l : latencies) sorted.push_back(l.ms);
  std::sort(sorted.begin(), sorted.end());
  const auto worst = std::max_element(latencies.begin(), latencies.end(),
                                      [](const auto& a, const auto& b) { return a.ms < b.ms; });
  std::printf("  abort question after the request: longest %.0f ms (at \"%s\"), median %.0f ms, "
              "%zu requests\n",
              worst->ms, worst->label.c_str(), sorted[sorted.size() / 2], sorted.size());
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
  QObject::connect(answer, &QTimer::timeout, [answer]() {
    auto* dialog = qobject_cast<CExportDlg*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    answer->stop();
    dialog->FormatCombo()->setCurrentIndex(0);  // gif
    dialog->YesButton()->click();
  });
  answer->start();
  Measure("Export images (gif)", prompts, [&]() { window.OnExportImages(); });
  return 0;
}
