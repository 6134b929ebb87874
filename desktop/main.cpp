// quorvel: the desktop application. One window that hosts a server for the internet through a relay.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <iostream>

#include "app.h"
#include "app_services.h"
#include "close_signals.h"
#include "desktop_lifetime.h"
#include "desktop_platform_services.h"
#include "quorvel/core/services/file_log.h"

namespace {

constexpr const char* kLogFileName = "quorvel.log";
constexpr const char* kExitAfterFirstFrameVariable = "QUORVEL_EXIT_AFTER_FIRST_FRAME";

struct Options {
  std::string dataDirectory;
  std::string bundle;
  std::string screenshot;
  int screenshotDelayMs = 1500;
  int width = 0;
  int height = 0;
};

// Saves the window as a PNG once start-up has had its time, then ends the program.
void ScheduleScreenshot(quorvel::app::DesktopApp& desktop, const Options& options) {
  QTimer::singleShot(options.screenshotDelayMs, [&desktop, path = QString::fromStdString(options.screenshot)] {
    const bool saved = desktop.Window()->grabWindow().save(path);
    if (!saved) std::cerr << "quorvel: could not save the screenshot to " << path.toStdString() << "\n";
    QCoreApplication::exit(saved ? 0 : 1);
  });
}

// For start-up timing (bench/startup_bench): prints "first frame" once the window's first frame is out, then
// ends the program as a normal exit would.
void ExitAfterFirstFrame(QQuickWindow& window) {
  QObject::connect(
      &window, &QQuickWindow::frameSwapped, QCoreApplication::instance(),
      [] {
        std::fputs("first frame\n", stdout);
        std::fflush(stdout);
        QCoreApplication::exit(0);
      },
      Qt::SingleShotConnection);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of our output that has gone away must not end the program mid-stop.
  ::signal(SIGPIPE, SIG_IGN);

  // The program's own options are read before Qt starts, so that --help works without a display; Qt's options
  // (-platform, ...) pass through to it.
  Options options;
  CLI::App cli{"Quorvel: host a server from this computer for people on the internet"};
  cli.set_version_flag("--version", QUORVEL_VERSION);
  cli.add_option("--data-dir", options.dataDirectory,
                 "Where profiles, settings and the runtime live (default: $XDG_DATA_HOME/quorvel)");
  cli.add_option("--bundle", options.bundle, "Runtime bundle to unpack (default: the one installed with quorvel)");
  cli.add_option("--screenshot", options.screenshot, "Save the window as a PNG after start-up, then exit");
  cli.add_option("--screenshot-delay-ms", options.screenshotDelayMs, "How long to wait before the screenshot")
      ->check(CLI::Range(0, 60000));
  cli.add_option("--width", options.width, "Window width in pixels")->check(CLI::Range(400, 10000));
  cli.add_option("--height", options.height, "Window height in pixels")->check(CLI::Range(520, 10000));
  cli.footer("The relay is $QUORVEL_RELAY (host:port#pin) when it is set, else the built-in one.\n"
             "SIGINT and SIGTERM close the window: a running server is stopped gracefully first.\n"
             "QUORVEL_EXIT_AFTER_FIRST_FRAME=1 prints 'first frame' once the window is drawn, then exits.");
  cli.allow_extras();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return cli.exit(error);
  }
  const auto extras = cli.remaining();
  const bool platformGiven = std::find(extras.begin(), extras.end(), "-platform") != extras.end();
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !platformGiven) {
    std::cerr << "quorvel: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); to host from a terminal, use "
                 "quorvel-host\n";
    return 1;
  }
  QGuiApplication application(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("quorvel"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Quorvel"));
  QGuiApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));
  // What neither this program nor Qt took is a mistake worth saying.
  for (const std::string& extra : cli.remaining()) {
    if (QCoreApplication::arguments().contains(QString::fromStdString(extra))) {
      std::cerr << "quorvel: unknown option " << extra << " (see quorvel --help)\n";
      return 2;
    }
  }

  try {
    quorvel::desktop::DesktopPlatformServices platform(
        {options.dataDirectory, options.bundle});
    quorvel::core::FileLog::SetPath(platform.DataDirectory() / kLogFileName);
    int status = 0;
    {
      quorvel::app::DesktopApp desktop(platform);
      if (options.width > 0) desktop.Window()->setWidth(options.width);
      if (options.height > 0) desktop.Window()->setHeight(options.height);
      QObject::connect(&desktop.Lifetime(), &quorvel::app::DesktopLifetime::exitRequested,
                       [](int code) { QCoreApplication::exit(code); });
      quorvel::desktop::CloseSignals signals([&desktop] { desktop.RequestClose(); });
      if (!options.screenshot.empty()) ScheduleScreenshot(desktop, options);
      if (qEnvironmentVariableIntValue(kExitAfterFirstFrameVariable) == 1) ExitAfterFirstFrame(*desktop.Window());
      status = QGuiApplication::exec();
    }
    quorvel::app::AppServices::Shutdown();
    return status;
  } catch (const std::exception& error) {
    std::cerr << "quorvel: " << error.what() << "\n";
    return 1;
  }
}
