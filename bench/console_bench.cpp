// console_bench: how long the UI thread stalls while the console shows a server printing 50,000 lines a second.
//
// The real parts: AppServices on a small platform of this program's own (data in a temporary directory, the
// runtime a layout whose executable is console_bench_printer), the session manager and its supervisor, a
// ConsoleViewModel, and the real ConsoleView.qml in a QQuickView on Qt's offscreen platform with the software
// renderer, so that the list view's work is measured too. A 1 ms precise timer on the UI thread notes the longest
// gap between its ticks, less the interval.
//
// The peer is the same window with no lines flowing (idle_max_stall_ms), measured first. The last line is the
// longest stall while the printer ran, in whole milliseconds.
#include <stdlib.h>
#include <time.h>

#include <fmt/format.h>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "app_services.h"
#include "console_view_model.h"
#include "main_view_model.h"
#include "platform_services.h"
#include "quorvel/core/session/system_process_launcher.h"
#include "quorvel/core/storage/profile.h"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

constexpr const char* kPrinterName = "console_bench_printer";
constexpr const char* kConsoleViewUrl = "qrc:/Quorvel/App/views/ConsoleView.qml";
constexpr int kLinesPerSecond = 50'000;
constexpr int kPrintSeconds = 10;
constexpr int kIdleMs = 5000;
constexpr int kTickMs = 1;

// Nothing leaves this machine: updates and the relay are asked of closed loopback ports.
class BenchPlatform final : public app::PlatformServices {
 public:
  explicit BenchPlatform(fs::path dataDirectory) : dataDirectory_(std::move(dataDirectory)) {}

  std::string PlatformId() const override { return "linux-x86_64"; }
  core::Version AppVersion() const override { return core::Version(0, 1); }
  fs::path DataDirectory() const override { return dataDirectory_; }
  core::ServerProcessLauncher& ProcessLauncher() override { return launcher_; }
  std::optional<std::string> LauncherPath() const override { return std::nullopt; }
  bool PlatformFlag() const override { return false; }
  QFuture<core::RuntimeLayout> PrepareRuntimeAsync(Progress) override {
    core::RuntimeManifest manifest;
    manifest.infoA = kPrinterName;
    manifest.runtimeDirectory = ".";
    manifest.appFile = kPrinterName;
    manifest.executable = kPrinterName;
    manifest.extraPath = "lib";
    return QtFuture::makeReadyFuture(core::RuntimeLayout(fs::read_symlink("/proc/self/exe").parent_path(), manifest));
  }
  void OnSnapshotChanged(const core::SessionSnapshot&) override {}
  QFuture<bool> ShareTextAsync(const QString&) override { return QtFuture::makeReadyFuture(false); }
  QFuture<void> InstallUpdateAsync(const core::ReleaseInfo&, Progress, std::stop_token) override {
    return QtFuture::makeReadyFuture();
  }
  void PlaySound(const std::string&, const QByteArray&) override {}
  std::optional<core::RelayEndpoint> Relay() const override {
    return core::RelayEndpoint::DefaultRelay().WithHost("127.0.0.1").WithPort(9);
  }
  std::string UpdateAddress() const override { return "http://127.0.0.1:9/"; }

 private:
  fs::path dataDirectory_;
  core::SystemProcessLauncher launcher_;
};

