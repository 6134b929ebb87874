// Arbitrary bytes as the first frames of a device connection to a real relay (after TLS, which is not the
// relay's own code). Whatever arrives, the relay must refuse or serve it without crashing, hanging or keeping
// state for a connection that is gone.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl/context.hpp>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "quorvel/protocol/memory_pipe.h"
#include "quorvel/relay/relay_server.h"
#include "quorvel/relay/sqlite_registry.h"

using namespace quorvel;

namespace {

struct Relay {
  Relay() : dir(MakeDir()), tls(asio::ssl::context::tls_server), registry(dir / "relay.db", 41000, 41009, 32) {
    relay::RelayOptions options;
    options.publicBind = "127.0.0.1";
    options.portFirst = 41000;
    options.portLast = 41009;
    options.stateDir = dir;
    options.registrationBurst = 1 << 20;  // every input comes from one "address"; let hellos reach the registry
    server = std::make_unique<relay::RelayServer>(threads, options, tls, registry, log);
  }
  static std::filesystem::path MakeDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }
  std::filesystem::path dir;
  relay::RelayThreads threads{1};
  asio::io_context& io = threads.Main();
  asio::ssl::context tls;
  relay::SqliteRegistry registry;
  std::ostringstream log;
  std::unique_ptr<relay::RelayServer> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Relay relay;
  relay.log.str("");
  auto pipe = protocol::MakeMemoryPipe(relay.io.get_executor());
  auto& feeder = pipe.first;
  auto channel = std::make_unique<protocol::MessageChannel>(std::move(pipe.second));
  bool finished = false;
  asio::co_spawn(relay.io,
                 relay.server->HandleFirstFrameAsync(std::move(channel), "fuzz", std::chrono::milliseconds(200)),
                 [&finished](std::exception_ptr error) {
                   if (error) std::rethrow_exception(error);  // the relay must handle everything itself
                   finished = true;
                 });
  // The device sends its bytes and hangs up.
  asio::co_spawn(
      relay.io,
      [&]() -> asio::awaitable<void> {
        co_await feeder->WriteAllAsync(protocol::ByteView(data, size), {});
        co_await feeder->CloseAsync();
      },
      [](std::exception_ptr) {});
  relay.io.restart();
  relay.io.run_for(std::chrono::seconds(2));
  if (!finished) std::abort();  // a connection that is gone must not keep the relay busy
  if (relay.server->OnlineDevices() != 0) std::abort();
  return 0;
}
