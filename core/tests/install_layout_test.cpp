#include "quorvel/core/services/install_layout.h"

#include <gtest/gtest.h>

#include "temporary_directory.h"

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;
using testing::WriteText;

void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  WriteText(file, "x");
}

// The same rule finds the files of a build tree and of an installation unpacked anywhere.
TEST(InstallLayoutTest, FindsTheFilesOfABuildTreeAndOfAnInstallation) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below the root
    std::optional<std::string> launcher;
    std::string bundle;
  };
  const Case cases[] = {
      {"build tree", {"bin/launcher", "bundle/runtime-bundle.zip"}, "bin/launcher", "bundle/runtime-bundle.zip"},
      {"installation",
       {"lib/quorvel/launcher", "share/quorvel/runtime-bundle.zip"},
       "lib/quorvel/launcher",
       "share/quorvel/runtime-bundle.zip"},
      // Beside the program wins: a build tree in a folder that also holds an installation uses its own files.
      {"both",
       {"bin/launcher", "lib/quorvel/launcher", "bundle/runtime-bundle.zip", "share/quorvel/runtime-bundle.zip"},
       "bin/launcher",
       "bundle/runtime-bundle.zip"},
      // Nothing there: no launcher, and the bundle's installed place, for the error to name.
      {"nothing", {}, std::nullopt, "share/quorvel/runtime-bundle.zip"},
      // A folder in the launcher's place is not a launcher.
      {"folder", {"bin/launcher/inside"}, std::nullopt, "share/quorvel/runtime-bundle.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory root;
    fs::create_directories(root / "bin");
    for (const auto& file : c.files) Touch(root / file);
    const InstallLayout layout(root / "bin");
    const auto launcher = layout.FindCompanion(InstallLayout::kLauncherName);
    ASSERT_EQ(launcher.has_value(), c.launcher.has_value());
    if (launcher) {
      EXPECT_EQ(*launcher, root.Path() / *c.launcher);
    }
    EXPECT_EQ(layout.BundlePath(), root.Path() / c.bundle);
  }
}

TEST(InstallLayoutTest, ThisProgramLivesInItsOwnDirectory) {
  const InstallLayout layout = InstallLayout::OfThisProgram();
  EXPECT_TRUE(fs::exists(layout.ExecutableDirectory() / "core_tests"));
}

}  // namespace
}  // namespace quorvel::core
