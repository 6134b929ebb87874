#pragma once
// SIGINT and SIGTERM as a close request of the window: the handler only writes a byte to a pipe, and the event
// loop reads it and asks the window to close, which stops a running server gracefully first.
#include <QObject>
#include <functional>

class QSocketNotifier;

namespace quorvel::desktop {

class CloseSignals : public QObject {
 public:
  explicit CloseSignals(std::function<void()> onSignal, QObject* parent = nullptr);
  ~CloseSignals() override;

 private:
  std::function<void()> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace quorvel::desktop
