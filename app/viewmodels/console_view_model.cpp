#include "console_view_model.h"

#include <QMetaObject>

namespace quorvel::app {

int ConsoleLines::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant ConsoleLines::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  if (role == LineRole || role == Qt::DisplayRole) return lines_[static_cast<std::size_t>(index.row())];
  return {};
}

QHash<int, QByteArray> ConsoleLines::roleNames() const { return {{LineRole, "line"}}; }

QString ConsoleLines::lineAt(int row) const {
  return row >= 0 && row < count() ? lines_[static_cast<std::size_t>(row)] : QString();
}

void ConsoleLines::Append(std::vector<QString> added) {
  if (added.empty()) return;
  // Only the newest kMaxLines of a large batch can ever be shown.
  std::size_t skip = added.size() > kMaxLines ? added.size() - kMaxLines : 0;
  const std::size_t incoming = added.size() - skip;
  // Never more than the rows held, as incoming is at most kMaxLines. With a limit of 5, 4 rows
  // held and 3 added, overflow is 2: rows 0 and 1 go, and the new lines become rows 2 to 4. With 7
  // added, skip is 2 and all 4 old rows go.
  const std::size_t overflow = lines_.size() + incoming > kMaxLines ? lines_.size() + incoming - kMaxLines : 0;
  if (overflow > 0) {
    beginRemoveRows({}, 0, static_cast<int>(overflow) - 1);
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(overflow));
    endRemoveRows();
  }
  const int first = count();
  beginInsertRows({}, first, first + static_cast<int>(incoming) - 1);
  for (std::size_t i = skip; i < added.size(); ++i) lines_.push_back(std::move(added[i]));
  endInsertRows();
  Q_EMIT countChanged();
}

ConsoleViewModel::ConsoleViewModel(core::SessionManager& manager, QObject* parent)
    : QObject(parent), manager_(manager), lines_(new ConsoleLines(this)), flushTimer_(new QTimer(this)) {
  flushTimer_->setSingleShot(true);
  flushTimer_->setInterval(kFlushIntervalMs);
  connect(flushTimer_, &QTimer::timeout, this, [this] { FlushPending(); });
  submit_ = new Command(
      this, [this](const QVariant&) { Submit(); }, [this] { return !input_.trimmed().isEmpty(); });
  // The buffer and the subscription are taken together, so a line printed meanwhile shows exactly once.
  auto follow = manager_.Supervisor().FollowOutput([this](const std::string& line) { OnOutputLine(line); });
  outputSubscription_ = std::move(follow.subscription);
  std::vector<QString> buffered;
  buffered.reserve(follow.buffered.size());
  for (const auto& line : follow.buffered) buffered.push_back(QString::fromStdString(line));
  lines_->Append(std::move(buffered));
}

// Unsubscribes before the members go, because the callback uses pendingGate_ and pending_.
ConsoleViewModel::~ConsoleViewModel() { outputSubscription_.Reset(); }

void ConsoleViewModel::setInput(const QString& value) {
  if (input_ == value) return;
  input_ = value;
  Q_EMIT inputChanged();
  submit_->RaiseCanExecuteChanged();
}

void ConsoleViewModel::Submit() {
  // Sent as typed, since trimming only decides whether there is anything to send. If this throws,
  // the input stays in place and the command reports the failure.
  manager_.Supervisor().SendCommand(input_.toStdString());
  setInput(QString());
}

void ConsoleViewModel::detach() { outputSubscription_.Reset(); }

void ConsoleViewModel::OnOutputLine(const std::string& line) {
  bool first = false;
  {
    std::lock_guard lock(pendingGate_);
    first = pending_.empty();
    pending_.push_back(line);
    if (pending_.size() > static_cast<std::size_t>(ConsoleLines::kMaxLines)) pending_.pop_front();
  }
  if (first) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (!flushTimer_->isActive()) flushTimer_->start();
        },
        Qt::QueuedConnection);
  }
}

void ConsoleViewModel::FlushPending() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(pendingGate_);
    // Swapping keeps the lock short, so converting the text does not hold up the thread that
    // delivers output.
    taken.swap(pending_);
  }
  if (taken.empty()) return;
  std::vector<QString> batch;
  batch.reserve(taken.size());
  for (const auto& line : taken) batch.push_back(QString::fromStdString(line));
  lines_->Append(std::move(batch));
  Q_EMIT lineAppended();
}

}  // namespace quorvel::app
