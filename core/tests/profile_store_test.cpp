/*
 * Runs the profile store on a real directory and checks both what its calls return and which files
 * they leave behind. A profile is kept in a .json file named after its id, with an optional .data
 * file beside it. Many tests therefore write, enlarge or copy such files directly and then see
 * whether the store lists, skips, changes or removes them. Two more things are followed along the
 * way: the Changed event, counted through a subscription, and the hosting lock, which has to be
 * released before the hosted profile can be deleted.
 */
#include "quorvel/core/storage/profile_store.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "quorvel/core/errors.h"
#include "quorvel/core/storage/hosting_lock.h"
#include "quorvel/core/storage/json_file_store.h"
#include "temporary_directory.h"

namespace quorvel::core {
namespace {

using namespace std::chrono;
using testing::ReadText;
using testing::TemporaryDirectory;
using testing::WriteText;

// GoogleTest builds a new fixture for each test, so no profile carries over from one to the next.
// The order of the fields matters: paths_ is built from dir_ and store_ from paths_, and
// destruction runs the other way, so the directory object outlives the store.
class ProfileStoreTest : public ::testing::Test {
 protected:
  // The id and the options come from Profile::New; the creation time is passed in because List
  // sorts by it when a profile has never been used.
  Profile Named(std::string name, Timestamp created) {
    Profile profile = Profile::New();
    profile.name = std::move(name);
    profile.createdAt = created;
    return profile;
  }
  std::filesystem::path ProfileFile(const std::string& id) { return paths_.ProfilesDirectory() / (id + ".json"); }
  std::filesystem::path DataFile(const std::string& id) { return paths_.ProfilesDirectory() / (id + ".data"); }

  TemporaryDirectory dir_;
  AppPaths paths_{dir_.Path()};
  ProfileStore store_{paths_};
  // Taken before the test body runs, so a time that the store sets later is expected to be equal
  // or greater.
  Timestamp t0_ = Now();
};

TEST_F(ProfileStoreTest, ANewProfileHasAFreshIdAndTheDefaults) {
  const Profile a = Profile::New(), b = Profile::New();
  EXPECT_EQ(a.id.size(), Profile::kIdLength);
  // Finding no character outside the set means that the id is made of lower-case hexadecimal
  // digits alone.
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.optionA, ProfileOptionA::kSmall);
  // The numbers are fixed as well as the names, because a profile file may give an option as a
  // number; renumbering the enumerators would change what such files mean.
  EXPECT_EQ(static_cast<int>(a.optionA), 1);
  EXPECT_EQ(static_cast<int>(a.optionB), 0);
  EXPECT_EQ(static_cast<int>(a.optionC), 0);
  EXPECT_FALSE(a.lastUsedAt);
}

TEST_F(ProfileStoreTest, ASavedProfileListsEqualToTheOriginal) {
  Profile profile = Named("Blue Harbor", t0_);
  profile.optionB = ProfileOptionB::kCreative;
  profile.extraArgument = "-seed 42";
  store_.Save(profile);
  const auto entries = store_.List();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].profile, profile);
}

TEST_F(ProfileStoreTest, AddReturnsTheEntryWithoutADataFile) {
  const Profile profile = Named("a", t0_);
  const ProfileEntry entry = store_.Add(profile);
  EXPECT_EQ(entry.profile, profile);
  // The entry tells where the data file would be, as an absolute path, even while there is none.
  EXPECT_EQ(entry.dataFilePath, std::filesystem::absolute(DataFile(profile.id)).string());
  EXPECT_FALSE(entry.dataFileExists);
  EXPECT_EQ(entry.dataFileSize, 0);
}

TEST_F(ProfileStoreTest, EntriesReportTheDataFile) {
  const Profile profile = Named("a", t0_);
  store_.Save(profile);
  // The file is written after the save and behind the store's back, so its presence and size must
  // be read from disk at the lookup.
  WriteText(DataFile(profile.id), "12345");
  const auto entry = store_.Find(profile.id);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->dataFileExists);
  EXPECT_EQ(entry->dataFileSize, 5);
}

