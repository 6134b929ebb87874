#pragma once
// What the benchmarks that start programs of the build share: the environment a child gets, and the end of a
// log to show when a child failed.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quorvel::bench {

// This program's environment with `own` ("NAME=value") in place of the variables of the same names and without
// the variables named in `dropped`.
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& own,
                                                 const std::vector<std::string>& dropped = {}) {
  std::vector<std::string> result = own;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const auto same = [&](const std::string& variable) { return variable.substr(0, variable.find('=')) == name; };
    if (std::none_of(own.begin(), own.end(), same) && std::none_of(dropped.begin(), dropped.end(), same)) {
      result.emplace_back(text);
    }
  }
  return result;
}

// The last 2000 characters of a file (all of a shorter one).
inline std::string Tail(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

}  // namespace quorvel::bench