// The UI thread's own CPU time, in nanoseconds.
qint64 ThreadCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<qint64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The gaps between the ticks of a 1 ms timer on the UI thread, less the interval. Each gap also notes the CPU
// time the thread spent in it: a long gap with little CPU is the system's scheduling (a busy machine), not the
// application's work.
class StallMeter {
 public:
  StallMeter() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kTickMs);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
  }

  void Start() {
    stalls_.clear();
    worst_.clear();
    maxCpuNs_ = 0;
    secondMaxNs_ = 0;
    clock_.start();
    lastNs_ = 0;
    startCpuNs_ = lastCpuNs_ = ThreadCpuNs();
    timer_.start();
  }
  void Stop() {
    timer_.stop();
    wallNs_ = clock_.nsecsElapsed();
    cpuNs_ = ThreadCpuNs() - startCpuNs_;
  }
  double CpuMs() const { return cpuNs_ / 1e6; }
  // The share of the measured time the UI thread was on a CPU.
  double BusyShare() const { return wallNs_ > 0 ? static_cast<double>(cpuNs_) / wallNs_ : 0; }

  // The most CPU time the UI thread spent between two ticks: the application's part of the longest stall.
  double MaxCpuMs() const { return maxCpuNs_ / 1e6; }
  double MaxMs() const { return stalls_.empty() ? 0 : *std::max_element(stalls_.begin(), stalls_.end()) / 1e6; }
  double PercentileMs(double fraction) const {
    if (stalls_.empty()) return 0;
    std::vector<qint64> sorted = stalls_;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()))] / 1e6;
  }
  int CountOver(double ms) const {
    return static_cast<int>(std::count_if(stalls_.begin(), stalls_.end(), [ms](qint64 s) { return s > ms * 1e6; }));
  }
  std::size_t Ticks() const { return stalls_.size(); }
  // The longest stall since the last call.
  double TakeSecondMaxMs() { return std::exchange(secondMaxNs_, 0) / 1e6; }
  struct Stall {
    double ms;     // the gap less the interval
    double cpuMs;  // of it, the UI thread's CPU time
    double atMs;   // when it ended, since Start
    auto operator<=>(const Stall&) const = default;
  };
  // The longest stalls, longest first.
  std::vector<Stall> Worst(std::size_t count) const {
    std::vector<Stall> sorted = worst_;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    sorted.resize(std::min(count, sorted.size()));
    return sorted;
  }

 private:
  void Tick() {
    const qint64 now = clock_.nsecsElapsed();
    const qint64 cpu = ThreadCpuNs();
    const qint64 stall = std::max<qint64>(0, now - lastNs_ - kTickMs * 1'000'000LL);
    stalls_.push_back(stall);
    secondMaxNs_ = std::max(secondMaxNs_, stall);
    maxCpuNs_ = std::max(maxCpuNs_, cpu - lastCpuNs_);
    if (stall > 10'000'000) worst_.push_back({stall / 1e6, (cpu - lastCpuNs_) / 1e6, now / 1e6});
    lastNs_ = now;
    lastCpuNs_ = cpu;
  }

  QTimer timer_;
  QElapsedTimer clock_;
  qint64 lastNs_ = 0;
  qint64 secondMaxNs_ = 0;
  qint64 startCpuNs_ = 0;
  qint64 lastCpuNs_ = 0;
  qint64 wallNs_ = 0;
  qint64 cpuNs_ = 0;
  qint64 maxCpuNs_ = 0;
  std::vector<qint64> stalls_;
  std::vector<Stall> worst_;
};

// The UI thread's CPU time in one kind of work (a batch reaching the list, a frame), each piece begun and ended
// by signals.
class Span {
 public:
  void Begin() {
    if (openedAt_ < 0) openedAt_ = ThreadCpuNs();
  }
  void End() {
    if (openedAt_ < 0) return;
    const qint64 took = ThreadCpuNs() - openedAt_;
    openedAt_ = -1;
    ++count_;
    totalNs_ += took;
    maxNs_ = std::max(maxNs_, took);
  }
  void Reset() { *this = Span(); }
  double TotalMs() const { return totalNs_ / 1e6; }
  std::string Describe() const {
    return fmt::format("{} of them, {:.2f} ms each on average, longest {:.1f} ms", count_,
                       count_ > 0 ? totalNs_ / 1e6 / count_ : 0.0, maxNs_ / 1e6);
  }

 private:
  qint64 openedAt_ = -1;
  long count_ = 0;
  qint64 totalNs_ = 0;
  qint64 maxNs_ = 0;
};

// The window's update request starts a frame: the render loop polishes, synchronises and draws in answer to it.
class FrameStart : public QObject {
 public:
  explicit FrameStart(std::function<void()> onStart) : onStart_(std::move(onStart)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::UpdateRequest) onStart_();
    return false;
  }

 private:
  std::function<void()> onStart_;
};

