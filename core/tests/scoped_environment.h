#pragma once
// An environment variable set or removed for the life of the object, and put back as it was afterwards. Only
// touches the environment when the value differs, so a test that needs the variable unset changes nothing in the
// usual case where it is.
#include <cstdlib>
#include <optional>
#include <string>

namespace quorvel::core::testing {

class ScopedEnvironment {
 public:
  // `value` null: the variable is removed.
  ScopedEnvironment(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value == nullptr ? !old_.has_value() : old_ == value) return;
    changed_ = true;
    Apply(value);
  }
  ~ScopedEnvironment() {
    if (changed_) Apply(old_ ? old_->c_str() : nullptr);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void Apply(const char* value) const {
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
  bool changed_ = false;
};

}  // namespace quorvel::core::testing
