// How listing profiles grows with their number: List reads every profile file, so the cost per profile must
// stay flat. Lists 100 and 1,000 profiles and reports the time per profile at 1,000 over that at 100 (at most
// 1.3 is linear enough).
//
// The two sizes are measured in alternation and each keeps its fastest round, so that other work on the machine
// (which only ever adds time) weighs on neither side.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>

#include "quorvel/core/storage/profile_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::core::AppPaths;
using quorvel::core::Profile;
using quorvel::core::ProfileStore;

constexpr int kRounds = 40;

class ProfileDirectory {
 public:
  explicit ProfileDirectory(int count) : count_(count) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-profile-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    ProfileStore store{AppPaths(root_)};
    for (int i = 0; i < count; ++i) {
      Profile profile = Profile::New();
      profile.name = "Profile " + std::to_string(i);
      profile.extraArgument = "-seed " + std::to_string(i);
      store.Save(profile);
    }
  }
  ~ProfileDirectory() { std::filesystem::remove_all(root_); }

  // Lists once and keeps the time if it is the fastest so far.
  void Measure() {
    ProfileStore store{AppPaths(root_)};
    const auto start = Clock::now();
    const auto entries = store.List();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (entries.size() != static_cast<std::size_t>(count_)) throw std::runtime_error("profiles went missing");
    fastest_ = std::min(fastest_, seconds);
  }

  double SecondsPerProfile() const { return fastest_ / count_; }

  void Report() const {
    std::printf("profile_list_%d: %.3f ms (%.2f us per profile)\n", count_, fastest_ * 1e3, SecondsPerProfile() * 1e6);
  }

 private:
  int count_;
  std::filesystem::path root_;
  double fastest_ = std::numeric_limits<double>::infinity();
};

}  // namespace

int main() {
  ProfileDirectory hundred(100), thousand(1000);
  for (int round = 0; round < kRounds; ++round) {
    hundred.Measure();
    thousand.Measure();
  }
  hundred.Report();
  thousand.Report();
  std::printf("profile_list_scaling: %.2f\n", thousand.SecondsPerProfile() / hundred.SecondsPerProfile());
  return 0;
}