void PrintWorst(const StallMeter& meter) {
  for (const auto& stall : meter.Worst(5)) {
    fmt::print("  stall {:5.1f} ms ({:5.1f} ms of it on the CPU) ending at {:5.0f} ms\n", stall.ms, stall.cpuMs,
               stall.atMs);
  }
}

// Runs the event loop until `done` holds or `timeoutMs` has passed; true when `done` held.
bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done() || clock.elapsed() >= timeoutMs) loop.quit();
  });
  poll.start(50);
  if (!done()) loop.exec();
  return done();
}

void RunFor(int ms) {
  RunUntil([] { return false; }, ms);
}

void SetIfUnset(const char* name, const char* value) {
  if (std::getenv(name) == nullptr) ::setenv(name, value, 0);
}

int Run(const fs::path& root) {
  BenchPlatform platform(root / "data");
  app::AppServices& services = app::AppServices::Initialize(platform);
  core::SessionManager* manager = services.EnsureStartedAsync().result();
  core::Profile profile = core::Profile::New();
  profile.name = "console bench";
  profile.extraArgument = fmt::format("{} {}", kLinesPerSecond, kPrintSeconds);
  const core::ProfileEntry entry = services.profileStore().Add(profile);

  std::atomic<long> received{0};
  std::atomic<bool> printerDone{false};
  auto counting = manager->Supervisor().OutputReceived().Subscribe([&](const std::string& line) {
    received.fetch_add(1, std::memory_order_relaxed);
    if (line.starts_with("printer done")) {
      fmt::print("{}\n", line);
      printerDone = true;
    }
  });

  StallMeter meter;
  double idleMax = 0;
  double flowingMax = 0;
  {
    app::MainViewModel shell(services);
    app::ConsoleViewModel console(*manager);
    long batches = 0;
    long rowsShown = 0;
    int largestBatch = 0;
    QObject::connect(console.lines(), &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
      ++batches;
      rowsShown += last - first + 1;
      largestBatch = std::max(largestBatch, last - first + 1);
    });
    // A model update: from the model's first change in a batch to lineAppended (the list view's own reaction to the
    // changed rows included; its scroll to the end comes later, from Qt.callLater).
    Span batchWork;
    QObject::connect(console.lines(), &QAbstractItemModel::rowsAboutToBeRemoved, [&] { batchWork.Begin(); });
    QObject::connect(console.lines(), &QAbstractItemModel::rowsAboutToBeInserted, [&] { batchWork.Begin(); });
    QObject::connect(&console, &app::ConsoleViewModel::lineAppended, [&] { batchWork.End(); });

    QQuickView view;
    app::App::Initialize(*view.engine());
    view.setInitialProperties({{QStringLiteral("vm"), QVariant::fromValue(&console)},
                               {QStringLiteral("shell"), QVariant::fromValue(&shell)}});
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl(QString::fromLatin1(kConsoleViewUrl)));
    if (view.status() != QQuickView::Ready) {
      for (const auto& error : view.errors()) fmt::print(stderr, "console_bench: {}\n", error.toString().toStdString());
      return 1;
    }
    view.resize(1120, 700);
    bool drawn = false;
    QObject::connect(&view, &QQuickWindow::frameSwapped, [&drawn] { drawn = true; });
    // A frame: polishing (the list view lays out and makes its delegates), synchronising and drawing. The software
    // renderer does all of it on the UI thread.
    Span frameWork;
    FrameStart frameStart([&] { frameWork.Begin(); });
    view.installEventFilter(&frameStart);
    QObject::connect(&view, &QQuickWindow::frameSwapped, [&] { frameWork.End(); });
    view.show();
    if (!RunUntil([&] { return drawn; }, 10'000)) {
      fmt::print(stderr, "console_bench: the console view was never drawn\n");
      return 1;
    }
    RunFor(500);

    fmt::print("idle: the console view shown, no lines, {} ms\n", kIdleMs);
    meter.Start();
    RunFor(kIdleMs);
    meter.Stop();
    idleMax = meter.MaxMs();
    fmt::print(
        "idle: {} ticks, max stall {:.1f} ms, p99 {:.2f} ms, UI thread busy {:.0f}%, longest work between ticks "
        "{:.1f} ms\n",
        meter.Ticks(), idleMax, meter.PercentileMs(0.99), meter.BusyShare() * 100, meter.MaxCpuMs());
    PrintWorst(meter);

    fmt::print("flowing: the server prints {} lines/s for {} s\n", kLinesPerSecond, kPrintSeconds);
    QTimer progress;
    int second = 0;
    long lastReceived = 0;
    QObject::connect(&progress, &QTimer::timeout, [&] {
      const long now = received.load();
      fmt::print("  {:2d} s: {:7d} lines received (+{:6d}), {:6d} batches shown, max stall {:5.1f} ms\n", ++second, now,
                 now - lastReceived, batches, meter.TakeSecondMaxMs());
      std::fflush(stdout);
      lastReceived = now;
    });
    batchWork.Reset();
    frameWork.Reset();
    meter.Start();
    progress.start(1000);
    // On a worker thread, as the home screen starts a session.
    auto started = std::async(std::launch::async, [manager, id = entry.profile.id] { return manager->Start(id); });
    const bool finished = RunUntil([&] { return printerDone.load(); }, (kPrintSeconds + 20) * 1000);
    RunFor(300);  // the last batches reach the view
    progress.stop();
    meter.Stop();
    flowingMax = meter.MaxMs();

    fmt::print(
        "flowing: {} ticks, p99 {:.2f} ms, {} stalls over 16 ms, {} over 50 ms, UI thread busy {:.0f}%, longest "
        "work between ticks {:.1f} ms\n",
        meter.Ticks(), meter.PercentileMs(0.99), meter.CountOver(16), meter.CountOver(50), meter.BusyShare() * 100,
        meter.MaxCpuMs());
    fmt::print("flowing: {} lines received, {} rows shown in {} batches (largest {}), {} lines in the list\n",
               received.load(), rowsShown, batches, largestBatch, console.lines()->count());
    fmt::print("flowing: model updates: {}\n", batchWork.Describe());
    fmt::print("flowing: frames: {}\n", frameWork.Describe());
    fmt::print(
        "flowing: UI-thread CPU {:.0f} ms: {:.0f} in model updates, {:.0f} in frames, {:.0f} elsewhere "
        "(the view's scroll to the end after each batch, events, timers)\n",
        meter.CpuMs(), batchWork.TotalMs(), frameWork.TotalMs(),
        meter.CpuMs() - batchWork.TotalMs() - frameWork.TotalMs());
    PrintWorst(meter);

    started.get();
    auto stopped = std::async(std::launch::async, [manager] { manager->Stop(); });
    RunUntil([&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60'000);
    stopped.get();
    if (!finished) {
      fmt::print(stderr, "console_bench: the printer did not finish in time\n");
      return 1;
    }
  }
  counting.Reset();

  fmt::print("idle_max_stall_ms: {:.0f}\n", idleMax);
  fmt::print("console_max_stall_ms: {:.0f}\n", flowingMax);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    fmt::print(
        "usage: {}\nShows the console view on the offscreen platform, measures the longest UI-thread stall\n"
        "idle for {} ms, then while the server prints {} lines/s for {} s; console_max_stall_ms last.\n",
        argv[0], kIdleMs, kLinesPerSecond, kPrintSeconds);
    return std::string_view(argv[1]) == "--help" ? 0 : 2;
  }
  SetIfUnset("QT_QPA_PLATFORM", "offscreen");
  SetIfUnset("QT_QUICK_BACKEND", "software");
  QGuiApplication application(argc, argv);

  char pattern[] = "/tmp/quorvel-console-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root(pattern);
  int status = 1;
  try {
    status = Run(root);
  } catch (const std::exception& error) {
    fmt::print(stderr, "console_bench: {}\n", error.what());
  }
  // Ends a session that an early return left running.
  app::AppServices::Shutdown();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
