// Every text key the views and view models look up exists in both languages, so no screen ever shows a bare key.
// The views' keys are read from the QML files as they are built into the application; the view models' keys
// from their sources, plus the keys they build at run time.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "quorvel/core/services/string_tables.h"
#include "quorvel/core/storage/app_settings.h"
#include "quorvel/core/storage/profile.h"
#include "texts.h"

namespace quorvel::app {
namespace {

// Keys named as the first (string) argument of the given calls in `text`.
std::set<std::string> KeysIn(const QString& text, const QString& calls) {
  std::set<std::string> keys;
  const QRegularExpression pattern(QStringLiteral(R"re((?:%1)\(\s*"([^"]+)")re").arg(calls));
  for (auto match = pattern.globalMatch(text); match.hasNext();) keys.insert(match.next().captured(1).toStdString());
  return keys;
}

QString ReadAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

template <typename Enum>
void AddMemberKeys(std::set<std::string>& keys) {
  for (const auto& [value, name] : core::json::EnumNames<Enum>::kNames) {
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    keys.insert(key);
  }
}

void ExpectInBothLanguages(const std::set<std::string>& keys) {
  const core::TextTable& first = core::StringTables::DefaultTexts();
  const core::TextTable& second = core::StringTables::SecondTexts();
  for (const std::string& key : keys) {
    const auto inFirst = first.find(key);
    const auto inSecond = second.find(key);
    EXPECT_TRUE(inFirst != first.end() && !inFirst->second.empty()) << "missing in the default language: " << key;
    EXPECT_TRUE(inSecond != second.end() && !inSecond->second.empty()) << "missing in the second language: " << key;
  }
}

TEST(TextsTest, EveryKeyTheViewsUseExistsInBothLanguages) {
  QDir views(QStringLiteral(":/Quorvel/App/views"));
  const QStringList files = views.entryList({QStringLiteral("*.qml")}, QDir::Files);
  ASSERT_FALSE(files.isEmpty()) << "the views are not among the resources";
  EXPECT_TRUE(files.contains(QStringLiteral("HomeView.qml")));
  std::set<std::string> keys;
  for (const QString& file : files) {
    const QString text = ReadAll(views.filePath(file));
    EXPECT_FALSE(text.isEmpty()) << file.toStdString();
    for (const auto& key : KeysIn(text, QStringLiteral(R"(Texts\.tr|Texts\.format)"))) keys.insert(key);
  }
  ASSERT_FALSE(keys.empty());
  EXPECT_TRUE(keys.contains("settings"));  // the scan finds what is certainly there
  ExpectInBothLanguages(keys);
}

TEST(TextsTest, EveryKeyTheViewModelsUseExistsInBothLanguages) {
  std::set<std::string> keys{
      // Keys chosen at run time: the status picture, the tunnel's waiting texts, the themes.
      "status_preparing", "status_starting", "status_loading", "status_running", "status_stopping", "status_exited",
      "tunnel_wait_first", "tunnel_wait_unreachable", "tunnel_wait_key", "tunnel_wait_lost", "tunnel_wait_refused",
      "theme_system", "theme_light", "theme_dark",
      // Notices, problems and questions.
      "problem_runtime", "problem_profiles", "problem_start", "delete_question", "delete_message", "copied",
      "share_text", "up_to_date", "update_failed", "update_cancelled"};
  // The option labels: each member's name in lower case.
  AddMemberKeys<core::ProfileOptionA>(keys);
  AddMemberKeys<core::ProfileOptionB>(keys);
  AddMemberKeys<core::ProfileOptionC>(keys);

  // And whatever the sources name directly, when they are at hand.
  const QDir sources(QStringLiteral(QUORVEL_SOURCE_DIR "/app"));
  int scanned = 0;
  for (const QString& folder : {QStringLiteral("viewmodels"), QStringLiteral("startup")}) {
    QDirIterator it(sources.filePath(folder), {QStringLiteral("*.cpp")}, QDir::Files);
    while (it.hasNext()) {
      const QString text = ReadAll(it.next());
      ++scanned;
      for (const auto& key : KeysIn(text, QStringLiteral(R"(Texts::Tr|Texts::Format)"))) keys.insert(key);
    }
  }
  EXPECT_GT(scanned, 0) << "the sources were not found under " QUORVEL_SOURCE_DIR;
  ExpectInBothLanguages(keys);
}

TEST(TextsTest, FormatReplacesNumberedPlaceholdersOnce) {
  // "share_text" has three placeholders; an argument that itself holds a placeholder stays as it is.
  const QString text = Texts::Format("share_text", {"Friday {1} lobby", "relay.example.net", "40123"});
  EXPECT_TRUE(text.contains("Friday {1} lobby")) << text.toStdString();
  EXPECT_TRUE(text.contains("relay.example.net")) << text.toStdString();
  EXPECT_TRUE(text.contains("40123")) << text.toStdString();
  EXPECT_FALSE(text.contains("{0}"));
  EXPECT_FALSE(text.contains("{2}"));
  // Missing arguments leave their placeholders.
  EXPECT_TRUE(Texts::Format("share_text", {"Friday"}).contains("{1}"));
}

}  // namespace
}  // namespace quorvel::app
