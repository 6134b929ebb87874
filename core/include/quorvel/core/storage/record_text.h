#pragma once
// The diagnostic text form of a record: `Profile { id = "2f1c9a0b7d3e", name = "Blue Harbor", ... }`.
// Records holding a secret write their own text form instead.
#include <string>
#include <string_view>

#include "quorvel/core/storage/json_format.h"

namespace quorvel::core {

template <json::JsonRecord Record>
std::string RecordText(std::string_view typeName, const Record& record) {
  std::string text(typeName);
  text += " {";
  bool first = true;
  json::ForEachField(record, [&](std::string_view name, const auto& member) {
    text += first ? " " : ", ";
    first = false;
    text += name;
    text += " = ";
    text += json::ToJson<json::JsonFileOptions>(member).dump(-1, ' ', false, json::Json::error_handler_t::replace);
  });
  text += " }";
  return text;
}

}  // namespace quorvel::core
