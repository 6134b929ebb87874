#include "server_status_view.h"

#include "texts.h"

namespace quorvel::app {
namespace {

using namespace core;

// The part of the view that depends on the server state alone, or on preparation while starting. A
// null textKey means there is no status text.
struct ServerPicture {
  double progress = 0;
  const char* textKey = nullptr;
  bool indeterminate = false;
};

// Preparation counts only while the server is starting: 0.4 then shows as progress 0.4 with the
// preparing text, and without it the bar is indeterminate. A loading server reports its own
// progress and ignores the fraction.
ServerPicture PictureOf(const ServerState& state, std::optional<double> preparation) {
  if (std::holds_alternative<ServerStarting>(state)) {
    if (preparation) return {*preparation, "status_preparing", false};
    return {0, "status_starting", true};
  }
  if (const auto* loading = std::get_if<ServerLoading>(&state)) return {loading->progress, "status_loading", false};
  if (std::holds_alternative<ServerRunning>(state)) return {1.0, "status_running", false};
  if (std::holds_alternative<ServerStopping>(state)) return {0, "status_stopping", true};
  if (std::holds_alternative<ServerExited>(state)) return {0, "status_exited", false};
  return {};
}

QString TunnelTextOf(const TunnelState& state) {
  if (const auto* connecting = std::get_if<TunnelConnecting>(&state)) {
    switch (connecting->lastFailure) {
      case ConnectFailure::Unreachable: return Texts::Tr("tunnel_wait_unreachable");
      case ConnectFailure::KeyMismatch: return Texts::Tr("tunnel_wait_key");
      case ConnectFailure::Lost: return Texts::Tr("tunnel_wait_lost");
      // Without an earlier failure this is the first attempt, which has the text after the switch.
      case ConnectFailure::None: break;
    }
    return Texts::Tr("tunnel_wait_first");
  }
  if (std::holds_alternative<TunnelRefused>(state)) return Texts::Tr("tunnel_wait_refused");
  return {};
}

}  // namespace

ServerStatusView ServerStatusView::From(const SessionSnapshot& snapshot, std::optional<double> preparation) {
  const ServerState& s = snapshot.serverState;
  ServerStatusView view;
  view.isActive = IsActive(s);
  view.isRunning = std::holds_alternative<ServerRunning>(s);
  view.isBusy = view.isActive && !view.isRunning;
  view.isFailed = std::holds_alternative<ServerExited>(s);
  const ServerPicture picture = PictureOf(s, preparation);
  view.progress = picture.progress;
  view.statusText = picture.textKey ? Texts::Tr(picture.textKey) : QString();
  view.isIndeterminate = picture.indeterminate;
  view.showProgress = view.isBusy;
  if (snapshot.activeEntry) view.profileName = QString::fromStdString(snapshot.activeEntry->profile.name);
  if (auto address = snapshot.PublicAddress()) view.publicAddress = QString::fromStdString(*address);
  view.tunnelPending = view.isActive && (std::holds_alternative<TunnelConnecting>(snapshot.tunnelState) ||
                                         std::holds_alternative<TunnelRefused>(snapshot.tunnelState));
  if (view.tunnelPending) view.tunnelText = TunnelTextOf(snapshot.tunnelState);
  if (const auto* running = std::get_if<ServerRunning>(&s)) {
    view.occupancyText =
        QString::number(running->names.size()) + kOccupancySeparator + QString::number(running->capacity);
    for (const auto& name : running->names) view.names.append(QString::fromStdString(name));
  }
  view.kind = view.isRunning ? StatusKind::Running : view.isBusy ? StatusKind::Busy : StatusKind::Idle;
  return view;
}

// Built once from a default snapshot and kept for the life of the program, so the reference may be
// held.
const ServerStatusView& ServerStatusView::Initial() {
  static const ServerStatusView initial = From(SessionSnapshot{}, std::nullopt);
  return initial;
}

QString ServerStatusView::host() const {
  if (!publicAddress) return {};
  // Section 0 is the text before the first colon. An address without a colon is returned whole
  // here, and port() is then empty.
  return publicAddress->section(u':', 0, 0);
}

QString ServerStatusView::port() const {
  if (!publicAddress) return {};
  return publicAddress->section(u':', 1, 1);
}

}  // namespace quorvel::app
