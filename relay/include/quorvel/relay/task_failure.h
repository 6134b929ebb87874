#pragma once
// What the relay makes of a piece of its work that ended with an exception: a cancellation is how work is ended
// on purpose and says nothing; any other failure is told by its text.
#include <exception>
#include <string>

namespace quorvel::relay {

bool IsCancellation(std::exception_ptr error);
std::string TextOf(std::exception_ptr error);

}  // namespace quorvel::relay
