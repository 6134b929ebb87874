/*
 * Exercises creating, storing and reloading a device identity, each test in its own temporary
 * directory. GetOrCreate is called on fresh IdentityStore objects, so what a later call returns
 * has to come from the file. The tests compare that result with the raw file, its permission bits
 * and the text of the errors raised. An empty secret leads to a new identity, while a damaged
 * document raises an error and stays untouched.
 */
#include "quorvel/core/storage/identity_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "quorvel/core/errors.h"
#include "quorvel/core/services/file_log.h"
#include "temporary_directory.h"

namespace quorvel::core {
namespace {

using testing::ReadText;
using testing::TemporaryDirectory;
using testing::WriteText;

// Loads the record directly, without GetOrCreate, so that a check of the stored file cannot itself
// create or replace an identity.
IdentityFile StoredFile(const AppPaths& paths) { return JsonFileStore<IdentityFile>(paths.IdentityPath()).Load(); }

TEST(IdentityStore, TheFirstCallCreatesTheFileAndLaterCallsReturnTheSameIdentity) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  const auto first = IdentityStore(paths).GetOrCreate();
  const IdentityFile stored = StoredFile(paths);
  // The file holds hexadecimal, two characters a byte: 32 characters are the 16 bytes of the id,
  // 64 the 32 bytes of the secret.
  EXPECT_EQ(stored.deviceId.size(), 32u);
  EXPECT_EQ(stored.secret.size(), 64u);
  EXPECT_EQ(first.Id().View().size(), 16u);
  EXPECT_EQ(first.Secret().size(), 32u);
  EXPECT_EQ(IdentityStore(paths).GetOrCreate(), first);
}

TEST(IdentityStore, TheFileIsReadableByTheOwnerOnly) {
  TemporaryDirectory dir;
  // With the mask cleared, the modes checked below come from the store itself and not from the
  // caller's umask. The mask belongs to the whole process, so it is put back right after the call.
  const mode_t old = ::umask(0);
  AppPaths paths(dir / "data");
  IdentityStore(paths).GetOrCreate();
  ::umask(old);
  struct stat info {};
  ASSERT_EQ(::stat(paths.IdentityPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths.Root().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(IdentityStore, AnExistingFileOpenToOthersIsRestricted) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  IdentityStore(paths).GetOrCreate();
  ::chmod(paths.IdentityPath().c_str(), 0644);
  // The file is already complete here, so this call has to tighten 0644 to 0600 on the path that
  // merely reads.
  IdentityStore(paths).GetOrCreate();
  struct stat info {};
  ASSERT_EQ(::stat(paths.IdentityPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(IdentityStore, AnEmptySecretMakesANewIdentity) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  const auto first = IdentityStore(paths).GetOrCreate();
  // Keeps the valid id and blanks the secret, so the empty secret alone is what triggers the
  // replacement.
  WriteText(paths.IdentityPath(), R"({"deviceId": ")" + first.Id().ToString() + R"(", "secret": ""})");
  const auto second = IdentityStore(paths).GetOrCreate();
  EXPECT_NE(second, first);
  EXPECT_EQ(StoredFile(paths).secret, protocol::ToHex(second.Secret()));
}

// A typo must not silently make a new device: a new id costs the registration and the public port.
TEST(IdentityStore, AFileThatIsNotAnIdentityDocumentIsAnErrorAndStaysAsItIs) {
  // In turn: text cut off, a trailing comma, the JSON null, and an id of the wrong type.
  for (const std::string& text : {std::string("{\"deviceId\": \"00ff"),
                                  std::string(R"({"deviceId": "00112233445566778899aabbccddeeff", "secret": "ab",})"),
                                  std::string("null"), std::string(R"({"deviceId": 7})")}) {
    TemporaryDirectory dir;
    AppPaths paths(dir.Path());
    WriteText(paths.IdentityPath(), text);
    try {
      IdentityStore(paths).GetOrCreate();
      ADD_FAILURE() << "expected a format error for " << text;
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(paths.IdentityPath().string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadText(paths.IdentityPath()), text);
  }
}

TEST(IdentityStore, StoredTextThatIsNotHexadecimalIsAFormatErrorNamingTheFileButNotTheSecret) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  // 63 valid digits and a final Z: the length is right, so the bad character is what must be
  // noticed.
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeZ";
  WriteText(paths.IdentityPath(), R"({"deviceId": "00112233445566778899aabbccddeeff", "secret": ")" + secret + "\"}");
  try {
    IdentityStore(paths).GetOrCreate();
    FAIL() << "expected a format error";
  } catch (const FormatError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(paths.IdentityPath().string()), std::string::npos) << message;
    EXPECT_NE(message.find("secret"), std::string::npos);
    // Looks for the first 16 digits, so quoting just a part of the secret fails as well.
    EXPECT_EQ(message.find("0123456789abcdef"), std::string::npos) << message;
  }
  EXPECT_NE(ReadText(paths.IdentityPath()).find(secret), std::string::npos);  // kept, not regenerated
}

TEST(IdentityStore, TheSecretNeverAppearsInATextFormOrTheLog) {
  TemporaryDirectory dir;
  AppPaths paths(dir / "data");
  const auto identity = IdentityStore(paths).GetOrCreate();
  const std::string secretHex = protocol::ToHex(identity.Secret());
  const IdentityFile stored = StoredFile(paths);

  std::ostringstream texts;
  texts << identity << '\n' << stored << '\n' << identity.ToString() << stored.ToString();
  EXPECT_EQ(texts.str().find(secretHex), std::string::npos) << texts.str();
  // The id must be present, which shows that the search above ran over text that really describes
  // the identity.
  EXPECT_NE(texts.str().find(identity.Id().ToString()), std::string::npos);

  FileLog::SetPath(dir / "log.txt");
  FileLog::Write("identity " + identity.ToString());
  FileLog::Write("stored " + stored.ToString());
  FileLog::SetPath({});
  EXPECT_EQ(ReadText(dir / "log.txt").find(secretHex), std::string::npos);
}

}  // namespace
}  // namespace quorvel::core
