/*
 * Turns SIGINT and SIGTERM into a callback that runs in the Qt event loop, free of the limits on
 * code in a signal handler. The two sides meet in one socket pair at file level, so only one
 * CloseSignals may exist at a time.
 */
#include "close_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <stdexcept>

namespace quorvel::desktop {
namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int) {
  // write can change errno under the code that the signal interrupted, so the old value is put
  // back.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(signalPipe[1], &byte, 1);  // a full pipe already holds a request
  errno = saved;
}

}  // namespace

CloseSignals::CloseSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
    throw std::runtime_error("cannot create the signal pipe");
  }
  notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char buffer[64];
    // Emptied before the callback, so signals that pile up give one call; the non-blocking read
    // ends the loop.
    while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    onSignal_();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Default handling comes back before the descriptors close, so that OnSignal has no closed one to
// write to.
CloseSignals::~CloseSignals() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

}  // namespace quorvel::desktop
