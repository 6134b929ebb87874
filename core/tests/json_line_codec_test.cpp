/*
 * Shows how a record travels as one marked line inside ordinary console output. Encode puts a
 * marker before the compact JSON form, and TryDecode looks for the marker and parses what follows
 * it. Text without a marker, or with something undecodable behind it, gives an empty result
 * instead of an exception.
 */
#include "quorvel/core/storage/json_line_codec.h"

#include <gtest/gtest.h>

#include <optional>

namespace quorvel::core {
namespace {

struct Progress {
  std::string kind;
  std::optional<double> progress;
  std::optional<std::string> text;
  friend bool operator==(const Progress&, const Progress&) = default;
};

}  // namespace

// Has to stand outside the unnamed namespace, since a specialisation must be in a namespace
// enclosing its template.
template <>
struct json::RecordFields<Progress> {
  static constexpr std::tuple kFields{Field{"kind", &Progress::kind}, Field{"progress", &Progress::progress},
                                      Field{"text", &Progress::text}};
};

namespace {

TEST(JsonLineCodec, EncodesTheMarkerAndOneLineWithoutAbsentFields) {
  const std::string line = JsonLineCodec::Encode(Progress{"loading", 0.5, std::nullopt});
  EXPECT_EQ(line, std::string(JsonLineCodec::kMarker) + R"({"kind":"loading","progress":0.5})");
}

TEST(JsonLineCodec, DecodesALineWithTextBeforeTheMarker) {
  const std::string line = "[12:00:01] " + JsonLineCodec::Encode(Progress{"ready", std::nullopt, "Title"});
  EXPECT_EQ(JsonLineCodec::TryDecode<Progress>(line), (Progress{"ready", std::nullopt, "Title"}));
}

TEST(JsonLineCodec, GivesNothingForWhatDoesNotDecode) {
  EXPECT_FALSE(JsonLineCodec::TryDecode<Progress>("plain console text"));
  EXPECT_FALSE(JsonLineCodec::TryDecode<Progress>(std::string(JsonLineCodec::kMarker) + "{broken"));
  // null after the marker is valid JSON but carries no record, so it gives nothing rather than a
  // Progress with defaults.
  EXPECT_FALSE(JsonLineCodec::TryDecode<Progress>(std::string(JsonLineCodec::kMarker) + "null"));
  EXPECT_FALSE(JsonLineCodec::TryDecode<Progress>(std::string(JsonLineCodec::kMarker) + R"({"kind": 5})"));
  EXPECT_FALSE(JsonLineCodec::TryDecode<Progress>(std::string(JsonLineCodec::kMarker)));
}

TEST(JsonLineCodec, UsesTheFirstMarker) {
  const std::string marker(JsonLineCodec::kMarker);
  // The marker also appears inside the text member. Starting at the last one would leave just the
  // closing quote and brace to parse.
  EXPECT_EQ(JsonLineCodec::TryDecode<Progress>(marker + R"({"kind":"a","text":")" + marker + R"("})")->text, marker);
}

}  // namespace
}  // namespace quorvel::core
