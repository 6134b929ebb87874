/*
 * Runs the core's unpacking with a ProgressReport as its callback, notes the entries that were
 * skipped, and then loads the layout from the path the unpacking returned. The report lives on the
 * stack and is captured by reference, so it serves that one call only.
 */
#include "runtime_preparation.h"

#include <unistd.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "quorvel/core/services/runtime_preparation.h"
#include "terminal_text.h"

namespace quorvel::cli {
namespace {

constexpr int kBarWidth = 30;

// A bar redrawn in place on a terminal; a line per tenth elsewhere (logs, pipes).
class ProgressReport {
 public:
  // The form is chosen by looking at standard error, whichever stream is passed in.
  explicit ProgressReport(std::ostream& out) : out_(out), terminal_(isatty(STDERR_FILENO) == 1) {}
  void operator()(double fraction) {
    int percent = static_cast<int>(std::lround(fraction * 100));
    if (terminal_) {
      // The fraction must lie within 0 to 1, or one of the two lengths would be negative. The bar
      // rounds down: 0.99 draws 29 of 30 marks beside 99%.
      int filled = static_cast<int>(fraction * kBarWidth);
      out_ << "\runpacking the runtime [" << std::string(static_cast<std::size_t>(filled), '#')
           << std::string(static_cast<std::size_t>(kBarWidth - filled), ' ') << "] " << percent << "%" << std::flush;
      if (fraction >= 1) out_ << '\n';
    } else if (percent / 10 != lastTenth_) {
      // Starting from -1 lets 0% print; after 34% (tenth 3), 39% is silent and 40% prints again.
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
                                   const std::string& version, std::ostream& progress, std::stop_token cancel) {
  const auto preparation = core::RuntimePreparation::ForBundleFile(paths.Root(), bundle, version);
  ProgressReport report(progress);
  core::PreparationReport unpacked;
  std::filesystem::path runtime =
      preparation.PrepareRuntime([&report](double fraction) { report(fraction); }, cancel, &unpacked);
  if (!unpacked.skipped.empty()) {
    progress << "the runtime bundle has " << unpacked.skipped.size() << " entries that were left out:";
    for (const auto& entry : unpacked.skipped) progress << "\n  " << ForTerminal(entry);
    progress << std::endl;
  }
  return core::RuntimeLayout::Load(runtime);
}

}  // namespace quorvel::cli
