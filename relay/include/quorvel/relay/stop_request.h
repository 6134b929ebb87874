#pragma once
// Passes one stop on to another: the callback of a std::stop_callback that asks `source` to stop.
#include <stop_token>

namespace quorvel::relay {

struct StopRequest {
  std::stop_source* source;
  void operator()() const { source->request_stop(); }
};

}  // namespace quorvel::relay
