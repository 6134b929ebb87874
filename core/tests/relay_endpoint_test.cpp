// Which relay is chosen: --relay, then QUORVEL_RELAY, then the relay setting, then the built-in relay. A malformed
// value stops the choice with Parse's text after where it came from; it never gives way to a lower level.
#include "quorvel/core/tunnel/relay_endpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "relay_parse_text.h"
#include "scoped_environment.h"

namespace quorvel::core {
namespace {

using testing::ParseText;
using testing::ScopedEnvironment;

constexpr const char* kVariable = "QUORVEL_RELAY";

// A well-formed pin: 32 bytes in base64 (the last character before the padding keeps its low bits clear).
std::string Pin(char fill) { return std::string(42, fill) + "A="; }

// Each level has its own host, port and pin, so an endpoint in a result shows which level it came
// from.
const std::string kCommandLine = "cli.example:1001#" + Pin('C');
const std::string kVariableValue = "env.example:1002#" + Pin('E');
const std::string kSetting = "set.example:1003#" + Pin('S');

// Wraps the expected message in its own type, so that a case holds either an endpoint or a refusal
// and the loop can tell them apart.
struct Refused {
  std::string message;
};

// The variable is a borrowed pointer, so the string behind it must outlive the case. That is why
// the malformed values in the test are named locals and not temporaries.
struct Case {
  const char* name;
  std::optional<std::string> commandLine;
  const char* variable;  // null: unset
  std::string setting;
  std::variant<RelayEndpoint, Refused> expected;
};

TEST(RelayChoiceTest, EachLevelWinsOverTheOnesBelowAndAMalformedValueStopsTheChoice) {
  // Each of these breaks one part: a port of 0, no pin, a pin of only 3 bytes ("AAAA" in base64)
  // instead of 32, and an empty host. Their hosts and ports otherwise match the level they are
  // used at.
  const std::string badPort = "cli.example:0#" + Pin('C');
  const std::string noPin = "env.example:1002";
  const std::string shortPin = "set.example:1003#AAAA";
  const std::string noHost = ":1003#" + Pin('S');
  const Case cases[] = {
      {"nothing given: the built-in relay", std::nullopt, nullptr, "", RelayEndpoint::DefaultRelay()},
      {"the setting", std::nullopt, nullptr, kSetting, RelayEndpoint::Parse(kSetting)},
      {"an empty variable counts as unset", std::nullopt, "", kSetting, RelayEndpoint::Parse(kSetting)},
      {"the variable over the setting", std::nullopt, kVariableValue.c_str(), kSetting,
       RelayEndpoint::Parse(kVariableValue)},
      {"the command line over both", kCommandLine, kVariableValue.c_str(), kSetting,
       RelayEndpoint::Parse(kCommandLine)},
      {"a malformed command line", badPort, kVariableValue.c_str(), kSetting,
       Refused{"--relay: " + ParseText(badPort)}},
      {"a malformed variable, not the setting instead", std::nullopt, noPin.c_str(), kSetting,
       Refused{"QUORVEL_RELAY: " + ParseText(noPin)}},
      {"a malformed variable, not the built-in relay instead", std::nullopt, noPin.c_str(), "",
       Refused{"QUORVEL_RELAY: " + ParseText(noPin)}},
      {"a malformed setting, not the built-in relay instead", std::nullopt, nullptr, shortPin,
       Refused{"setting relay: " + ParseText(shortPin)}},
      {"a setting without a host", std::nullopt, "", noHost, Refused{"setting relay: " + ParseText(noHost)}},
      {"a malformed variable below the command line is not read", kCommandLine, "garbage", "",
       RelayEndpoint::Parse(kCommandLine)},
      {"a malformed setting below the variable is not read", std::nullopt, kVariableValue.c_str(), "garbage",
       RelayEndpoint::Parse(kVariableValue)},
      {"a malformed setting below the command line is not read", kCommandLine, nullptr, "garbage",
       RelayEndpoint::Parse(kCommandLine)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case before Choose runs, because Choose reads the variable from the
    // process environment and is not handed it.
    ScopedEnvironment variable(kVariable, c.variable);
    // Converted by hand because Choose takes a view. The view points into the case, which outlives
    // the call.
    const auto commandLine = c.commandLine ? std::optional<std::string_view>(*c.commandLine) : std::nullopt;
    // The type held by the variant picks the check: an endpoint must be chosen, a refusal must
    // throw.
    if (const auto* expected = std::get_if<RelayEndpoint>(&c.expected)) {
      EXPECT_EQ(RelayEndpoint::Choose(commandLine, c.setting), *expected);
    } else {
      try {
        // Kept in a variable so that, if nothing is thrown, the failure shows which relay was
        // chosen.
        const RelayList chosen = RelayEndpoint::Choose(commandLine, c.setting);
        ADD_FAILURE() << "chose " << chosen;
      } catch (const std::invalid_argument& e) {
        // The whole message is compared, so both the level's name in front and Parse's own text
        // must be right. A malformed variable gives "QUORVEL_RELAY: " followed by what Parse says
        // about that value.
        EXPECT_EQ(std::string(e.what()), std::get<Refused>(c.expected).message);
      }
    }
  }
}

// The levels above the setting, for a program that chooses the setting's level later (at each start).
TEST(RelayChoiceTest, TheOverrideIsTheCommandLineElseTheVariableElseNothing) {
  {
    ScopedEnvironment variable(kVariable, nullptr);
    // Empty means that neither level gave a value, so the caller goes on to the setting. It does
    // not mean the built-in relay.
    EXPECT_FALSE(RelayEndpoint::Override(std::nullopt).has_value());
    EXPECT_EQ(RelayEndpoint::Override(kCommandLine), RelayEndpoint::Parse(kCommandLine));
  }
  {
    ScopedEnvironment variable(kVariable, "");
    // An empty variable must act like an unset one. Parsing it would throw and block the setting
    // below it.
    EXPECT_FALSE(RelayEndpoint::Override(std::nullopt).has_value());
  }
  {
    ScopedEnvironment variable(kVariable, kVariableValue.c_str());
    EXPECT_EQ(RelayEndpoint::Override(std::nullopt), RelayEndpoint::Parse(kVariableValue));
    // The command line wins while the variable is set to a valid relay, so the two checks here
    // differ only in the argument.
    EXPECT_EQ(RelayEndpoint::Override(kCommandLine), RelayEndpoint::Parse(kCommandLine));
  }
  {
    ScopedEnvironment variable(kVariable, "garbage");
    // Returning empty here would look like no override at all, and the caller would quietly use
    // the setting.
    EXPECT_THROW(RelayEndpoint::Override(std::nullopt), std::invalid_argument);
  }
}

// What quorvel-relay prints for devices, an IPv6 address in brackets included, reads back as the relay.
TEST(RelayChoiceTest, ParseTakesTheLineTheRelayPrints) {
  EXPECT_EQ(RelayEndpoint::Parse("relay.example.net:9990#" + Pin('Q')),
            (RelayEndpoint{"relay.example.net", 9990, Pin('Q')}));
  // The brackets keep the colons of the address apart from the one before the port. They are not
  // part of the host, which reads back as 2001:db8::5 with port 443.
  EXPECT_EQ(RelayEndpoint::Parse("[2001:db8::5]:443#" + Pin('Q')), (RelayEndpoint{"2001:db8::5", 443, Pin('Q')}));
}

}  // namespace
}  // namespace quorvel::core
