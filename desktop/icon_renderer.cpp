// quorvel-icons: renders the application icon to PNGs for the desktop entry, one per size, in the directory layout
// of the hicolor icon theme: OUTDIR/hicolor/<N>x<N>/apps/quorvel.png.
#include <CLI/CLI.hpp>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QString>
#include <exception>
#include <iostream>
#include <string>

#include "app_icon.h"

namespace {

constexpr const char* kIconFileName = "quorvel.png";

// Writes every size; the first file that cannot be written ends the run with a message.
int WriteIcons(const QString& outputDirectory) {
  for (int size : quorvel::app::AppIconSizes()) {
    const QString directory = QDir(outputDirectory).filePath(QStringLiteral("hicolor/%1x%1/apps").arg(size));
    if (!QDir().mkpath(directory)) {
      std::cerr << "quorvel-icons: cannot create the directory " << directory.toStdString() << "\n";
      return 1;
    }
    const QString file = QDir(directory).filePath(QLatin1String(kIconFileName));
    if (!quorvel::app::RenderAppIcon(size).save(file, "PNG")) {
      std::cerr << "quorvel-icons: cannot write " << file.toStdString() << "\n";
      return 1;
    }
    std::cout << file.toStdString() << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string outputDirectory;
  CLI::App cli{
      "Renders the Quorvel application icon to PNGs, one per size, as OUTDIR/hicolor/<N>x<N>/apps/quorvel.png"};
  cli.add_option("OUTDIR", outputDirectory, "Where the hicolor directory is written (made if missing)")->required();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return cli.exit(error);
  }
  // Drawing needs a Qt application but no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  try {
    return WriteIcons(QString::fromStdString(outputDirectory));
  } catch (const std::exception& error) {
    std::cerr << "quorvel-icons: " << error.what() << "\n";
    return 1;
  }
}