TEST_F(ProfileStoreTest, ListsMostRecentlyUsedOrCreatedFirst) {
  const Profile old = Named("old", t0_ - 3h);
  const Profile recent = Named("recent", t0_ - 1h);
  // Created first of the three but used last. The sort takes the last use where there is one and
  // the creation time otherwise: t0_ for this one, one hour earlier for "recent", three hours
  // earlier for "old".
  const Profile usedNow = Named("used", t0_ - 5h).WithLastUsedAt(t0_);
  for (const auto& p : {old, recent, usedNow}) store_.Save(p);
  std::vector<std::string> names;
  for (const auto& entry : store_.List()) names.push_back(entry.profile.name);
  EXPECT_EQ(names, (std::vector<std::string>{"used", "recent", "old"}));
}

TEST_F(ProfileStoreTest, BrokenProfileFilesAreSkippedAndKept) {
  const Profile good = Named("good", t0_);
  store_.Save(good);
  // Three kinds of damage: JSON that breaks off, valid JSON that is not an object, and a field of
  // the wrong type. None of them may make List throw or hide the good profile.
  WriteText(ProfileFile("broken"), "{\"id\": \"broken\", \"name\": ");
  WriteText(ProfileFile("null"), "null");
  WriteText(ProfileFile("wrong"), R"({"id": "wrong", "createdAt": 5})");
  WriteText(paths_.ProfilesDirectory() / "notes.txt", "not a profile");
  const auto entries = store_.List();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].profile, good);
  // Skipping must not delete: the file stays for its owner to repair.
  EXPECT_TRUE(std::filesystem::exists(ProfileFile("broken")));
}

TEST_F(ProfileStoreTest, HandEditedFilesReadInAnyLetterCaseWithNumbersForOptions) {
  // Field names vary in case here, one option is a number and another a name, and the time has an
  // offset other than UTC. The 3 must read as kLarge and "south" as kSouth.
  WriteText(
      ProfileFile("hand"),
      R"({"ID": "hand", "Name": "Edited", "optionA": 3, "OPTIONC": "south", "createdAt": "2026-01-02T03:04:05+01:00"})");
  const auto entry = store_.Find("hand");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->profile.name, "Edited");
  EXPECT_EQ(entry->profile.optionA, ProfileOptionA::kLarge);
  EXPECT_EQ(entry->profile.optionC, ProfileOptionC::kSouth);
}

TEST_F(ProfileStoreTest, FindMatchesTheIdExactly) {
  const Profile profile = Named("a", t0_);
  store_.Save(profile);
  EXPECT_TRUE(store_.Find(profile.id));
  std::string upper = profile.id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // An id that happens to consist of digits has no other upper-case form and would rightly be
  // found, so the check applies only when the case change made a difference.
  if (upper != profile.id) {
    EXPECT_FALSE(store_.Find(upper));
  }
  EXPECT_FALSE(store_.Find("missing"));
  EXPECT_FALSE(store_.Find(""));
}

TEST_F(ProfileStoreTest, SaveLeavesNoTemporaryFile) {
  const Profile profile = Named("a", t0_);
  store_.Save(profile);
  // The second save replaces an existing file, so both creating and overwriting are covered.
  store_.Save(profile.WithLastUsedAt(t0_));
  for (const auto& file : std::filesystem::directory_iterator(paths_.ProfilesDirectory())) {
    EXPECT_EQ(file.path().filename(), profile.id + ".json");
  }
}

TEST_F(ProfileStoreTest, TouchSetsTheLastUseTimeAndRaisesChangedOnce) {
  const Profile profile = Named("a", t0_ - 1h);
  store_.Save(profile);
  int changes = 0;
  // Subscribed after the save, so that only what Touch raises is counted.
  auto subscription = store_.Changed().Subscribe([&] { ++changes; });
  store_.Touch(profile.id);
  EXPECT_EQ(changes, 1);
  const auto lastUsed = store_.Find(profile.id)->profile.lastUsedAt;
  ASSERT_TRUE(lastUsed);
  EXPECT_GE(*lastUsed, t0_);
}

