// The settings screen and the theme: every edit is saved to the settings file at once (read back through a
// fresh settings service, as the next start of the application would), the capacity stays within 1..32, a relay
// is saved only as host:port#pin (in the real window as well), and a theme choice is applied to the whole
// application.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app.h"
#include "focus_reveal.h"
#include "main_view_model.h"
#include "option_catalog.h"
#include "quick_items.h"
#include "quorvel/core/storage/settings_service.h"
#include "quorvel/core/tunnel/relay_endpoint.h"
#include "settings_view_model.h"
#include "texts.h"
#include "theme.h"
#include "view_model_test_support.h"

namespace quorvel::app {
namespace {

using testing::ViewModelTest;

class SettingsTest : public ViewModelTest {
 protected:
  void SetUp() override { shell = std::make_unique<MainViewModel>(Services()); }
  void TearDown() override {
    shell.reset();
    ApplyTheme(0);
    ViewModelTest::TearDown();
  }

  SettingsViewModel* Open() {
    shell->openSettingsCommand()->execute();
    return qobject_cast<SettingsViewModel*>(shell->currentPage());
  }

  // What the next start of the application would read.
  core::AppSettings Saved() const { return core::SettingsService(core::AppPaths(dataDirectory.Path())).Current(); }

  void SaveCapacity(int capacity) {
    Services().settingsService().Update([capacity](const core::AppSettings& current) {
      core::AppSettings next = current;
      next.capacity = capacity;
      return next;
    });
  }

