// The console: at most 400 lines, the oldest dropped first, no line shown twice when the console is opened
// again, and an empty command line sends nothing. The lines come from the real supervisor's buffer (its
// console echo works with no server running).
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_services.h"
#include "console_view_model.h"
#include "view_model_test_support.h"

namespace quorvel::app {
namespace {

using testing::ViewModelTest;
using testing::WaitFor;

QString Echo(int number) { return QStringLiteral("> line %1").arg(number); }

std::vector<QString> Shown(const ConsoleViewModel& console) {
  const auto& lines = console.lines()->Lines();
  return {lines.begin(), lines.end()};
}

// Every line shown once, in the order written.
void ExpectEachLineOnceInOrder(const std::vector<QString>& lines) {
  std::set<QString> seen;
  int previous = 0;
  for (const QString& line : lines) {
    EXPECT_TRUE(seen.insert(line).second) << "shown twice: " << line.toStdString();
    const int number = line.section(u' ', -1).toInt();
    EXPECT_GT(number, previous) << line.toStdString();
    previous = number;
  }
}

class ConsoleTest : public ViewModelTest {
 protected:
  void SetUp() override {
    QFuture<core::SessionManager*> started = Services().EnsureStartedAsync();
    ASSERT_TRUE(WaitFor([&] { return started.isFinished(); }));
    manager = started.result();
    ASSERT_NE(manager, nullptr);
  }

  // Puts "> line first" .. "> line last" into the supervisor's buffer.
  void Write(int first, int last) {
    for (int i = first; i <= last; ++i) manager->Supervisor().SendCommand("line " + std::to_string(i));
  }

  core::SessionManager* manager = nullptr;
};

TEST_F(ConsoleTest, AtMostFourHundredLinesAreShownAndTheOldestGoesFirst) {
  Write(1, 450);
  ConsoleViewModel console(*manager);
  ASSERT_EQ(console.lines()->count(), ConsoleLines::kMaxLines);
  EXPECT_EQ(console.lines()->rowCount(), 400);
  EXPECT_EQ(console.lines()->lineAt(0), Echo(51));
  EXPECT_EQ(console.lines()->lineAt(399), Echo(450));
  EXPECT_EQ(console.lines()->lineAt(400), QString());
  EXPECT_EQ(console.lines()->data(console.lines()->index(399), ConsoleLines::LineRole).toString(), Echo(450));

  QSignalSpy appended(&console, &ConsoleViewModel::lineAppended);
  Write(451, 451);
  ASSERT_TRUE(WaitFor([&] { return console.lines()->lineAt(399) == Echo(451); }));
  EXPECT_EQ(console.lines()->count(), 400);
  EXPECT_EQ(console.lines()->lineAt(0), Echo(52));
  EXPECT_EQ(appended.count(), 1);
  ExpectEachLineOnceInOrder(Shown(console));
}

TEST_F(ConsoleTest, AConsoleOpenedAgainShowsEachLineOnce) {
  Write(1, 420);
  {
    auto first = std::make_unique<ConsoleViewModel>(*manager);
    Write(421, 430);
    ASSERT_TRUE(WaitFor([&] { return first->lines()->lineAt(399) == Echo(430); }));
    ExpectEachLineOnceInOrder(Shown(*first));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ConsoleViewModel again(*manager);
    EXPECT_EQ(again.lines()->count(), 400);
    Write(431 + round, 431 + round);
    ASSERT_TRUE(WaitFor([&] { return again.lines()->lineAt(399) == Echo(431 + round); }));
    testing::DrainEvents();
    EXPECT_EQ(again.lines()->count(), 400);
    ExpectEachLineOnceInOrder(Shown(again));
  }
}

// A console opened while the server prints: each line shows once, whether it was buffered before the console
// read the buffer or announced after it subscribed.
TEST_F(ConsoleTest, AConsoleOpenedWhileTheServerPrintsShowsEachLineOnce) {
  Write(1, 100);
  std::atomic<bool> done{false};
  std::atomic<int> written{100};
  // Prints until the consoles have been opened (at most half a minute).
  std::thread printer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 101; !done && i < 1'000'000'000; ++i) {
      manager->Supervisor().SendCommand("line " + std::to_string(i));
      written = i;
      if (i % 1024 == 0 && std::chrono::steady_clock::now() > deadline) break;
    }
  });
  struct StopPrinter {
    std::atomic<bool>& done;
    std::thread& printer;
    ~StopPrinter() {
      done = true;
      printer.join();
    }
  } stopPrinter{done, printer};
  ASSERT_TRUE(WaitFor([&] { return written > 1000; }));
  // Each console stops receiving right after it was built, so the lines printed around the moment it read the
  // buffer stay in view instead of being pushed out by newer ones.
  std::vector<std::vector<QString>> seen;
  int withLiveLines = 0;
  for (int round = 0; round < 40; ++round) {
    ConsoleViewModel console(*manager);
    QSignalSpy appended(&console, &ConsoleViewModel::lineAppended);
    console.detach();
    if (WaitFor([&] { return appended.count() > 0; }, 200)) ++withLiveLines;
    seen.push_back(Shown(console));
  }
  EXPECT_GT(withLiveLines, 0) << "no console received a line while it was open";
  for (std::size_t round = 0; round < seen.size(); ++round) {
    SCOPED_TRACE(round);
    ExpectEachLineOnceInOrder(seen[round]);
  }
}

