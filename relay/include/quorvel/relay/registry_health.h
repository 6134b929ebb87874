#pragma once
// Whether the relay's registry can be used, as the calls the relay makes show it: it cannot once a call fails,
// and it can again once every kind of call that failed meanwhile has succeeded since. A call of another kind
// that succeeds says nothing about those: reads go on while writes fail on a full file system, and a call that
// needs no file succeeds while the file is damaged. Each kind is tried again in the relay's own time (owed marks,
// the next hello, the next count).
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace quorvel::relay {

class RegistryHealth {
 public:
  // A call of kind `what` failed; true when the registry counted as usable until now.
  bool Failed(std::string_view what) {
    const bool wasUsable = failing_.empty();
    failing_.emplace(what);
    return wasUsable;
  }
  // A call of kind `what` succeeded; true when it was the last kind that failed: usable again.
  bool Succeeded(std::string_view what) {
    const auto found = failing_.find(what);
    if (found == failing_.end()) return false;
    failing_.erase(found);
    return failing_.empty();
  }
  bool Usable() const { return failing_.empty(); }

 private:
  std::set<std::string, std::less<>> failing_;
};

}  // namespace quorvel::relay
