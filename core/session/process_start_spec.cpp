#include "quorvel/core/session/process_start_spec.h"

#include <nlohmann/json.hpp>

namespace quorvel::core {

std::string ProcessStartSpec::ToString() const {
  const nlohmann::ordered_json shown = {{"fileName", fileName},
                                        {"arguments", arguments},
                                        {"workingDirectory", workingDirectory},
                                        {"environment", environment}};
  return "ProcessStartSpec " + shown.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quorvel::core