  std::unique_ptr<MainViewModel> shell;
};

TEST_F(SettingsTest, TheCapacityStaysWithinOneAndThirtyTwoAndEveryChangeIsSaved) {
  enum class Press { More, Less };
  struct Case {
    const char* name;
    int start;
    Press press;
    int expected;
  };
  const Case cases[] = {
      {"more at the top", 32, Press::More, 32},     {"more below the top", 31, Press::More, 32},
      {"more in the middle", 8, Press::More, 9},    {"less at the bottom", 1, Press::Less, 1},
      {"less above the bottom", 2, Press::Less, 1}, {"less in the middle", 8, Press::Less, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveCapacity(c.start);
    SettingsViewModel* settings = Open();
    ASSERT_NE(settings, nullptr);
    ASSERT_EQ(settings->capacity(), c.start);
    QSignalSpy changes(settings, &SettingsViewModel::capacityChanged);
    (c.press == Press::More ? settings->increaseCommand() : settings->decreaseCommand())->execute();
    EXPECT_EQ(settings->capacity(), c.expected);
    EXPECT_EQ(changes.count(), c.expected == c.start ? 0 : 1);
    EXPECT_EQ(Saved().capacity, c.expected);
    shell->tryGoBack();
  }
  EXPECT_TRUE(std::filesystem::exists(dataDirectory.Path() / "settings.json"));
}

TEST_F(SettingsTest, RepeatedPressesStopAtTheBounds) {
  SettingsViewModel* settings = Open();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->minCapacity(), 1);
  EXPECT_EQ(settings->maxCapacity(), 32);
  for (int i = 0; i < 40; ++i) settings->increaseCommand()->execute();
  EXPECT_EQ(settings->capacity(), 32);
  EXPECT_EQ(Saved().capacity, 32);
  for (int i = 0; i < 40; ++i) settings->decreaseCommand()->execute();
  EXPECT_EQ(settings->capacity(), 1);
  EXPECT_EQ(Saved().capacity, 1);
}

// A capacity written to the property (from QML) outside the bounds is taken as the nearer bound, never saved
// as it is: the server would refuse it at every start.
TEST_F(SettingsTest, AWrittenCapacityOutsideTheBoundsIsTakenAsTheNearerBound) {
  SettingsViewModel* settings = Open();
  ASSERT_NE(settings, nullptr);
  const struct {
    int written;
    int saved;
  } cases[] = {{.written = 0, .saved = 1}, {.written = -1, .saved = 1}, {.written = 100000, .saved = 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    settings->setCapacity(c.written);
    EXPECT_EQ(settings->capacity(), c.saved);
    EXPECT_EQ(Saved().capacity, c.saved);
  }
}

TEST_F(SettingsTest, EachEditSavesItsOwnFieldAndKeepsTheOthers) {
  SettingsViewModel* settings = Open();
  ASSERT_NE(settings, nullptr);
  // Changed behind the screen's back (by another program): an edit of another field keeps it.
  Services().settingsService().Update([](const core::AppSettings& current) {
    core::AppSettings next = current;
    next.lastProfileId = "0123456789ab";
    return next;
  });
  struct Case {
    const char* name;
    std::function<void(SettingsViewModel&)> edit;
    std::function<bool(const core::AppSettings&)> saved;
  };
  const Case cases[] = {
      {"server text", [](SettingsViewModel& s) { s.setServerText("Welcome, ¡hola!"); },
       [](const core::AppSettings& a) { return a.serverText == "Welcome, ¡hola!"; }},
      {"keep awake", [](SettingsViewModel& s) { s.setKeepAwake(false); },
       [](const core::AppSettings& a) { return !a.keepAwake; }},
      {"auto restart", [](SettingsViewModel& s) { s.setAutoRestart(false); },
       [](const core::AppSettings& a) { return !a.autoRestart; }},
      {"resume on start-up", [](SettingsViewModel& s) { s.setResumeOnStartup(true); },
       [](const core::AppSettings& a) { return a.resumeOnStartup; }},
      {"sound effects", [](SettingsViewModel& s) { s.setSoundEffects(false); },
       [](const core::AppSettings& a) { return !a.soundEffects; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit(*settings);
    const core::AppSettings saved = Saved();
    EXPECT_TRUE(c.saved(saved)) << saved;
    EXPECT_EQ(saved.lastProfileId, "0123456789ab");
  }
  // Every earlier edit is still there after the last one.
  const core::AppSettings saved = Saved();
  for (const Case& c : cases) EXPECT_TRUE(c.saved(saved)) << c.name;
  EXPECT_EQ(settings->appVersionText(), "1.4.2");
  EXPECT_FALSE(settings->platformFlag());
}

// --- Relay -------------------------------------------------------------------------------------------------

const QString kPin = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");

// What ParseList says about a malformed relay text (for a single relay, what Parse says).
QString ParseText(const QString& text) {
  try {
    core::RelayEndpoint::ParseList(text.toStdString());
  } catch (const std::invalid_argument& e) {
    return QString::fromStdString(e.what());
  }
  ADD_FAILURE() << text.toStdString() << " is not malformed";
  return {};
}

void SaveRelay(AppServices& services, const std::string& relay) {
  services.settingsService().Update([relay](const core::AppSettings& current) {
    core::AppSettings next = current;
    next.relay = relay;
    return next;
  });
}

TEST_F(SettingsTest, AMalformedRelayIsNotSavedAndSaysWhatIsWrong) {
  SettingsViewModel* settings = Open();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->relay(), "");
  EXPECT_EQ(settings->relayError(), "");
  QSignalSpy relayChanges(settings, &SettingsViewModel::relayChanged);
  const QString good = QStringLiteral("relay.example.net:9990#") + kPin;
  const QString list = good + QStringLiteral(", relay.example.org:9990#") + kPin;
  struct Step {
    QString typed;
    QString saved;  // what the file holds afterwards
    bool refused;
  };
  const Step steps[] = {
      {QStringLiteral("garbage"), QString(), true},
      {QStringLiteral("relay.example.net:0#") + kPin, QString(), true},
      {QStringLiteral("  ") + good + QStringLiteral(" \n"), good, false},  // pasted with spaces around it
      {QStringLiteral("relay.example.net:9990#AAAA"), good, true},
      {QStringLiteral(":9990#") + kPin, good, true},
      {QStringLiteral(" ") + list, list, false},  // several relays, tried in turn
      {good + QStringLiteral(",relay.example.org:9990"), list, true},
      {good + QStringLiteral(","), list, true},
      {QStringLiteral(" "), QString(), false},  // nothing: the built-in relay
  };
  int changes = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.typed.toStdString());
    const QString before = settings->relay();
    settings->setRelay(step.typed);
    EXPECT_EQ(QString::fromStdString(Saved().relay), step.saved);
    EXPECT_EQ(settings->relay(), step.saved);
    if (step.refused) {
      EXPECT_EQ(settings->relayError(), Texts::Format("relay_invalid", {ParseText(step.typed)}));
      EXPECT_TRUE(settings->relayError().contains(ParseText(step.typed)));
      // In a list, the entry that is wrong is named.
      if (step.typed.contains(',')) EXPECT_TRUE(settings->relayError().contains("entry 2 of 2: "));
    } else {
      EXPECT_EQ(settings->relayError(), "");
    }
    if (settings->relay() != before) ++changes;
    EXPECT_EQ(relayChanges.count(), changes);
  }
}

// A relay put into the file by hand that a start would refuse: the screen says so at once and keeps it until the
// user replaces it, also through edits of other fields.
TEST_F(SettingsTest, AMalformedRelayFromTheFileIsShownWithItsProblemAndKept) {
  SaveRelay(Services(), "relay.example.net");
  SettingsViewModel* settings = Open();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->relay(), "relay.example.net");
  EXPECT_TRUE(settings->relayError().contains(ParseText("relay.example.net"))) << settings->relayError().toStdString();
  settings->setKeepAwake(false);
  EXPECT_EQ(Saved().relay, "relay.example.net");
  EXPECT_FALSE(Saved().keepAwake);
}

// The real settings screen in the real window at the narrowest width, driven with synthesized clicks and keys.
class RelayFieldTest : public ViewModelTest {
 protected:
  static constexpr int kWidth = 400;