TEST_F(ConsoleTest, DetachedConsolesReceiveNoMoreLines) {
  Write(1, 3);
  ConsoleViewModel console(*manager);
  ConsoleViewModel attached(*manager);
  console.detach();
  Write(4, 5);
  ASSERT_TRUE(WaitFor([&] { return attached.lines()->count() == 5; }));
  QTest::qWait(100);
  EXPECT_EQ(Shown(console), (std::vector<QString>{Echo(1), Echo(2), Echo(3)}));
}

TEST_F(ConsoleTest, AnEmptyCommandLineSendsNothing) {
  Write(1, 2);
  ConsoleViewModel console(*manager);
  QSignalSpy inputChanges(&console, &ConsoleViewModel::inputChanged);
  for (const QString& blank : {QString(), QStringLiteral("   "), QStringLiteral("\t")}) {
    SCOPED_TRACE(blank.toStdString());
    console.setInput(blank);
    EXPECT_FALSE(console.submitCommand()->canExecute());
    console.submitCommand()->execute();
    EXPECT_EQ(console.input(), blank);
  }
  testing::DrainEvents();
  EXPECT_EQ(manager->Supervisor().GetOutputSnapshot().size(), 2u);
  EXPECT_EQ(console.lines()->count(), 2);

  console.setInput("  list  ");
  EXPECT_TRUE(console.submitCommand()->canExecute());
  console.submitCommand()->execute();
  EXPECT_EQ(console.input(), "");
  EXPECT_FALSE(console.submitCommand()->canExecute());
  ASSERT_TRUE(WaitFor([&] { return console.lines()->count() == 3; }));
  EXPECT_EQ(console.lines()->lineAt(2), "> list");
  EXPECT_GE(inputChanges.count(), 3);
}

// The list model on its own: batches of every size against every fill.
TEST(ConsoleLinesTest, AppendingKeepsTheNewestFourHundredInOrder) {
  struct Case {
    int present;  // lines 1..present already shown
    int added;    // then present+1 .. present+added in one batch
  };
  const Case cases[] = {{0, 0},   {0, 1},   {0, 400}, {0, 401},   {0, 1000},  {10, 390}, {10, 391},
                        {399, 1}, {399, 2}, {400, 1}, {400, 400}, {400, 950}, {250, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.present) + " + " + std::to_string(c.added));
    ConsoleLines lines;
    std::vector<QString> first;
    for (int i = 1; i <= c.present; ++i) first.push_back(QString::number(i));
    lines.Append(first);
    std::vector<QString> batch;
    for (int i = c.present + 1; i <= c.present + c.added; ++i) batch.push_back(QString::number(i));
    QSignalSpy inserted(&lines, &QAbstractItemModel::rowsInserted);
    lines.Append(batch);

    const int total = c.present + c.added;
    const int expectedCount = std::min(total, ConsoleLines::kMaxLines);
    ASSERT_EQ(lines.count(), expectedCount);
    EXPECT_EQ(lines.rowCount(), expectedCount);
    for (int row = 0; row < expectedCount; ++row) {
      ASSERT_EQ(lines.lineAt(row), QString::number(total - expectedCount + 1 + row)) << "row " << row;
    }
    EXPECT_EQ(inserted.count(), c.added == 0 ? 0 : 1);
  }
}

}  // namespace
}  // namespace quorvel::app
