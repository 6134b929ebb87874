#include "quorvel/relay/task_failure.h"

#include "quorvel/protocol/errors.h"

namespace quorvel::relay {

bool IsCancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const protocol::OperationCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string TextOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace quorvel::relay