  void SetUp() override {
    desktop_ = std::make_unique<DesktopApp>(*platform);
    Window()->resize(kWidth, 800);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
  }
  void TearDown() override {
    desktop_.reset();
    ViewModelTest::TearDown();
    ApplyTheme(0);
  }

  QQuickWindow* Window() const { return desktop_->Window(); }

  QQuickItem* Find(const QString& name) const { return testing::FindVisibleItem(Window()->contentItem(), name); }
  QQuickItem* WaitFor(const QString& name) const {
    QQuickItem* found = nullptr;
    return testing::WaitFor([&] { return (found = Find(name)) != nullptr; }, 30000) ? found : nullptr;
  }

  // A click at the item's centre once it has been scrolled into view and stopped moving.
  void Click(QQuickItem* item) const {
    QPointF centre(-1, -1);
    for (int i = 0; i < 100; ++i) {
      FocusReveal::Reveal(item);
      QTest::qWait(20);
      const QPointF now = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
      if (now == centre) break;
      centre = now;
    }
    QTest::mouseClick(Window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    QTest::qWait(20);
  }
  void Type(const QString& text) const {
    for (const QChar c : text) QTest::keyClick(Window(), c.toLatin1());
  }
  void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const {
    QTest::keyClick(Window(), key, modifiers);
    QTest::qWait(10);
  }
  // Replaces the text of the focused field with `text` and confirms it with Return.
  void Enter(const QString& text) const {
    Key(Qt::Key_A, Qt::ControlModifier);
    Key(Qt::Key_Backspace);
    Type(text);
    Key(Qt::Key_Return);
  }

  // The named items (and the lines of the named texts) that reach past the window's sides, once laid out as the next
  // frame shows them.
  QStringList CutOff(const QStringList& names) const {
    Window()->grabWindow();  // runs the pending layout passes
    QStringList cut;
    for (const QString& name : names) {
      QQuickItem* item = Find(name);
      if (item == nullptr) {
        cut.append(name + QStringLiteral(" not shown"));
        continue;
      }
      // A text's lines may run past its box when they do not wrap.
      const qreal width = item->inherits("QQuickText")
                              ? std::max(item->width(), item->property("contentWidth").toReal())
                              : item->width();
      const QRectF box = item->mapRectToScene(QRectF(0, 0, width, item->height()));
      if (box.left() < -0.5 || box.right() > kWidth + 0.5 || box.width() < 1) {
        cut.append(name + QStringLiteral(" at ") + QString::number(box.left()) + QStringLiteral("..") +
                   QString::number(box.right()));
      }
    }
    return cut;
  }

  core::AppSettings Saved() const { return core::SettingsService(core::AppPaths(dataDirectory.Path())).Current(); }

  // A picture of the window, to look at, when QUORVEL_SCREENSHOT_DIR names a directory.
  void Shot(const QString& name) const {
    const QString directory = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR");
    if (directory.isEmpty()) return;
    QDir().mkpath(directory);
    Window()->grabWindow().save(directory + QStringLiteral("/") + name + QStringLiteral(".png"));
  }

  std::unique_ptr<DesktopApp> desktop_;
};

TEST_F(RelayFieldTest, AMalformedRelayTypedIntoTheBoxIsShownAndNotSavedAndAGoodOneIsSaved) {
  Click(WaitFor(QStringLiteral("settingsButton")));
  QQuickItem* field = WaitFor(QStringLiteral("relayField"));
  ASSERT_NE(field, nullptr);
  EXPECT_NE(Find(QStringLiteral("relayHint")), nullptr);
  EXPECT_EQ(Find(QStringLiteral("relayErrorBanner")), nullptr);

  Click(field);
  ASSERT_TRUE(field->hasActiveFocus());
  Enter(QStringLiteral("relay.example.net:9990"));
  QQuickItem* error = WaitFor(QStringLiteral("relayErrorText"));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->property("text").toString().contains(ParseText(QStringLiteral("relay.example.net:9990"))))
      << error->property("text").toString().toStdString();
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("relay.example.net:9990")) << "what was typed stays";
  EXPECT_EQ(Saved().relay, "");
  const QStringList cut = CutOff({QStringLiteral("relayField"), QStringLiteral("relayHint"),
                                  QStringLiteral("relayErrorBanner"), QStringLiteral("relayErrorText")});
  EXPECT_TRUE(cut.isEmpty()) << cut.join(QStringLiteral(", ")).toStdString();
  // The reason is scrolled into view below the box, where the user looks after pressing Return.
  const QRectF shown = error->mapRectToScene(QRectF(0, 0, error->width(), error->height()));
  EXPECT_GE(shown.top(), field->mapToScene(QPointF(0, field->height())).y());
  EXPECT_LE(shown.bottom(), Window()->height()) << "the reason is below the window's edge";
  Shot(QStringLiteral("settings-relay-refused"));