TEST_F(ProfileStoreTest, TouchOfAnUnknownIdDoesNothing) {
  int changes = 0;
  auto subscription = store_.Changed().Subscribe([&] { ++changes; });
  store_.Touch("unknown");
  EXPECT_EQ(changes, 0);
  // Touch must not create a profile for an id that it does not find.
  EXPECT_TRUE(store_.List().empty());
}

TEST_F(ProfileStoreTest, DeleteRemovesBothFilesOfThatIdOnly) {
  const Profile gone = Named("gone", t0_), kept = Named("kept", t0_);
  store_.Save(gone);
  store_.Save(kept);
  WriteText(DataFile(gone.id), "world");
  WriteText(DataFile(kept.id), "world");
  int changes = 0;
  auto subscription = store_.Changed().Subscribe([&] { ++changes; });
  store_.Delete(gone.id);
  // Two files go, yet listeners hear of one change.
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(std::filesystem::exists(ProfileFile(gone.id)));
  EXPECT_FALSE(std::filesystem::exists(DataFile(gone.id)));
  EXPECT_TRUE(std::filesystem::exists(DataFile(kept.id)));
  ASSERT_EQ(store_.List().size(), 1u);
  EXPECT_EQ(store_.List()[0].profile, kept);
}

// Exactly the profile's file, its data file and their temporary files go; names that merely start with the id
// stay, and so does what the server set aside.
TEST_F(ProfileStoreTest, DeleteRemovesExactlyTheFilesOfThatId) {
  Profile lobby = Named("lobby", t0_);
  // A short fixed id replaces the random one so that the neighbouring file names below can be
  // spelled out.
  lobby.id = "lobby";
  store_.Save(lobby);
  struct Case {
    std::string name;
    bool removed;
  };
  // A temporary file is recognised by its whole name: the id, .json or .data, then .tmp,
  // optionally followed by two numbers with a dash before each. So "lobby.json.tmp-4711-3" goes,
  // while "tmp-x" has no number and "tmp-1-" lacks the second one, and both stay. A looser match
  // on the prefix would also take "lobby.old.json", which could not belong to the id "lobby".
  const Case cases[] = {
      {.name = "lobby.data", .removed = true},
      {.name = "lobby.json.tmp-4711-3", .removed = true},
      {.name = "lobby.data.tmp", .removed = true},
      {.name = "lobby.data.tmp-12-1", .removed = true},
      {.name = "lobby.old.json", .removed = false},
      {.name = "lobby.old.data", .removed = false},
      {.name = "lobby.data.corrupt-20260102T030405Z", .removed = false},
      {.name = "lobby.json.broken-20260102T030405Z", .removed = false},
      {.name = "lobby.json.tmp-x", .removed = false},
      {.name = "lobby.json.tmp-1-", .removed = false},
      {.name = "lobby.tmp", .removed = false},
      {.name = "lobby.jsonx", .removed = false},
      {.name = "lobby-2.data", .removed = false},
      {.name = "lobbyist.json", .removed = false},
  };
  for (const Case& c : cases) WriteText(paths_.ProfilesDirectory() / c.name, "x");
  store_.Delete("lobby");
  EXPECT_FALSE(std::filesystem::exists(ProfileFile("lobby")));
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(paths_.ProfilesDirectory() / c.name), !c.removed) << c.name;
  }
}

