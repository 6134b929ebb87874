/*
 * Runs the lobby from start to exit around one io_context. Run first prepares the configuration
 * and data file, then opens the port, and only then starts the signal wait, autosave and console
 * input, so their handlers can rely on a loaded store and an existing lobby. A signal and the
 * shutdown command both lead to Shutdown, which saves, stops the lobby, cancels the timers and
 * ends the io_context after a grace period. Handlers run inside io_.run(), on the thread that
 * called Run, so they share shuttingDown_ and the store without locks.
 */
#include "demo_server.h"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

#include "console_input.h"
#include "contract.h"

namespace quorvel::demo {
namespace {

constexpr std::string_view kCommandList = "list, say TEXT, kick NAME, help, shutdown";

// For "\t say hi " the first kept index is 2 and the last is 7, so 7 - 2 + 1 = 6 characters
// remain: "say hi". Text of only blanks gives an empty view. The result points into the argument
// and must not outlive it.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// store_ reads the member options_, since the parameter has been moved from by then; options_ must
// therefore stay declared before store_.
DemoServer::DemoServer(DemoOptions options, ConsoleOutput& console)
    : options_(std::move(options)), console_(console), store_(options_.dataFile) {}

int DemoServer::Run() {
  // The data file comes first: if it cannot be used, the port is never opened.
  if (!Prepare() || !OpenLobby()) return 1;

  // Shutdown cancels this wait, which then completes with an error and does nothing.
  signals_.async_wait([this](std::error_code error, int) {
    if (!error) Shutdown();
  });
  asio::co_spawn(io_, AutosaveLoop(), asio::detached);
  ArmTestExit();
  // Created after the lobby exists, because HandleCommand uses lobby_ without checking it. Lines
  // typed before io_.run() wait in the io_context.
  ConsoleInput input(
      io_.get_executor(), [this](const std::string& line) { HandleCommand(line); },
      [this] { console_.Line(fmt::format("command too long (limit {} bytes); ignored", kMaxCommandBytes)); });

  console_.Line(fmt::format("lobby \"{}\" ready on 127.0.0.1:{} for {} clients", SanitiseOutsideText(title_),
                            options_.port, options_.capacity));
  console_.ReadyEvent(title_, options_.capacity);
  io_.run();
  return exitCode_;
}

// Reads the configuration and loads (or creates) the data file, reporting loading progress.
bool DemoServer::Prepare() {
  config_ = LoadServerConfig(options_.configDirectory);
  for (const auto& warning : config_.warnings) console_.Line("configuration: " + SanitiseOutsideText(warning));
  // The configured title wins; the profile name fills in when it is empty.
  title_ = config_.title.empty() ? options_.profileName : config_.title;
  console_.Line(SanitiseOutsideText(
      fmt::format("quorvel-demo-server: profile \"{}\" (option-a {}, option-b {}, option-c {}{}), data file {}",
                  options_.profileName, options_.optionA, options_.optionB, options_.optionC,
                  options_.extra.empty() ? "" : ", extra \"" + options_.extra + "\"", options_.dataFile.string())));
  if (!options_.logDirectory.empty()) {
    std::error_code error;
    std::filesystem::create_directories(options_.logDirectory, error);
  }
  try {
    store_.LoadOrCreate([this](double fraction) { console_.LoadingEvent(fraction); },
                        [this](const std::string& line) { console_.Line(line); });
    // Saved at once, so the start is counted even if the process later crashes, and a file that
    // cannot be written is noticed before clients can connect.
    ++store_.Counters().starts;
    store_.Save();
  } catch (const std::exception& error) {
    console_.Line(fmt::format("cannot use the data file: {}", error.what()));
    return false;
  }
  const auto& counters = store_.Counters();
  console_.Line(fmt::format("start {} of this lobby; {} joins and {} messages so far", counters.starts, counters.joins,
                            counters.messages));
  return true;
}

bool DemoServer::OpenLobby() {
  // Each step runs only if the one before succeeded, so `error` still holds the first failure at
  // the end. Binding to the loopback address keeps the lobby reachable from this machine only, and
  // reuse_address lets a restarted server bind while old connections linger in TIME_WAIT.
  asio::ip::tcp::acceptor acceptor(io_);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options_.port);
  std::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    console_.Line(fmt::format("cannot listen on 127.0.0.1:{}: {}", options_.port, error.message()));
    return false;
  }
  lobby_.emplace(std::move(acceptor), title_, options_.capacity, config_, store_, console_);
  asio::co_spawn(io_, lobby_->Listen(), asio::detached);
  return true;
}