  const QString good = QStringLiteral("relay.example.net:9990#") + kPin;
  const QString list = good + QStringLiteral(", relay.example.org:9990#") + kPin;
  Enter(good);
  EXPECT_EQ(QString::fromStdString(Saved().relay), good);
  EXPECT_TRUE(testing::WaitFor([&] { return Find(QStringLiteral("relayErrorBanner")) == nullptr; }));

  Enter(QString());
  EXPECT_EQ(Saved().relay, "");
  EXPECT_EQ(field->property("text").toString(), QString());
}

// --- Theme -------------------------------------------------------------------------------------------------

bool SystemPaletteIsDark() { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; }

TEST(ThemeTest, AChoiceOtherThanLightOrDarkFollowsTheSystem) {
  struct Case {
    int choice;
    std::function<bool()> dark;
  };
  const Case cases[] = {
      {1, [] { return false; }}, {2, [] { return true; }},  {7, SystemPaletteIsDark},
      {0, SystemPaletteIsDark},  {1, [] { return false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    ApplyTheme(c.choice);
    EXPECT_EQ(Theme::Instance().choice(), c.choice);
    EXPECT_EQ(Theme::Instance().dark(), c.dark());
  }
  ApplyTheme(0);
}

TEST(ThemeTest, TheSystemChoiceTakesTheDarknessOfTheSystemPalette) {
  const QPalette original = QGuiApplication::palette();
  struct Case {
    const char* name;
    QColor window;
    bool dark;
  };
  const Case cases[] = {{"dark desktop", QColor(0x20, 0x20, 0x28), true},
                        {"light desktop", QColor(0xF0, 0xF0, 0xF0), false},
                        {"dark again", QColor(0x10, 0x10, 0x10), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPalette palette = original;
    palette.setColor(QPalette::Window, c.window);
    QGuiApplication::setPalette(palette);
    ApplyTheme(1);  // from a fixed choice, so that the system one is applied afresh
    QSignalSpy changed(&Theme::Instance(), &Theme::changed);
    ApplyTheme(0);
    EXPECT_EQ(Theme::Instance().dark(), c.dark);
    EXPECT_EQ(changed.count(), 1);
    // The colours follow the variant in effect.
    EXPECT_EQ(Theme::Instance().background(), c.dark ? QColor::fromRgba(0xFF1D1934) : QColor::fromRgba(0xFFEEF8FF));
  }
  QGuiApplication::setPalette(original);
  ApplyTheme(0);
}

TEST_F(SettingsTest, ChoosingAThemeSavesAndAppliesIt) {
  ApplyTheme(1);
  SettingsViewModel* settings = Open();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->theme().value, 0);  // the default: follow the system
  QSignalSpy themeChanges(settings, &SettingsViewModel::themeChanged);

  const int dark = OptionCatalog::IndexOf(OptionCatalog::ThemeChoices(),
                                          OptionCatalog::FindOption(OptionCatalog::ThemeChoices(), 2));
  settings->setThemeIndex(dark);
  EXPECT_EQ(settings->theme().value, 2);
  EXPECT_EQ(settings->themeIndex(), dark);
  EXPECT_EQ(themeChanges.count(), 1);
  EXPECT_EQ(Saved().theme, core::ThemeChoice::kDark);
  EXPECT_EQ(Theme::Instance().choice(), 2);
  EXPECT_TRUE(Theme::Instance().dark());

  // Not a choice of the list: nothing is saved or applied.
  settings->setThemeIndex(7);
  settings->setTheme(OptionItem{1, "Light", "sun", 1.0});
  EXPECT_EQ(settings->theme().value, 2);
  EXPECT_EQ(Saved().theme, core::ThemeChoice::kDark);
  EXPECT_EQ(Theme::Instance().choice(), 2);
  EXPECT_EQ(themeChanges.count(), 1);

  // A new settings screen shows what was saved.
  shell->tryGoBack();
  SettingsViewModel* again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->theme().value, 2);
}

TEST_F(SettingsTest, TheScenesThemeToggleSavesAppliesAndIsHeard) {
  platform->ClearSounds();
  shell->toggleTheme(false);  // light in effect: to dark
  EXPECT_EQ(Saved().theme, core::ThemeChoice::kDark);
  EXPECT_TRUE(Theme::Instance().dark());
  shell->toggleTheme(true);  // dark in effect: to light
  EXPECT_EQ(Saved().theme, core::ThemeChoice::kLight);
  EXPECT_FALSE(Theme::Instance().dark());
  EXPECT_EQ(Theme::Instance().choice(), 1);
  EXPECT_EQ(platform->Sounds(), (std::vector<std::string>{"toggle", "toggle"}));
}

}  // namespace
}  // namespace quorvel::app
