// The new-profile screen: what name is saved (trimmed, cut at 27 characters, never half a character), when
// Create is offered, and the order of the option lists; the profile is read back from its file.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <set>
#include <string>
#include <vector>

#include "home_view_model.h"
#include "main_view_model.h"
#include "new_profile_view_model.h"
#include "option_catalog.h"
#include "quorvel/core/storage/profile_store.h"
#include "texts.h"
#include "view_model_test_support.h"

namespace quorvel::app {
namespace {

using testing::ViewModelTest;
using testing::WaitFor;

// Drives the new-profile screen through a real shell and checks the outcome in the profile files,
// so a passing case has gone through the name rules, the create command and the store. The shell
// is built before a test and Open uses the home screen's add command to reach the screen inside
// it. CreateAndReadBack then fills in the screen, runs the command and finds the result by
// comparing the stored ids before and after. The option catalog tests at the end need no shell;
// they fix the list order that the screen's index setters depend on.
class NewProfileTest : public ViewModelTest {
 protected:
  void SetUp() override { shell = std::make_unique<MainViewModel>(Services()); }
  void TearDown() override {
    // The shell was built from what Services() returned, so it is destroyed before the base
    // fixture tears itself down.
    shell.reset();
    ViewModelTest::TearDown();
  }

  // The screen, opened from the home screen's add command.
  NewProfileViewModel* Open() {
    shell->home()->addProfileCommand()->execute();
    // The cast gives null when the current page is of another type, so callers check the result
    // before using it.
    return qobject_cast<NewProfileViewModel*>(shell->currentPage());
  }

  std::set<std::string> SavedIds() const {
    std::set<std::string> ids;
    // A new store is opened on the data directory for the reading, so the ids come from what was
    // saved and not from the shell's own lists.
    for (const auto& entry : core::ProfileStore(core::AppPaths(dataDirectory.Path())).List())
      ids.insert(entry.profile.id);
    return ids;
  }

  // Creates the profile through the screen and reads it back from the profiles directory.
  std::optional<core::Profile> CreateAndReadBack(const QString& name, const QString& extra) {
    NewProfileViewModel* screen = Open();
    EXPECT_NE(screen, nullptr);
    // ASSERT macros return void and cannot be used in a function with a result, so the null case
    // is left by hand after the EXPECT has recorded it.
    if (screen == nullptr) return std::nullopt;
    // The new profile is recognised by its id, not its name: the cases of one test share a data
    // directory, and two of them save "Friday lobby".
    const auto before = SavedIds();
    screen->setName(name);
    screen->setExtraArgument(extra);
    EXPECT_TRUE(screen->createCommand()->canExecute());
    screen->createCommand()->execute();
    EXPECT_EQ(shell->currentPage(), shell->home());  // back on the home screen
    for (const auto& entry : core::ProfileStore(core::AppPaths(dataDirectory.Path())).List()) {
      if (!before.contains(entry.profile.id)) return entry.profile;
    }
    // The failure is recorded here, and the empty result lets the caller's ASSERT_TRUE stop before
    // it reads a profile that does not exist.
    ADD_FAILURE() << "no profile was saved";
    return std::nullopt;
  }

