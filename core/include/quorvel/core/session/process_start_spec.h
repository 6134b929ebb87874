#pragma once
// How to start the hosted server: executable, argument vector, working directory and the variables set on top
// of the inherited environment.
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel::core {

struct ProcessStartSpec {
  std::string fileName;                // absolute path of the executable
  std::vector<std::string> arguments;  // each one element of the argument vector, never quoted
  std::string workingDirectory;
  std::map<std::string, std::string> environment;  // added to, or replacing, inherited variables

  friend bool operator==(const ProcessStartSpec&, const ProcessStartSpec&) = default;
  std::string ToString() const;
  friend std::ostream& operator<<(std::ostream& os, const ProcessStartSpec& v) { return os << v.ToString(); }
};

}  // namespace quorvel::core
