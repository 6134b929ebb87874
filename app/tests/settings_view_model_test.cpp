// The settings screen and the theme: every edit is saved to the settings file at once (read back through a
// fresh settings service, as the next start of the application would), the capacity stays within 1..32, and a
// theme choice is applied to the whole application.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>
#include <QSignalSpy>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "main_view_model.h"
#include "option_catalog.h"
#include "quorvel/core/storage/settings_service.h"
#include "settings_view_model.h"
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
      {"more at the top", 32, Press::More, 32}, {"more below the top", 31, Press::More, 32},
      {"more in the middle", 8, Press::More, 9}, {"less at the bottom", 1, Press::Less, 1},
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

// --- Theme -------------------------------------------------------------------------------------------------

bool SystemPaletteIsDark() { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; }

TEST(ThemeTest, AChoiceOtherThanLightOrDarkFollowsTheSystem) {
  struct Case {
    int choice;
    std::function<bool()> dark;
  };
  const Case cases[] = {
      {1, [] { return false; }}, {2, [] { return true; }}, {7, SystemPaletteIsDark},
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
