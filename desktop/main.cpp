// quorvel: the desktop application. One window that hosts a server for the internet through a relay.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSize>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "app.h"
#include "app_icon.h"
#include "app_services.h"
#include "close_signals.h"
#include "desktop_lifetime.h"
#include "desktop_platform_services.h"
#include "quorvel/core/services/file_log.h"
#include "quorvel/core/services/update_client.h"
#include "quorvel/core/services/version.h"
#include "quorvel/protocol/standard_descriptors.h"
#include "screenshot_tour.h"

namespace {

constexpr const char* kLogFileName = "quorvel.log";
constexpr const char* kExitAfterFirstFrameVariable = "QUORVEL_EXIT_AFTER_FIRST_FRAME";

// The command line's values, filled in by CLI11. An empty string or a zero width or height means
// the option was not given; the two download limits start at the core's own defaults, which the
// help text shows.
struct Options {
  std::string dataDirectory;
  std::string bundle;
  std::string screenshotDirectory;
  std::string size;
  std::string theme;
  int width = 0;
  int height = 0;
  int downloadTimeFloorSeconds = static_cast<int>(quorvel::core::DownloadLimits::kTimeFloor.count());
  std::int64_t downloadMinimumRate = quorvel::core::DownloadLimits::kMinimumBytesPerSecond;
};

// "412x915" -> 412 by 915; the window's limits apply.
QSize ParseSize(const std::string& text) {
  int width = 0;
  int height = 0;
  char separator = 0;
  char rest = 0;
  // The fourth conversion catches trailing text: "412x915" fills three values and is accepted,
  // "412x915px" fills four and is refused, and "412" fills one.
  if (std::sscanf(text.c_str(), "%d%c%d%c", &width, &separator, &height, &rest) != 3 ||
      (separator != 'x' && separator != 'X'))
    return {};
  // Both refusals return a default QSize, whose isEmpty() is true; the --size check relies on
  // that.
  if (width < 400 || height < 520 || width > 10000 || height > 10000) return {};
  return {width, height};
}

// Walks the window through its screens with made-up data and saves one PNG of each, then ends the program.
int RunScreenshotTour(const Options& options) {
  quorvel::desktop::TourOptions tour;
  tour.directory = QString::fromStdString(options.screenshotDirectory);
  // A missing dimension takes its default on its own: --width 800 alone gives 800 by 700. A --size
  // replaces both.
  const QSize given(options.width > 0 ? options.width : 1120, options.height > 0 ? options.height : 700);
  tour.size = options.size.empty() ? given : ParseSize(options.size);
  // The tour takes the theme as a number: 1 for light, 2 for dark, 0 to leave it as it is.
  tour.theme = options.theme == "light" ? 1 : options.theme == "dark" ? 2 : 0;
  int status = 0;
  {
    // The tour ends with this block, before the return, while the application object in main still
    // exists. The callback writes to status, which is declared outside the block for that reason.
    quorvel::desktop::ScreenshotTour run(tour);
    run.Start([&status](int code, const QString& error) {
      if (!error.isEmpty()) std::cerr << "quorvel: " << error.toStdString() << "\n";
      status = code;
      QCoreApplication::exit(code);
    });
    // Start can fail at once and call back before the event loop runs. An exit() made then has no
    // loop to end, so exec() must be skipped or it would wait with nothing left to do.
    if (status == 0) QGuiApplication::exec();
  }
  return status;
}

// For start-up timing (bench/startup_bench): prints "first frame" once the window's first frame is out, then
// ends the program as a normal exit would.
void ExitAfterFirstFrame(QQuickWindow& window) {
  // With the application as context object, the lambda runs on its thread even when the signal
  // comes from Qt Quick's render thread. The single-shot connection keeps later frames from
  // printing again.
  QObject::connect(
      &window, &QQuickWindow::frameSwapped, QCoreApplication::instance(),
      [] {
        std::fputs("first frame\n", stdout);
        // Output to a pipe is buffered, so without the flush a reader would get the line only at
        // exit and measure the wrong moment.
        std::fflush(stdout);
        QCoreApplication::exit(0);
      },
      Qt::SingleShotConnection);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before anything opens a file or socket: a new descriptor takes the lowest free number,
  // so with 0, 1 or 2 closed it would land where messages are printed.
  if (!quorvel::protocol::OpenClosedStandardDescriptors("quorvel")) return 1;
  // A reader of our output that has gone away must not end the program mid-stop.
  ::signal(SIGPIPE, SIG_IGN);

  // The program's own options are read before Qt starts, so that --help works without a display; Qt's options
  // (-platform, ...) pass through to it.
  Options options;
  CLI::App cli{"Quorvel: host a server from this computer for people on the internet"};
  const std::string version = quorvel::core::Version::OfThisBuild().ToString();
  cli.set_version_flag("--version", version);
  cli.add_option("--data-dir", options.dataDirectory,
                 "Where profiles, settings and the runtime live (default: $XDG_DATA_HOME/quorvel)");
  cli.add_option("--bundle", options.bundle, "Runtime bundle to unpack (default: the one installed with quorvel)");
  cli.add_option("--screenshot", options.screenshotDirectory,
                 "Save a PNG of every screen, shown with made-up data, into DIR, then exit (no network, and your "
                 "profiles are not touched)")
      ->type_name("DIR");
  cli.add_option("--size", options.size, "Window size for the screenshots, e.g. 412x915 (at least 400x520)")
      ->type_name("WxH")
      ->check(
          [](const std::string& text) { return ParseSize(text).isEmpty() ? "expected WxH, at least 400x520" : ""; });
  cli.add_option("--theme", options.theme, "Theme for the screenshots")->check(CLI::IsMember({"light", "dark"}));
  cli.add_option("--width", options.width, "Window width in pixels")->check(CLI::Range(400, 10000));
  cli.add_option("--height", options.height, "Window height in pixels")->check(CLI::Range(520, 10000));
  cli.add_option("--download-time-floor", options.downloadTimeFloorSeconds,
                 "Seconds every update download may take, on top of its size at the minimum rate")
      ->check(CLI::Range(1, 24 * 3600))
      ->capture_default_str();
  cli.add_option("--download-min-rate", options.downloadMinimumRate,
                 "Bytes a second below which an update download gives up (its time limit is the floor plus its size "
                 "at this rate)")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1} << 40))
      ->capture_default_str();
  cli.footer(
      "The relay (host:port#pin, or several separated by commas, tried in turn) is $QUORVEL_RELAY when it\n"
      "is set, else the Relay setting of the settings screen when it is not empty, else the built-in one;\n"
      "it is chosen at each start of a server.\n"
      "Updates are asked for at $QUORVEL_UPDATE_URL (the platform key appended) when it is set, else at the\n"
      "address the build names, if it names one; without an address Quorvel looks for no updates.\n"
      "SIGINT and SIGTERM close the window: a running server is stopped gracefully first.\n"
      "QUORVEL_EXIT_AFTER_FIRST_FRAME=1 prints 'first frame' once the window is drawn, then exits.");
  // Arguments not declared above stay in remaining() instead of failing the parse; they are sorted
  // out once Qt has seen them.
  cli.allow_extras();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version arrive here as well: exit() prints their text and returns 0, or prints
    // the error and returns its code.
    return cli.exit(error);
  }
  const auto extras = cli.remaining();
  const bool platformGiven = std::find(extras.begin(), extras.end(), "-platform") != extras.end();
  // Checked before the application object is built, because Qt aborts the process when no platform
  // plugin can start. Naming a platform through QT_QPA_PLATFORM or -platform skips the check,
  // which lets "-platform offscreen" run without a display.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !platformGiven) {
    std::cerr << "quorvel: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); to host from a terminal, use "
                 "quorvel-host\n";
    return 1;
  }
  QGuiApplication application(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("quorvel"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Quorvel"));
  QGuiApplication::setApplicationVersion(QString::fromStdString(version));
  QGuiApplication::setWindowIcon(quorvel::app::AppWindowIcon());
  // What neither this program nor Qt took is a mistake worth saying.
  for (const std::string& extra : cli.remaining()) {
    // Qt removes the options it recognises from the argument list. With "-platform offscreen" both
    // words are in remaining() but gone from arguments(), so they pass; a mistyped "--widht" is in
    // both lists and ends the program with 2.
    if (QCoreApplication::arguments().contains(QString::fromStdString(extra))) {
      std::cerr << "quorvel: unknown option " << extra << " (see quorvel --help)\n";
      return 2;
    }
  }

  // Branches off before the real platform and the log path are set up, so the tour does not open
  // the user's data directory.
  if (!options.screenshotDirectory.empty()) {
    try {
      return RunScreenshotTour(options);
    } catch (const std::exception& error) {
      std::cerr << "quorvel: " << error.what() << "\n";
      return 1;
    }
  }

  try {
    quorvel::core::DownloadLimits downloadLimits;
    // The limit is the floor plus the size at the minimum rate: with a floor of 60 seconds and
    // 1,000,000 bytes a second, a 48,000,000-byte update may take 60 + 48 = 108 seconds.
    downloadLimits.timeFloor = std::chrono::seconds(options.downloadTimeFloorSeconds);
    downloadLimits.minimumBytesPerSecond = options.downloadMinimumRate;
    // Declared outside the block below, because the window refers to the platform and must go
    // first.
    quorvel::desktop::DesktopPlatformServices platform({options.dataDirectory, options.bundle}, downloadLimits);
    quorvel::core::FileLog::SetPath(platform.DataDirectory() / kLogFileName);
    int status = 0;
    {
      quorvel::app::DesktopApp desktop(platform);
      if (options.width > 0) desktop.Window()->setWidth(options.width);
      if (options.height > 0) desktop.Window()->setHeight(options.height);
      QObject::connect(&desktop.Lifetime(), &quorvel::app::DesktopLifetime::exitRequested,
                       [](int code) { QCoreApplication::exit(code); });
      // Declared after the window, so it is destroyed before it and its callback cannot reach a
      // window that is gone.
      quorvel::desktop::CloseSignals signals([&desktop] { desktop.RequestClose(); });
      if (qEnvironmentVariableIntValue(kExitAfterFirstFrameVariable) == 1) ExitAfterFirstFrame(*desktop.Window());
      status = QGuiApplication::exec();
    }
    // The block above has already destroyed the window and its signal handling, so nothing of them
    // still uses the services when they shut down.
    quorvel::app::AppServices::Shutdown();
    return status;
  } catch (const std::exception& error) {
    std::cerr << "quorvel: " << error.what() << "\n";
    return 1;
  }
}
