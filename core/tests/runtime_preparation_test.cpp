// Unpacking the runtime bundle: zips built here with libzip, unpacked into a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include "full_disk.h"
#include "quorvel/core/errors.h"
#include "quorvel/core/services/runtime_preparation.h"
#include "quorvel/core/session/runtime_layout.h"
#include "quorvel/protocol/errors.h"
#include "temporary_directory.h"
#include "zip_builder.h"

namespace quorvel::core {
namespace {

using testing::ReadText;
using testing::TemporaryDirectory;
using testing::WriteText;
using testing::WriteZip;
using testing::ZipEntry;
namespace fs = std::filesystem;

// The smallest manifest that loads: a bundle without one is not a runtime.
const ZipEntry kManifest = {"runtime-manifest.json", R"({"appFile": "app.bin"})"};

// Three entries, so a full unpacking reports 1/3, 2/3 and 1. Tests reach into it by position,
// kBundle[0] for the manifest and kBundle[2] for the file whose content they compare, and expect a
// count of 3: adding or moving an entry breaks them. The last entry is 70,003 bytes long and ends
// in "end", so a copy that loses its tail does not compare equal.
const std::vector<ZipEntry> kBundle = {
    {"runtime-manifest.json", R"({"appFile": "server/app.bin"})"},
    {"server/", ""},
    {"server/app.bin", std::string(70'000, 'a') + "end"},
};

// Looks at the owner's bit alone. fs::status follows a symbolic link, so for a link the answer is
// about its target.
bool IsExecutable(const fs::path& path) {
  return (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

class RuntimePreparationTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so `bundle` already names a path in the new
  // directory.
  RuntimePreparationTest() { WriteZip(bundle, kBundle); }

  RuntimePreparation FromFile(const std::string& versionName = "1.0", std::int64_t versionCode = 3) const {
    return RuntimePreparation(files, cache, RuntimeBundleAsset::FromFile(bundle), versionName, versionCode);
  }
  // The way the Android host feeds its package asset: a stream that is copied to the cache first.
  RuntimePreparation FromStream(const std::string& versionName = "1.0", std::int64_t versionCode = 3) const {
    const fs::path source = bundle;
    auto open = [source]() -> std::unique_ptr<std::istream> {
      auto stream = std::make_unique<std::ifstream>(source, std::ios::binary);
      if (!*stream)
        throw fs::filesystem_error("no such asset", source, std::make_error_code(std::errc::no_such_file_or_directory));
      return stream;
    };
    return RuntimePreparation(files, cache, RuntimeBundleAsset::FromStream(open), versionName, versionCode);
  }

  // Collects one fraction for each report. An empty result therefore means that the directory was
  // reused, and with kBundle a size of 3 means that it was unpacked in full.
  static std::vector<double> Prepare(const RuntimePreparation& preparation) {
    std::vector<double> fractions;
    preparation.PrepareRuntime([&](double f) { fractions.push_back(f); });
    return fractions;
  }

  fs::path Runtime() const { return files / "runtime"; }

  // Has to stay above the three paths: members are initialised in order of declaration, and each
  // path is built from this one.
  TemporaryDirectory directory;
  const fs::path files = directory / "files";
  const fs::path cache = directory / "cache";
  const fs::path bundle = directory / "bundle.zip";
};

TEST_F(RuntimePreparationTest, UnpacksEveryEntryReportingProgressAfterEach) {
  const RuntimePreparation preparation = FromStream();
  // A streamed bundle's stamp is just the name, a plus sign and the code.
  EXPECT_EQ(preparation.Stamp(), "1.0+3");

  const std::vector<double> fractions = Prepare(preparation);

  // The comparison is exact: entry 2 of 3 has to report the very double that 2.0 / 3.0 gives, and
  // the last entry exactly 1.0.
  EXPECT_EQ(fractions, (std::vector<double>{1.0 / 3.0, 2.0 / 3.0, 1.0}));
  EXPECT_EQ(ReadText(Runtime() / "runtime-manifest.json"), kBundle[0].content);
  EXPECT_EQ(ReadText(Runtime() / "server" / "app.bin"), kBundle[2].content);
  EXPECT_EQ(ReadText(preparation.StampFile()), "1.0+3");
  // Neither helper file may outlive the run: the stream's copy in the cache, or the temporary name
  // beside the stamp.
  EXPECT_FALSE(fs::exists(preparation.TemporaryArchive()));
  EXPECT_FALSE(fs::exists(preparation.StampFile().string() + ".tmp"));
}

TEST_F(RuntimePreparationTest, TheSameVersionReusesTheDirectoryUntouched) {
  Prepare(FromFile());
  // Alters a file the bundle also contains. Had the second run unpacked anything, the bundle's
  // content would be back.
  WriteText(Runtime() / "server" / "app.bin", "changed by the server");
  EXPECT_TRUE(Prepare(FromFile()).empty());
  EXPECT_EQ(ReadText(Runtime() / "server" / "app.bin"), "changed by the server");
}

TEST_F(RuntimePreparationTest, AnyOtherStampRebuildsTheDirectoryFromScratch) {
  // "1.0+3" alone is what an older program wrote for this version: without the bundle's identity.
  const std::string current = FromFile().Stamp();
  // Stamps must match to the byte, so near misses count as different: a trailing newline or space,
  // another code, another name, an empty file.
  const std::string stamps[] = {current + "\n", current + " ", "1.0+3", "1.0+2", "0.9+3", ""};
  for (const std::string& stamp : stamps) {
    SCOPED_TRACE(stamp);
    // Brings the directory to a finished state. From the second pass on, the stamp left by the
    // pass before is current again and this call unpacks nothing.
    Prepare(FromFile());
    WriteText(Runtime() / "server" / "app.bin", "changed");
    // The bundle has no such entry, so the file disappears only if the directory is cleared and
    // not merely written over.
    WriteText(Runtime() / "left-over.txt", "from another version");
    WriteText(FromFile().StampFile(), stamp);

    EXPECT_EQ(Prepare(FromFile()).size(), 3u);

    EXPECT_EQ(ReadText(Runtime() / "server" / "app.bin"), kBundle[2].content);
    EXPECT_FALSE(fs::exists(Runtime() / "left-over.txt"));
    EXPECT_EQ(ReadText(FromFile().StampFile()), current);
  }
}

// The same version from another bundle file (a rebuilt bundle, another --bundle) is unpacked again.
TEST_F(RuntimePreparationTest, AnotherBundleOfTheSameVersionIsUnpackedAgain) {
  Prepare(FromFile());
  const std::string first = FromFile().Stamp();
  std::vector<ZipEntry> changed = kBundle;
  changed[2].content = "another build";
  WriteZip(bundle, changed);
  // Name and code are the same for both, so the difference can only come from the bundle file.
  EXPECT_NE(FromFile().Stamp(), first);
  EXPECT_EQ(Prepare(FromFile()).size(), 3u);
  EXPECT_EQ(ReadText(Runtime() / "server" / "app.bin"), "another build");
}

TEST_F(RuntimePreparationTest, EntriesOutsideTheRuntimeDirectoryAndLinksAreSkippedCountedAndReported) {
  const fs::path absolute = directory / "absolute.txt";
  WriteZip(bundle, {
                       kManifest,
                       {"kept.txt", "inside"},
                       {"../escape.txt", "outside"},
                       {"../runtime-evil/planted.txt", "sibling whose name starts like the runtime's"},
                       {absolute.string(), "absolute"},
                       {"sub/../../escape2.txt", "outside through a subdirectory"},
                       {"sub/../inside.txt", "inside after all"},
                       {".bundle-stamp", "1.0+3"},  // only PrepareRuntime writes the stamp
                       {"lib/libc.so", "/lib/x86_64-linux-gnu/libc.so.6", 0777, false, true},
                   });

  std::vector<double> fractions;
  PreparationReport report;
  FromFile().PrepareRuntime([&](double f) { fractions.push_back(f); }, {}, &report);

  ASSERT_EQ(fractions.size(), 9u);  // every entry, so that the progress reaches its end
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_EQ(report.skipped,
            (std::vector<std::string>{"../escape.txt (outside the runtime directory)",
                                      "../runtime-evil/planted.txt (outside the runtime directory)",
                                      absolute.string() + " (outside the runtime directory)",
                                      "sub/../../escape2.txt (outside the runtime directory)",
                                      ".bundle-stamp (the name of the stamp file)", "lib/libc.so (a symbolic link)"}));
  EXPECT_FALSE(fs::exists(Runtime() / "lib" / "libc.so"));
  EXPECT_EQ(ReadText(Runtime() / "kept.txt"), "inside");
  EXPECT_EQ(ReadText(Runtime() / "inside.txt"), "inside after all");
  EXPECT_FALSE(fs::exists(files / "escape.txt"));
  EXPECT_FALSE(fs::exists(files / "escape2.txt"));
  EXPECT_FALSE(fs::exists(files / "runtime-evil"));
  EXPECT_FALSE(fs::exists(absolute));
  std::vector<std::string> besideTheRuntime;
  for (const auto& entry : fs::directory_iterator(files)) besideTheRuntime.push_back(entry.path().filename());
  std::sort(besideTheRuntime.begin(), besideTheRuntime.end());
  EXPECT_EQ(besideTheRuntime, (std::vector<std::string>{"runtime", "runtime.lock"}));
}

TEST_F(RuntimePreparationTest, DirectoryEntriesCountAndAnEmptyArchiveReportsNothing) {
  // There is no entry for data/ itself, so unpacking data/cache/ has to create the parent as well.
  WriteZip(bundle, {kManifest, {"logs/", ""}, {"data/cache/", ""}});
  EXPECT_EQ(Prepare(FromFile()), (std::vector<double>{1.0 / 3.0, 2.0 / 3.0, 1.0}));
  EXPECT_TRUE(fs::is_directory(Runtime() / "logs"));
  EXPECT_TRUE(fs::is_directory(Runtime() / "data" / "cache"));

  // An empty archive reports nothing, and without a manifest it is no runtime: nothing of it stays.
  WriteZip(bundle, {});
  std::vector<double> fractions;
  // The other version rules out a reuse of the runtime unpacked above. The failed run then takes
  // that runtime away too, as the last check shows.
  EXPECT_THROW(FromFile("2.0", 4).PrepareRuntime([&](double f) { fractions.push_back(f); }), fs::filesystem_error);
  EXPECT_TRUE(fractions.empty());
  EXPECT_FALSE(fs::exists(Runtime()));
}

// A bundle whose manifest does not load gets no stamp, so the next start, with a good bundle of the same
// version, unpacks that one instead of keeping the bad one.
TEST_F(RuntimePreparationTest, ABadManifestLeavesNoStampAndNothingBehind) {
  // The JSON breaks off after the colon, so the manifest is there but cannot be parsed.
  WriteZip(bundle, {{"runtime-manifest.json", R"({"appFile": )"}, {"server/app.bin", "x"}});
  try {
    Prepare(FromFile());
    ADD_FAILURE() << "a bundle with a broken manifest was accepted";
  } catch (const InvalidDataError& e) {
    EXPECT_NE(std::string(e.what()).find("runtime-manifest.json"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(Runtime()));
  WriteZip(bundle, kBundle);
  EXPECT_EQ(Prepare(FromFile()).size(), 3u);
  EXPECT_EQ(RuntimeLayout::Load(Runtime()).Manifest().appFile, "server/app.bin");
}

// A cancellation between entries (a signal to the host) leaves nothing half-made and no stamp.
TEST_F(RuntimePreparationTest, ACancelledUnpackingLeavesNothing) {
  std::stop_source cancel;
  // The stop is requested from the first report, when one of three entries is unpacked and two are
  // still to come.
  EXPECT_THROW(FromFile().PrepareRuntime([&](double) { cancel.request_stop(); }, cancel.get_token()),
               protocol::OperationCancelled);
  EXPECT_FALSE(fs::exists(Runtime()));
  EXPECT_EQ(Prepare(FromFile()).size(), 3u);
}

// The streamed asset is copied into a file made anew: a link planted at the temporary archive's name is replaced,
// and where it pointed nothing is created.
TEST_F(RuntimePreparationTest, TheAssetsCopyIsNotWrittenThroughALink) {
  const RuntimePreparation preparation = FromStream();
  const fs::path elsewhere = directory / "elsewhere.zip";
  fs::create_directories(cache);
  fs::create_symlink(elsewhere, preparation.TemporaryArchive());
  EXPECT_EQ(Prepare(preparation).size(), 3u);
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(fs::symlink_status(preparation.TemporaryArchive())));
}

// Two programs preparing the same directory take turns: the second finds the first's stamp and unpacks nothing.
TEST_F(RuntimePreparationTest, ConcurrentPreparationsTakeTurns) {
  // Counts the threads that unpacked something. Atomic, because both may add to it.
  std::atomic<int> reports{0};
  auto prepare = [&] {
    std::vector<double> fractions = Prepare(FromFile());
    if (!fractions.empty()) ++reports;
  };
  // Each thread builds its own RuntimePreparation, so the two share only the directories on disk
  // and nothing in memory could put them in order.
  std::thread first(prepare), second(prepare);
  first.join();
  second.join();
  // 2 would mean that both unpacked, 0 that neither did.
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(ReadText(FromFile().StampFile()), FromFile().Stamp());
}

TEST_F(RuntimePreparationTest, KeepsTheExecutableBit) {
  // The modes go into the archive with the entries: 0755 has the owner's execute bit, 0644 has
  // not.
  WriteZip(bundle, {kManifest, {"bin/server", "#!/bin/sh\n", 0755}, {"bin/readme.txt", "text", 0644}});
  Prepare(FromFile());
  EXPECT_TRUE(IsExecutable(Runtime() / "bin" / "server"));
  EXPECT_FALSE(IsExecutable(Runtime() / "bin" / "readme.txt"));
}

TEST_F(RuntimePreparationTest, UnpacksTheDemoServerBundle) {
  const RuntimePreparation preparation(files, cache, RuntimeBundleAsset::FromFile(QUORVEL_DEMO_BUNDLE), "0.1.0", 1);
  EXPECT_EQ(Prepare(preparation).back(), 1.0);
  // What the session starts: the executable the bundle's manifest names.
  const RuntimeLayout layout = RuntimeLayout::Load(Runtime());
  // Ends the test when there is no executable, since the next lines dereference the optional.
  ASSERT_TRUE(layout.Executable());
  EXPECT_TRUE(IsExecutable(*layout.Executable()));
  EXPECT_GT(fs::file_size(*layout.Executable()), 0u);
}

TEST_F(RuntimePreparationTest, TheStampIsWrittenOnlyAfterEveryEntry) {
  const RuntimePreparation preparation = FromFile();
  std::vector<bool> stampSeen;
  // Looks for the stamp at each report. Even at 1.0, with the last entry written, it must not be
  // there yet: a stamp written early would make an interrupted run pass for a complete one.
  preparation.PrepareRuntime([&](double) { stampSeen.push_back(fs::exists(preparation.StampFile())); });
  EXPECT_EQ(stampSeen, std::vector<bool>(3, false));
  EXPECT_EQ(ReadText(preparation.StampFile()), preparation.Stamp());
}

// A bundle that cannot be opened must not cost the runtime that is already there.
TEST_F(RuntimePreparationTest, AMissingOrDamagedBundleLeavesTheOldRuntimeInPlace) {
  std::string valid;
  {
    WriteZip(bundle, kBundle);
    // The bytes of a good archive, kept for the "cut short" case, which writes back their first
    // half.
    valid = ReadText(bundle);
  }
  std::string oldStamp;
  struct Case {
    const char* name;
    std::function<void()> spoil;
    // True if the failure must be a filesystem_error that names the bundle, false if it must be an
    // InvalidDataError that says "damaged".
    bool fileError;
  };
  // Only the missing file is a file error; the other three can be opened but not read as a zip.
  // Cutting an archive in half loses its central directory, which a zip keeps at the end.
  const Case cases[] = {
      {"missing", [&] { fs::remove(bundle); }, true},
      {"empty", [&] { WriteText(bundle, ""); }, false},
      {"not a zip", [&] { WriteText(bundle, std::string(4096, 'z')); }, false},
      {"cut short", [&] { WriteText(bundle, valid.substr(0, valid.size() / 2)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool streamed : {false, true}) {
      fs::remove_all(files);
      // The pass before has spoiled the bundle, so a good one is needed again before the old
      // runtime can be set up.
      WriteZip(bundle, kBundle);
      Prepare(FromFile("0.9", 1));
      // Taken before spoil runs, because a file bundle's stamp depends on the file that is about
      // to be changed or removed.
      oldStamp = FromFile("0.9", 1).Stamp();
      c.spoil();
      // Stands outside the try: building the preparation must not fail, so that a bad bundle shows
      // itself in PrepareRuntime.
      const RuntimePreparation preparation = streamed ? FromStream() : FromFile();
      try {
        preparation.PrepareRuntime({});
        ADD_FAILURE() << "a bad bundle was unpacked";
      } catch (const fs::filesystem_error& error) {
        EXPECT_TRUE(c.fileError) << error.what();
        EXPECT_NE(std::string(error.what()).find("bundle"), std::string::npos) << error.what();
      } catch (const InvalidDataError& error) {
        EXPECT_FALSE(c.fileError) << error.what();
        EXPECT_NE(std::string(error.what()).find("damaged"), std::string::npos) << error.what();
      }
      EXPECT_EQ(ReadText(preparation.StampFile()), oldStamp);
      EXPECT_EQ(ReadText(Runtime() / "server" / "app.bin"), kBundle[2].content);
    }
  }
}

TEST_F(RuntimePreparationTest, AnEntryDamagedMidwayLeavesNoStampAndTheNextStartUnpacksCompletely) {
  const std::string marker(50'000, 'Q');
  // The `true` stores second.bin uncompressed, so that the marker stands literally in the archive
  // and can be found and altered there.
  WriteZip(bundle, {{"first.txt", "whole"}, {"second.bin", marker, 0644, true}, {"third.txt", "never reached"}});
  std::string bytes = ReadText(bundle);
  bytes[bytes.find(marker) + 1000] = 'R';  // the stored data no longer matches its checksum
  WriteText(bundle, bytes);

  std::vector<double> fractions;
  EXPECT_THROW(FromFile().PrepareRuntime([&](double f) { fractions.push_back(f); }), InvalidDataError);
  // The archive still opens and first.txt is unpacked; the damage shows only while the second
  // entry is read, so 1/3 is the one report.
  EXPECT_EQ(fractions, std::vector<double>{1.0 / 3.0});
  EXPECT_FALSE(fs::exists(Runtime()));  // what was unpacked before the damage is gone

  WriteZip(bundle, kBundle);
  EXPECT_EQ(Prepare(FromFile()).size(), 3u);
  EXPECT_FALSE(fs::exists(Runtime() / "first.txt"));
  EXPECT_EQ(ReadText(FromFile().StampFile()), FromFile().Stamp());
}

TEST_F(RuntimePreparationTest, AStampThatCannotBeWrittenFailsTheRun) {
  const RuntimePreparation preparation = FromFile();
  // Something takes the stamp's place after the last entry, where the stamp would go.
  EXPECT_THROW(preparation.PrepareRuntime([&](double f) {
    // A directory with something in it can be neither opened as a file for writing nor replaced by
    // renaming a file onto it. At 1.0 the entries are done, so only the stamp is left to fail.
    if (f == 1.0) fs::create_directories(preparation.StampFile() / "in-the-way");
  }),
               fs::filesystem_error);
  EXPECT_FALSE(fs::exists(Runtime()));
}

// A stop asked for while one large entry is copied ends the copy within a buffer, not at the entry's end.
TEST_F(RuntimePreparationTest, ACancelDuringOneLargeEntryEndsItsCopyAtOnce) {
  constexpr std::size_t kLarge = 64 * 1024 * 1024;
  WriteZip(bundle, {kManifest, {"large.bin", std::string(kLarge, '\0')}});
  const fs::path large = Runtime() / "large.bin";
  std::stop_source cancel;
  int watched = -1;
  std::chrono::steady_clock::time_point askedAt;
  std::jthread watcher([&](std::stop_token done) {
    // Spins rather than sleeps: the whole entry is written within a fraction of a second.
    while (!done.stop_requested()) {
      if ((watched = ::open(large.c_str(), O_RDONLY | O_CLOEXEC)) >= 0) {
        askedAt = std::chrono::steady_clock::now();
        cancel.request_stop();
        return;
      }
      std::this_thread::yield();
    }
  });
  EXPECT_THROW(FromFile().PrepareRuntime({}, cancel.get_token()), protocol::OperationCancelled);
  const auto endedAt = std::chrono::steady_clock::now();
  watcher.request_stop();
  watcher.join();
  ASSERT_GE(watched, 0) << "the large entry was never seen";
  // The file is gone from the directory; its descriptor still tells how far the copy went.
  struct stat info {};
  ASSERT_EQ(::fstat(watched, &info), 0);
  ::close(watched);
  EXPECT_LT(static_cast<std::size_t>(info.st_size), kLarge / 2) << "the copy went on after the stop";
  EXPECT_LT(endedAt - askedAt, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(Runtime()));
}

// An entry whose data inflates beyond the size the archive's directory gives is refused at that size: the sizes
// a bundle gives bound what it unpacks.
TEST_F(RuntimePreparationTest, AnEntryThatInflatesBeyondItsGivenSizeIsRefusedThere) {
  WriteZip(bundle, {kManifest, {"liar.bin", std::string(8 * 1024 * 1024, 'L')}});
  testing::DeclareEntrySize(bundle, "liar.bin", 1000);
  // No file may grow beyond 1 MiB here: a copy that went on past the given size fails as on a full disk instead.
  testing::FullDisk disk(1024 * 1024);
  try {
    FromFile().PrepareRuntime({});
    ADD_FAILURE() << "a bundle that lies about its sizes was unpacked";
  } catch (const InvalidDataError& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find("liar.bin holds more than the 1000 bytes its directory gives"), std::string::npos) << what;
  }
  EXPECT_FALSE(fs::exists(Runtime()));
}

// The bundle's own sizes are checked against the free space before anything changes; the old runtime's room
// counts, since it goes first.
TEST_F(RuntimePreparationTest, ABundleLargerThanTheFreeSpaceIsRefusedBeforeTheOldRuntimeGoes) {
  constexpr std::uint64_t kFree = 512 * 1024;
  const auto small = [](const fs::path&) { return kFree; };
  Prepare(FromFile("1.0", 1));
  const std::string firstStamp = FromFile("1.0", 1).Stamp();
  std::string incompressible(1024 * 1024, '\0');
  std::uint32_t state = 7;
  for (char& c : incompressible) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  WriteZip(bundle, {kManifest, {"data.bin", incompressible}});

  RuntimePreparation tight = FromFile("1.1", 2);
  tight.SetFreeSpaceQuery(small);
  try {
    tight.PrepareRuntime({});
    ADD_FAILURE() << "a bundle larger than the free space was unpacked";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_space_on_device);
    const std::string what = error.what();
    // The manifest's block and 256 of the data's; the free space and the old runtime's room.
    EXPECT_NE(what.find("the runtime bundle needs 1052672 bytes (1.0 MiB) unpacked, but only "), std::string::npos)
        << what;
    EXPECT_NE(what.find(" are free"), std::string::npos) << what;
  }
  EXPECT_EQ(ReadText(tight.StampFile()), firstStamp);
  EXPECT_TRUE(ReadText(Runtime() / "server" / "app.bin") == kBundle[2].content) << "the old runtime is gone";

  // Once that bundle is unpacked, a new version of it fits in the old one's room and the same free space.
  Prepare(FromFile("1.1", 2));
  RuntimePreparation next = FromFile("1.2", 3);
  next.SetFreeSpaceQuery(small);
  EXPECT_EQ(Prepare(next).size(), 2u);
  EXPECT_EQ(ReadText(next.StampFile()), next.Stamp());
}

TEST_F(RuntimePreparationTest, AFullDiskDuringExtractionIsAClearErrorWithoutStamp) {
  // In this style the child runs the test binary anew and comes to EXPECT_EXIT through the lines
  // above it, so they are executed there as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 1 MiB, sixteen times the limit set below, while small.txt stays far under it.
  std::string large(1 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 3);
  WriteZip(bundle, {{"small.txt", "fits"}, {"large.bin", large}});
  const RuntimePreparation preparation = FromFile();
  // Files may not grow beyond 64 KiB in the child: writing large.bin fails as on a full disk.
  auto run = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit alike. With SIGXFSZ ignored, a write beyond it returns EFBIG, the
    // file_too_large expected below, instead of ending the process.
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The exit code carries the verdict to the parent: 0 for the expected error without a stamp, 2
    // for any other file error, 1 if the unpacking succeeded.
    try {
      preparation.PrepareRuntime({});
    } catch (const fs::filesystem_error& error) {
      const bool named = std::string(error.what()).find("large.bin") != std::string::npos;
      ::_exit(error.code() == std::errc::file_too_large && named && !fs::exists(preparation.StampFile()) ? 0 : 2);
    }
    ::_exit(1);
  };
  // run() is executed in the child only, so the file size limit never applies to the test process
  // itself.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimePreparationTest, PrepareRuntimeAsyncUnpacksOnAWorkerThread) {
  asio::io_context context;
  std::thread::id progressThread;
  auto prepared = asio::co_spawn(
      context, FromStream().PrepareRuntimeAsync([&](double) { progressThread = std::this_thread::get_id(); }),
      asio::use_future);
  // Returns once the coroutine has finished, so get() below does not wait, and the plain
  // progressThread can be read without a lock.
  context.run();
  EXPECT_EQ(prepared.get(), Runtime());
  // A default id would mean that no progress was reported at all, and the next check would then
  // pass for the wrong reason.
  EXPECT_NE(progressThread, std::thread::id());
  EXPECT_NE(progressThread, std::this_thread::get_id());
  EXPECT_EQ(ReadText(FromFile().StampFile()), "1.0+3");
}

}  // namespace
}  // namespace quorvel::core
