#include "runtime_preparation.h"

#include <unistd.h>

#include <cmath>
#include <string>

#include "quorvel/core/services/runtime_preparation.h"

namespace quorvel::cli {
namespace {

// The desktop host has one build of each version.
constexpr std::int64_t kVersionCode = 1;
constexpr int kBarWidth = 30;

// A bar redrawn in place on a terminal; a line per tenth elsewhere (logs, pipes).
class ProgressReport {
 public:
  explicit ProgressReport(std::ostream& out) : out_(out), terminal_(isatty(STDERR_FILENO) == 1) {}
  void operator()(double fraction) {
    int percent = static_cast<int>(std::lround(fraction * 100));
    if (terminal_) {
      int filled = static_cast<int>(fraction * kBarWidth);
      out_ << "\runpacking the runtime [" << std::string(static_cast<std::size_t>(filled), '#')
           << std::string(static_cast<std::size_t>(kBarWidth - filled), ' ') << "] " << percent << "%" << std::flush;
      if (fraction >= 1) out_ << '\n';
    } else if (percent / 10 != lastTenth_) {
      lastTenth_ = percent / 10;
      out_ << "unpacking the runtime: " << percent << "%" << std::endl;
    }
  }

 private:
  std::ostream& out_;
  bool terminal_;
  int lastTenth_ = -1;
};

}  // namespace

core::RuntimeLayout PrepareRuntime(const core::AppPaths& paths, const std::filesystem::path& bundle,
                                   const std::string& version, std::ostream& progress) {
  core::RuntimePreparation preparation(paths.Root(), paths.Root() / "cache",
                                       core::RuntimeBundleAsset::FromFile(bundle), version, kVersionCode);
  ProgressReport report(progress);
  std::filesystem::path runtime = preparation.PrepareRuntime([&report](double fraction) { report(fraction); });
  return core::RuntimeLayout::Load(runtime);
}

}  // namespace quorvel::cli
