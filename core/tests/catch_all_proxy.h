#pragma once
// Makes a ScriptedHttpServer on 127.0.0.1 the HTTP(S) proxy of this process for the life of the object, for every
// address but 127.0.0.1 itself. A request that should not have been made then arrives there (a plain request
// with the whole address as its path, an HTTPS one as CONNECT host:port) and can be counted, instead of looking
// up a name or leaving the machine. Set it up before the code under test starts its requests.
#include <string>

#include "scoped_environment.h"
#include "scripted_http_server.h"

namespace quorvel::core::testing {

class CatchAllProxy {
 public:
  explicit CatchAllProxy(const ScriptedHttpServer& server)
      : address_(server.Url("")),
        http_("http_proxy", address_.c_str()),
        https_("https_proxy", address_.c_str()),
        all_("all_proxy", address_.c_str()),
        // Both spellings: libcurl reads the lower-case one first, and the tests of a program may set either.
        direct_("no_proxy", kDirect),
        directUpper_("NO_PROXY", kDirect) {}

 private:
  static constexpr const char* kDirect = "127.0.0.1";

  std::string address_;
  ScopedEnvironment http_;
  ScopedEnvironment https_;
  ScopedEnvironment all_;
  ScopedEnvironment direct_;
  ScopedEnvironment directUpper_;
};

}  // namespace quorvel::core::testing