  std::unique_ptr<MainViewModel> shell;
};

TEST_F(NewProfileTest, TheSavedNameIsTrimmedAndCutAtTwentySevenCharacters) {
  // Adding "!" gives the forty characters of the first case. Cut at 27, both forms leave "Saturday
  // night lobby for th".
  const QString forty = QStringLiteral("Saturday night lobby for the whole crew");  // 39
  ASSERT_EQ(NewProfileViewModel::kMaxNameLength, 27);
  struct Case {
    const char* name;
    QString typed;
    QString extra;
    std::string savedName;
    std::string savedExtra;
  };
  // Trimming has to come before cutting. With six leading spaces, cutting first would keep only 21
  // characters of the text, while the expected name has 27. The emoji cases count UTF-16 units,
  // two for each emoji: 25 letters and one emoji make exactly 27, so that emoji stays whole.
  const Case cases[] = {
      {"forty characters", forty + "!", "", (forty + "!").left(27).toStdString(), ""},
      {"exactly twenty-seven", QString(27, u'x'), "", std::string(27, 'x'), ""},
      {"surrounding spaces", "   Friday lobby\t ", "  --motd hi  ", "Friday lobby", "--motd hi"},
      {"spaces before a long name", "      " + forty, "", forty.left(27).toStdString(), ""},
      {"extra argument of only spaces", "Friday lobby", "     ", "Friday lobby", ""},
      {"emoji", QStringLiteral("Lobby 🎮🎲 night"), "", "Lobby 🎮🎲 night", ""},
      {"right to left", QStringLiteral("ردهة الجمعة"), "", "ردهة الجمعة", ""},
      // The 27th unit would be the first half of the emoji: the cut keeps 26 units rather than half a character.
      {"an emoji across the cut", QString(26, u'a') + QStringLiteral("🎮🎮"), "", std::string(26, 'a'), ""},
      {"an emoji just before the cut", QString(25, u'a') + QStringLiteral("🎮🎮"), "", std::string(25, 'a') + "🎮", ""},
      {"ten thousand characters", QString(10000, u'n'), "", std::string(27, 'n'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto profile = CreateAndReadBack(c.typed, c.extra);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->name, c.savedName);
    EXPECT_EQ(profile->extraArgument, c.savedExtra);
    // The static function must agree with the file, so that a caller asking for the saved name in
    // advance gets what is really stored.
    EXPECT_EQ(NewProfileViewModel::SavedName(c.typed).toStdString(), c.savedName);
  }
}

TEST_F(NewProfileTest, ANameOfOnlySpacesCannotBeCreated) {
  NewProfileViewModel* screen = Open();
  ASSERT_NE(screen, nullptr);
  EXPECT_FALSE(screen->name().trimmed().isEmpty());  // a proposed name
  EXPECT_TRUE(screen->createCommand()->canExecute());
  // The spy is attached after the screen has opened, so it counts only the changes caused by the
  // names set below.
  QSignalSpy canExecuteChanges(screen->createCommand(), &Command::canExecuteChanged);

  for (const QString& blank : {QStringLiteral("    "), QString(), QStringLiteral(" \t ")}) {
    SCOPED_TRACE(blank.toStdString());
    screen->setName(blank);
    EXPECT_FALSE(screen->createCommand()->canExecute());
    // The command is run although it reports that it cannot be, which shows that the refusal lies
    // in the command itself: the page stays and nothing is written.
    screen->createCommand()->execute();
    EXPECT_EQ(shell->currentPage(), screen);
    EXPECT_TRUE(SavedIds().empty());
  }
  // The lower bound leaves open whether the second and third blank names signal again, since they
  // do not change the answer.
  EXPECT_GE(canExecuteChanges.count(), 1);
  screen->setName(" a ");
  EXPECT_TRUE(screen->createCommand()->canExecute());
}

TEST_F(NewProfileTest, TheChosenOptionsAreSavedAndTheCreateSoundIsPlayed) {
  NewProfileViewModel* screen = Open();
  ASSERT_NE(screen, nullptr);
  screen->setName("Friday lobby");
  screen->setOptionAIndex(2);
  screen->setOptionBIndex(0);
  screen->setOptionCIndex(1);
  // The valid position 1 is set just before, so the check below can tell an ignored index from one
  // that was clamped or reset to 0.
  screen->setOptionCIndex(99);  // not a position in the list: ignored
  EXPECT_EQ(screen->optionA().value, OptionCatalog::OptionAChoices()[2].value);
  EXPECT_EQ(screen->optionBIndex(), 0);
  EXPECT_EQ(screen->optionCIndex(), 1);
  // Sounds recorded while the screen was opened are dropped, so the exact comparison below sees
  // the create command alone.
  platform->ClearSounds();
  screen->createCommand()->execute();
  EXPECT_EQ(platform->Sounds(), std::vector<std::string>{"create"});

  const auto profiles = core::ProfileStore(core::AppPaths(dataDirectory.Path())).List();
  ASSERT_EQ(profiles.size(), 1u);
  // Positions and stored numbers differ: position 2 of option A holds the value 3, and it is the
  // value that must reach the file.
  EXPECT_EQ(static_cast<int>(profiles[0].profile.optionA), OptionCatalog::OptionAChoices()[2].value);
  EXPECT_EQ(profiles[0].profile.optionB, core::ProfileOptionB::kCreative);  // the first of its list
  EXPECT_EQ(static_cast<int>(profiles[0].profile.optionC), OptionCatalog::OptionCChoices()[1].value);
  // The home screen lists it once the store has announced it.
  EXPECT_TRUE(WaitFor([&] { return shell->home()->profiles().size() == 1; }));
}

// --- Option lists ------------------------------------------------------------------------------------------

TEST(OptionCatalogTest, TheCreativeChoiceLeadsAndTheOthersFollowByValue) {
  const OptionList& choices = OptionCatalog::OptionBChoices();
  ASSERT_FALSE(choices.empty());
  EXPECT_EQ(choices.front().value, 3);
  std::vector<int> rest;
  for (std::size_t i = 1; i < choices.size(); ++i) rest.push_back(choices[i].value);
  EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
  EXPECT_EQ(rest, (std::vector<int>{0, 1}));
  for (const OptionItem& item : choices) {
    // The sprite key in the list must match the one looked up by value, so both ways of finding a
    // sprite give the same picture.
    EXPECT_EQ(item.spriteKey, OptionCatalog::OptionBSprite(item.value));
    EXPECT_FALSE(item.label.isEmpty());
  }
}

TEST(OptionCatalogTest, EveryListIsInValueOrderExceptTheLeadingCreativeChoice) {
  struct Case {
    const char* name;
    const OptionList& list;
    std::vector<int> values;
    std::vector<const char*> labelKeys;
  };
  const Case cases[] = {
      {"option A", OptionCatalog::OptionAChoices(), {1, 2, 3}, {"small", "medium", "large"}},
      {"option B", OptionCatalog::OptionBChoices(), {3, 0, 1}, {"creative", "classic", "expert"}},
      {"option C", OptionCatalog::OptionCChoices(), {0, 1, 2}, {"mixed", "north", "south"}},
      {"theme", OptionCatalog::ThemeChoices(), {0, 1, 2}, {"theme_system", "theme_light", "theme_dark"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Equal sizes are required before the loop, because the list's length also indexes the
    // expected values and label keys.
    ASSERT_EQ(c.list.size(), c.values.size());
    for (std::size_t i = 0; i < c.list.size(); ++i) {
      EXPECT_EQ(c.list[i].value, c.values[i]);
      // Labels are compared through their text keys, so the test does not depend on the wording of
      // a translation.
      EXPECT_EQ(c.list[i].label, Texts::Tr(c.labelKeys[i]));
      EXPECT_EQ(OptionCatalog::IndexOf(c.list, c.list[i]), static_cast<int>(i));
    }
  }
}

TEST(OptionCatalogTest, FindingAValueThatIsNotThereGivesTheFirstItem) {
  struct Case {
    const char* name;
    const OptionList& list;
    int value;
    int expected;
  };
  // The fallback is the first item in list order, not the lowest value: a missing 2 in option B
  // gives 3, because the creative choice leads that list.
  const Case cases[] = {
      {"B: present", OptionCatalog::OptionBChoices(), 1, 1},
      {"B: missing", OptionCatalog::OptionBChoices(), 2, 3},
      {"B: negative", OptionCatalog::OptionBChoices(), -1, 3},
      {"A: missing zero", OptionCatalog::OptionAChoices(), 0, 1},
      {"C: present", OptionCatalog::OptionCChoices(), 2, 2},
      {"C: missing", OptionCatalog::OptionCChoices(), 7, 0},
      {"theme: missing", OptionCatalog::ThemeChoices(), 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OptionItem found = OptionCatalog::FindOption(c.list, c.value);
    EXPECT_EQ(found.value, c.expected);
    EXPECT_GE(OptionCatalog::IndexOf(c.list, found), 0);
  }
  // An empty list has no first item to fall back to, so a default item is returned. IndexOf has no
  // fallback at all and answers -1 for an item outside the list.
  EXPECT_EQ(OptionCatalog::FindOption(OptionList{}, 1), OptionItem{});
  EXPECT_EQ(OptionCatalog::IndexOf(OptionCatalog::OptionAChoices(), OptionItem{}), -1);
}

TEST(OptionCatalogTest, TheVariantListCarriesTheItemsInOrder) {
  const QVariantList variants = OptionCatalog::ToVariantList(OptionCatalog::OptionBChoices());
  ASSERT_EQ(variants.size(), static_cast<qsizetype>(OptionCatalog::OptionBChoices().size()));
  for (qsizetype i = 0; i < variants.size(); ++i) {
    // value() gives a default OptionItem when a variant holds another type, so this comparison
    // also catches items wrapped wrongly.
    EXPECT_EQ(variants[i].value<OptionItem>(), OptionCatalog::OptionBChoices()[static_cast<std::size_t>(i)]);
  }
}

}  // namespace
}  // namespace quorvel::app