// A profile hosted by this program or another is not deleted, and the refusal names the process; which other
// profiles may go depends on whether the host said what it hosts (an older version does not).
TEST_F(ProfileStoreTest, AHostedProfileIsNotDeleted) {
  const Profile hosted = Named("hosted", t0_), other = Named("other", t0_);
  struct Case {
    const char* name;
    bool saysWhichProfile;
    bool otherDeleted;
  };
  const Case cases[] = {
      {.name = "a host that says which profile", .saysWhichProfile = true, .otherDeleted = true},
      {.name = "a host that does not say", .saysWhichProfile = false, .otherDeleted = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : {hosted, other}) {
      store_.Save(p);
      WriteText(DataFile(p.id), "world");
    }
    // Declared outside the branches so that the lock is held through the checks below, until reset
    // releases it.
    std::optional<FileLock> lock;
    if (c.saysWhichProfile) {
      lock = store_.LockForHosting(hosted.id);
    } else {
      // Taking the lock file directly leaves out which profile is hosted. The store cannot tell
      // then whether another profile is the one in use, so it has to refuse every delete.
      lock = FileLock::TryAcquire(dir_ / kHostingLockName);
    }
    int changes = 0;
    auto subscription = store_.Changed().Subscribe([&] { ++changes; });
    // Caught by hand because the message is checked too, which EXPECT_THROW would not allow.
    try {
      store_.Delete(hosted.id);
      ADD_FAILURE() << "a hosted profile was deleted";
    } catch (const InvalidOperationError& e) {
      // This test holds the lock itself, so the process named in the refusal is its own.
      EXPECT_NE(std::string(e.what()).find("process " + std::to_string(::getpid())), std::string::npos) << e.what();
    }
    // The refusal must come before anything is removed: both files are still there and no change
    // is announced.
    EXPECT_TRUE(std::filesystem::exists(ProfileFile(hosted.id)));
    EXPECT_TRUE(std::filesystem::exists(DataFile(hosted.id)));
    EXPECT_EQ(changes, 0);
    if (c.otherDeleted) {
      store_.Delete(other.id);
      EXPECT_FALSE(std::filesystem::exists(DataFile(other.id)));
    } else {
      EXPECT_THROW(store_.Delete(other.id), InvalidOperationError);
      EXPECT_TRUE(std::filesystem::exists(DataFile(other.id)));
    }
    lock.reset();
    store_.Delete(hosted.id);
    // In the first case this profile is already gone, so the call also shows that deleting an
    // absent profile with a plain id raises no error.
    store_.Delete(other.id);
    EXPECT_TRUE(store_.List().empty());
    // Hosting needs the profile: a deleted one takes no lock, and the data directory stays free.
    EXPECT_THROW(store_.LockForHosting(hosted.id), std::invalid_argument);
    // The failed attempt must not leave the lock behind, or the next host would be refused.
    EXPECT_FALSE(FileLock::IsHeld(dir_ / kHostingLockName));
  }
}

// A profile file larger than a document may be is skipped with why, and the others are listed; a data file is
// the server's and is only measured, whatever its size.
TEST_F(ProfileStoreTest, OversizedProfileFilesAreSkippedAndDataFilesHaveNoLimit) {
  const Profile good = Named("good", t0_);
  store_.Save(good);
  WriteText(DataFile(good.id), "");
  // 5 GiB, that is 5,368,709,120 bytes, does not fit in 32 bits, so a size narrowed on the way
  // would show. Resizing sets the length without writing the content.
  const std::uintmax_t hugeData = std::uintmax_t{5} << 30;
  std::filesystem::resize_file(DataFile(good.id), hugeData);
  Profile padded = Named("padded", t0_ - 1h);
  padded.id = "padded";
  store_.Save(padded);
  const std::string text = ReadText(ProfileFile("padded"));
  // Spaces after the document are valid JSON and bring the file to exactly kMaxDocumentSize, which
  // shows that the limit itself is still allowed.
  WriteText(ProfileFile("padded"), text + std::string(kMaxDocumentSize - text.size(), ' '));
  WriteText(ProfileFile("junk"), "");
  std::filesystem::resize_file(ProfileFile("junk"), 100 * kMaxDocumentSize);

  const ProfileListing listing = store_.ListWithSkipped();
  // The padded profile was created an hour earlier than the good one, so it comes second.
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[0].profile, good);
  EXPECT_EQ(listing.entries[0].dataFileSize, static_cast<std::int64_t>(hugeData));
  EXPECT_EQ(listing.entries[1].profile, padded);
  ASSERT_EQ(listing.skipped.size(), 1u);
  EXPECT_EQ(listing.skipped[0].file.filename(), "junk.json");
  EXPECT_EQ(listing.skipped[0].reason, "it is " + std::to_string(100 * kMaxDocumentSize) + " bytes, more than the " +
                                           std::to_string(kMaxDocumentSize) + " a document may have");
  EXPECT_FALSE(store_.Find("junk"));
}

