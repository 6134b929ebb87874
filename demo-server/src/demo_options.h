#pragma once
// The demo server's command line: the contract's arguments plus the switches for tests.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::demo {

inline constexpr int kMaxCapacity = 1000;

struct DemoOptions {
  // From the contract.
  bool hosted = false;
  bool headless = false;
  bool eventLines = false;
  std::uint16_t port = 0;
  int capacity = 8;
  std::filesystem::path configDirectory;  // empty: no configuration file
  std::filesystem::path logDirectory;
  std::filesystem::path homeDirectory;
  std::filesystem::path dataFile;
  std::string profileName = "lobby";
  int optionA = 1;
  int optionB = 0;
  std::string optionC = "mixed";
  std::string extra;

  // Test switches.
  std::optional<int> testExitCode;
  int testExitAfterMs = 0;
  bool testIgnoreShutdown = false;
  int testGrandchildSeconds = 0;
  long testFloodLines = 0;

  bool help = false;
};

// A command line the server does not understand; the message names the offending argument.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Throws UsageError.
DemoOptions ParseOptions(std::span<const std::string_view> arguments);

std::string UsageText(std::string_view program);

}  // namespace quorvel::demo