void DemoServer::HandleCommand(const std::string& input) {
  const std::string_view line = Trim(input);
  if (line.empty() || shuttingDown_) return;
  const auto space = line.find(' ');
  const std::string_view verb = line.substr(0, space);
  // "say  hello there" splits at the first space into the verb "say" and, after trimming, "hello
  // there"; spaces inside the rest are kept.
  const std::string_view rest = space == std::string_view::npos ? std::string_view{} : Trim(line.substr(space));
  if (verb == contract::kShutdownCommand) {
    if (options_.testIgnoreShutdown) {
      console_.Line("shutdown ignored (--test-ignore-shutdown)");
    } else {
      Shutdown();
    }
  } else if (verb == "list") {
    console_.Line(lobby_->Describe());
  } else if (verb == "say") {
    if (rest.empty())
      console_.Line("usage: say TEXT");
    else
      lobby_->Say(rest);
  } else if (verb == "kick") {
    if (rest.empty())
      console_.Line("usage: kick NAME");
    else if (lobby_->Kick(rest))
      console_.Line(fmt::format("kicked {}", rest));
    else
      console_.Line(SanitiseOutsideText(fmt::format("nobody named {} is here", rest)));
  } else if (verb == "help") {
    console_.Line(fmt::format("commands: {}", kCommandList));
  } else {
    console_.Line(SanitiseOutsideText(fmt::format("unknown command \"{}\"; commands: {}", verb, kCommandList)));
  }
}

// Runs once, however many signals or commands arrive. A failed save does not stop the shutdown; it
// only turns the exit code into 1.
void DemoServer::Shutdown() {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  try {
    store_.Save();
    console_.Line(fmt::format("saved {} messages to {}", store_.History().size(), store_.Path().string()));
  } catch (const std::exception& error) {
    console_.Line(fmt::format("could not save the data file: {}", error.what()));
    exitCode_ = 1;
  }
  lobby_->Stop("The server is shutting down. Goodbye.");
  std::error_code ignored;
  // The cancelled waits complete with an error, on which their handlers return without acting.
  signals_.cancel(ignored);
  autosave_.cancel();
  testExit_.cancel();
  console_.Line("shut down");
  // The io_context keeps running for this period, so that writes still pending can go out;
  // stopping at once would cut them off.
  grace_.expires_after(kShutdownGrace);
  grace_.async_wait([this](std::error_code) { io_.stop(); });
}

asio::awaitable<void> DemoServer::AutosaveLoop() {
  for (;;) {
    autosave_.expires_after(kAutosaveInterval);
    std::error_code error;
    co_await autosave_.async_wait(asio::redirect_error(asio::use_awaitable, error));
    // The flag is needed besides the error: if the timer had already expired when Shutdown
    // cancelled it, the wait completes without one.
    if (error || shuttingDown_) co_return;
    if (!store_.Dirty()) continue;
    try {
      // A failure is caught here so that it does not end the loop; the store stays dirty and the
      // next round retries.
      store_.Save();
      console_.Line(fmt::format("autosaved {} messages", store_.History().size()));
    } catch (const std::exception& failure) {
      console_.Line(fmt::format("autosave failed: {}", failure.what()));
    }
  }
}

// --test-exit-code: end abruptly, as a crash would, without saving.
void DemoServer::ArmTestExit() {
  if (!options_.testExitCode) return;
  // Even with a delay of 0 the handler runs only inside io_.run(), after the ready lines have been
  // printed.
  testExit_.expires_after(std::chrono::milliseconds(options_.testExitAfterMs));
  testExit_.async_wait([this](std::error_code error) {
    if (error) return;
    console_.Line(fmt::format("test switch: exiting with code {}", *options_.testExitCode));
    // _Exit skips the usual flushing of stdio buffers, so the line above could otherwise be lost.
    std::fflush(nullptr);
    std::_Exit(*options_.testExitCode);
  });
}

}  // namespace quorvel::demo