// A newer version's fields of a profile survive this version's changes of it, with their values, after the
// fields it knows; a name that differs from a known field only in letter case is that field.
TEST_F(ProfileStoreTest, FieldsOfANewerVersionSurviveATouch) {
  // "NAME" is a known field in other letters; "colour", "limits" and "note" are unknown ones
  // holding a string, a nested object and a null, so that each kind of value has to survive the
  // rewrite.
  WriteText(ProfileFile("hand"), R"({"id": "hand", "NAME": "Edited", "colour": "teal", "createdAt": )"
                                 R"("2026-01-02T03:04:05+00:00", "limits": {"players": [1, 2]}, "note": null})");
  store_.Touch("hand");
  const auto file = json::Json::parse(ReadText(ProfileFile("hand")));
  EXPECT_EQ(file["name"], "Edited");
  EXPECT_TRUE(file["lastUsedAt"].is_string());
  // The known field is written back under its own spelling; keeping the old one as an unknown
  // field too would leave two names in the file.
  EXPECT_FALSE(file.contains("NAME"));
  std::vector<std::string> names;
  for (auto it = file.begin(); it != file.end(); ++it) names.push_back(it.key());
  // Eight known fields in their fixed order, with lastUsedAt now set by Touch, then the three
  // unknown ones in the order they were read.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "optionA", "optionB", "optionC", "extraArgument",
                                             "createdAt", "lastUsedAt", "colour", "limits", "note"}));
  EXPECT_EQ(file["colour"], "teal");
  EXPECT_EQ(file["limits"], json::Json::parse(R"({"players": [1, 2]})"));
  EXPECT_TRUE(file["note"].is_null());
  // Read back, the profile is what was saved, and one made in code has none.
  const auto entry = store_.Find("hand");
  ASSERT_TRUE(entry);
  store_.Save(entry->profile);
  EXPECT_EQ(store_.Find("hand")->profile, entry->profile);
  EXPECT_TRUE(Profile::New().unknownFields.is_null());
}

// Only a plain id names files: nothing that leaves the profiles directory or reads as another profile's file.
TEST_F(ProfileStoreTest, OnlyPlainIdsAreSaved) {
  struct Case {
    std::string id;
    bool plain;
  };
  // Plain means 1 to 64 characters from ASCII letters, digits, dash and underscore. The dot is
  // excluded altogether, which rules out ".." and also "lobby.old", whose file could be mistaken
  // for one of "lobby". Lengths 64 and 65 mark the two sides of the limit.
  const Case cases[] = {
      {.id = "0123456789ab", .plain = true},
      {.id = "hand", .plain = true},
      {.id = "3f2a9c1d-7b4", .plain = true},
      {.id = "A_b-9", .plain = true},
      {.id = std::string(64, 'x'), .plain = true},
      {.id = "", .plain = false},
      {.id = ".", .plain = false},
      {.id = "..", .plain = false},
      {.id = "../escape", .plain = false},
      {.id = "a/b", .plain = false},
      {.id = "lobby.old", .plain = false},
      {.id = "with space", .plain = false},
      {.id = "line\nbreak", .plain = false},
      {.id = "caf\xc3\xa9", .plain = false},
      {.id = std::string(65, 'x'), .plain = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Profile::IsPlainId(c.id), c.plain);
    Profile profile = Named("x", t0_);
    profile.id = c.id;
    if (c.plain) {
      store_.Save(profile);
      EXPECT_EQ(store_.Find(c.id)->profile, profile);
      store_.Delete(c.id);
      EXPECT_FALSE(store_.Find(c.id));
    } else {
      // Saving and deleting refuse such an id with an error, while Find simply has no result for
      // it.
      EXPECT_THROW(store_.Save(profile), std::invalid_argument);
      EXPECT_THROW(store_.Delete(c.id), std::invalid_argument);
      EXPECT_FALSE(store_.Find(c.id));
    }
  }
  // This is where "../escape" would have led from the profiles directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.json"));
  EXPECT_TRUE(store_.List().empty());
}

// A hand-made file with an id that leads elsewhere, a backup copy, a renamed file: each is reported and skipped,
// never listed, found or touched, and every id is listed once, from its own file.
TEST_F(ProfileStoreTest, FilesNotNamedAfterTheirPlainIdAreSkippedAndReported) {
  const Profile lobby = Named("lobby", t0_);
  store_.Save(lobby);
  // The copy still holds the original id, so listing by content alone would show the profile
  // twice.
  std::filesystem::copy_file(ProfileFile(lobby.id), ProfileFile(lobby.id + "-backup"));
  struct Case {
    std::string file;
    std::string id;
    std::string reason;
  };
  const Case cases[] = {
      {.file = "evil", .id = "../../elsewhere/victim", .reason = "its id \"../../elsewhere/victim\" is not a plain id"},
      {.file = "renamed", .id = "gone", .reason = "it holds the profile \"gone\", whose file is gone.json"},
      {.file = "empty", .id = "", .reason = "its id \"\" is not a plain id"},
      {.file = "dotted", .id = "dotted.json", .reason = "is not a plain id"},
  };
  // The reasons may be only part of the full text, as for "dotted", so they are searched for below
  // instead of compared whole.
  std::vector<SkippedProfileFile> expected{
      {ProfileFile(lobby.id + "-backup"),
       "it holds the profile \"" + lobby.id + "\", whose file is " + lobby.id + ".json"}};
  for (const Case& c : cases) {
    WriteText(ProfileFile(c.file),
              R"({"id": ")" + c.id + R"(", "name": "x", "createdAt": "2026-01-02T03:04:05+00:00"})");
    expected.push_back({ProfileFile(c.file), c.reason});
  }
  const ProfileListing listing = store_.ListWithSkipped();
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].profile, lobby);
  // With equal counts and each expected file found, no other file can have been skipped. The
  // lookup goes by path because the order of the skipped files is not part of the check.
  ASSERT_EQ(listing.skipped.size(), expected.size());
  for (const auto& want : expected) {
    const auto found = std::find_if(listing.skipped.begin(), listing.skipped.end(),
                                    [&](const SkippedProfileFile& s) { return s.file == want.file; });
    ASSERT_NE(found, listing.skipped.end()) << want.file;
    EXPECT_NE(found->reason.find(want.reason), std::string::npos) << found->reason;
  }
  for (const Case& c : cases) EXPECT_FALSE(store_.Find(c.id)) << c.id;
  // The id "gone" occurs only inside renamed.json; a touch that went by content would write a new
  // gone.json.
  store_.Touch("gone");
  EXPECT_FALSE(std::filesystem::exists(ProfileFile("gone")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
  store_.Delete(lobby.id);
  EXPECT_TRUE(store_.List().empty());
  // Delete goes by file name, so the backup stays although it holds the deleted id, and it still
  // does not count as a profile.
  EXPECT_TRUE(std::filesystem::exists(ProfileFile(lobby.id + "-backup")));
}

TEST_F(ProfileStoreTest, TheProfilesDirectoryComesBackAfterItIsRemoved) {
  // Removed after the store was built, so creating the directory once at construction would not be
  // enough.
  std::filesystem::remove_all(paths_.ProfilesDirectory());
  EXPECT_TRUE(store_.List().empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "profiles"));
}

}  // namespace
}  // namespace quorvel::core
