#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "platform/time/Clock.h"
#include "platform/storage/Container.h"
#include "platform/io/FileFaults.h"
#include "platform/io/FileSystem.h"
#include "platform/data/Format.h"
#include "platform/base/Platform.h"
#include "platform/data/PropertyList.h"
#include "request/TKSDKEvent.h"
#include "support/HostileFiles.h"
#include "support/RecordingLogClient.h"
#include "support/TempDir.h"
#include "transport/TKSDKEventCache.h"
#include "transport/TKSDKEventCacheFile.h"

namespace trakelle {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr TKSDKEventOptions kFirstLaunch = 0x1900;
// ManualClock's default wall time, 1 700 000 000 s after 1970, counted from 2001.
constexpr const char* kFirstName = "721692800.0000.plist";

// The version has to be the one replay accepts: a file marked 6.14.2 is deleted by a later test's
// replay.
TKSDKEvent record(Value::Dictionary body, TKSDKEventOptions options = 0x80) {
  return TKSDKEvent::eventWithParameters(std::make_shared<Value::Dictionary>(std::move(body)), std::string(),
                                         std::string("6.14.3"), options);
}

Value metadata(const char* sdk, std::optional<const char*> url, std::uint64_t type) {
  Value::Dictionary fields{{"SDK", Value(sdk)}, {"TYPE", Value(type)}};
  // Without a url the key is left out altogether, which makes the record invalid; an empty url is
  // still written and accepted.
  if (url) fields.emplace("URL", Value(*url));
  return Value(std::move(fields));
}

// Takes the bytes without a check, so root may hold only what a property list can express; a null
// value, for example, cannot be written.
std::string plist(Value root) { return *toXmlPropertyList(root).bytes(); }

// Gives nothing both for a file that cannot be read and for one that does not parse.
std::optional<Value> readPlist(const std::string& path) {
  const auto bytes = FileSystem::readFile(path);
  if (!bytes) return std::nullopt;
  auto parsed = parsePropertyList(*bytes);
  if (!parsed) return std::nullopt;
  return *parsed.value();
}

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

mode_t modeOf(const std::string& path) {
  // Zeroed first, so a failed stat yields mode 0, which matches neither 0700 nor 0600.
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

class EventCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { Platform::setClock(clock_); }
  void TearDown() override {
    FileFaults::disarm();  // a case that stops half-way leaves nothing armed
    TKSDKEventCache::releaseKeptStorage();
    Platform::setClock(nullptr);
  }

  std::string path(std::string_view name) const { return FileSystem::join(directory_, name); }
  // The entries, without the count the cache's processes share.
  std::vector<std::string> names() const {
    auto all = FileSystem::listDirectory(directory_);
    std::erase(all, std::string(TKSDKEventCache::kLedgerName));
    return all;
  }

  // The order of these members matters: directory_ asks for the cache directory while it is being
  // initialised, so the temporary container must already be installed, and log_ must be listening
  // to catch what that call logs.
  ScopedTempContainer container_;
  RecordingLogClient::Installation log_ = RecordingLogClient::install();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::string directory_ = TKSDKEventCache::cacheDirectory();
};

TEST_F(EventCacheTest, WritesTheRecordAsAPrivatePropertyListNamedAfterItsCachingTime) {
  EXPECT_EQ(directory_, container_.container()->cachesDirectory() + "/trakelle-v1");
  // The fixture's call to cacheDirectory() has already created the directory, before any event is
  // cached.
  EXPECT_EQ(modeOf(directory_), 0700u);

  auto event = record({{"eventName", Value("level_up")}, {"counter", Value("3")}}, kFirstLaunch);
  TKSDKEventCache::cacheEvent(&event);

  // 1 700 000 000 minus the 978 307 200 seconds between 1970 and 2001 is 721 692 800, written with
  // four decimals.
  ASSERT_EQ(event.filePath(), path(kFirstName));
  EXPECT_EQ(modeOf(*event.filePath()), 0600u);
  EXPECT_EQ(readPlist(*event.filePath()),
            Value(Value::Dictionary{
                {".METADATA", metadata("6.14.3", "", kFirstLaunch)},
                {".DATA", Value(Value::Dictionary{{"eventName", Value("level_up")}, {"counter", Value("3")}})}}));
  // The size in the line counts the entries before this write, so the first record logs 0.
  EXPECT_THAT(log_->textsContaining("[CACHE]"),
              ElementsAre("[CACHE] Cache path: " + directory_, "[CACHE] Caching request...(cache size: 0)"));

  // A quarter of a second later the decimals read 2500, so the name follows the clock and needs no
  // counter.
  clock_->advance(0.25);
  auto later = record({});
  TKSDKEventCache::cacheEvent(&later);
  EXPECT_EQ(later.filePath(), path("721692800.2500.plist"));
}

TEST_F(EventCacheTest, WritesWithinTheSameTenthOfAMillisecondKeepEveryRecord) {
  // One after another: each takes the next free name, in the order written.
  for (int n = 0; n < 3; ++n) {
    // The clock stands still, so each event asks for 721692800.0000; the second finds it taken and
    // gets .0001, the third .0002.
    auto event = record({{"n", Value(n)}});
    TKSDKEventCache::cacheEvent(&event);
    EXPECT_EQ(event.filePath(), path(formatString("721692800.000%d.plist", n)));
  }
  for (int n = 0; n < 3; ++n) {
    const auto onDisk = readPlist(path(formatString("721692800.000%d.plist", n)));
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk->find(".DATA")->find("n"), Value(n));
  }

  // At the same moment from several threads: no two share a name, none is lost.
  constexpr int kThreads = 8;
  // Eight threads with five records each, plus the three above, make 43 entries, which stays below
  // the limit of 46 at which the cache refuses to write.
  constexpr int kEach = 5;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. It gives each
    // record its own number, from 100 to 139, clear of the 0 to 2 used above.
    writers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        auto event = record({{"n", Value(100 + t * kEach + i)}});
        TKSDKEventCache::cacheEvent(&event);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  std::set<std::int64_t> seen;
  for (const auto& name : names()) seen.insert(*readPlist(path(name))->find(".DATA")->find("n")->asInt64());
  // 43 different numbers mean no record was overwritten; 43 names mean no temporary file stayed
  // behind.
  EXPECT_EQ(seen.size(), 3u + kThreads * kEach);
  EXPECT_EQ(names().size(), 3u + kThreads * kEach);
}

// A burst runs ahead of the clock: each write takes the name after the last one given, in
// one try, and a name freed meanwhile is not taken again, so names keep the order of the
// writes. Once the clock has moved on, names are the caching time again.
TEST_F(EventCacheTest, ABurstsNamesFollowTheLastOneGiven) {
  FileFaults::count(FileFaults::bit(FileCall::link));
  std::vector<TKSDKEvent> burst;
  for (int n = 0; n < 20; ++n) {
    burst.push_back(record({{"n", Value(n)}}));
    TKSDKEventCache::cacheEventDeferred(&burst.back());
    EXPECT_EQ(burst.back().filePath(), path(formatString("721692800.%04d.plist", n)));
  }
  EXPECT_EQ(FileFaults::calls(), 20u);
  FileFaults::disarm();

  ASSERT_EQ(TKSDKEventCache::deleteEvent(&burst[3]), 0);
  auto next = record({});
  TKSDKEventCache::cacheEventDeferred(&next);
  EXPECT_EQ(next.filePath(), path("721692800.0020.plist"));

  clock_->advance(2);
  auto later = record({});
  TKSDKEventCache::cacheEventDeferred(&later);
  EXPECT_EQ(later.filePath(), path("721692802.0000.plist"));
}

// A batch of requests is written whole under their names at once, and made to survive a
// power cut together, by one sync where each request used to take two.
TEST_F(EventCacheTest, DeferredWritesAreMadeDurableTogetherByOneSync) {
  FileFaults::count(FileFaults::bit(FileCall::fsync));
  std::vector<TKSDKEvent> batch;
  for (int n = 0; n < 5; ++n) {
    batch.push_back(record({{"n", Value(n)}}));
    // The pointer holds only until the next push_back, which may move the events, so the cache
    // must be done with it when the call returns.
    TKSDKEventCache::cacheEventDeferred(&batch.back());
  }
  // The counter keeps running, so 0 here and 1 after the commit put the single sync inside
  // commitWrites.
  const auto syncsWhileWriting = FileFaults::calls();
  TKSDKEventCache::commitWrites();
  const auto syncs = FileFaults::calls();
  // Switched off before the first ASSERT, which could leave the test with the counting still on.
  FileFaults::disarm();
  EXPECT_EQ(syncsWhileWriting, 0u);
  EXPECT_EQ(syncs, 1u);
  for (int n = 0; n < 5; ++n) {
    ASSERT_TRUE(batch[static_cast<std::size_t>(n)].filePath());
    const auto onDisk = readPlist(*batch[static_cast<std::size_t>(n)].filePath());
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk->find(".DATA")->find("n"), Value(n));
  }
  EXPECT_EQ(names().size(), 5u);  // no temporary names left behind
}

TEST_F(EventCacheTest, RefusesToWriteOnceTheDirectoryHolds46Entries) {
  // The file calls return an error on failure, so false means success. These names are not
  // records, yet they count towards the limit.
  for (int n = 0; n < 45; ++n) ASSERT_FALSE(FileSystem::writeFileAtomically(path("other-" + std::to_string(n)), "x"));
  auto accepted = record({});
  TKSDKEventCache::cacheEvent(&accepted);
  EXPECT_TRUE(accepted.filePath());
  // The check comes before the write: with 45 entries the 46th is accepted, and with 46 the next
  // is refused.
  EXPECT_EQ(names().size(), 46u);

  auto refused = record({});
  TKSDKEventCache::cacheEvent(&refused);
  EXPECT_FALSE(refused.filePath());
  EXPECT_EQ(names().size(), 46u);
  // The short search text matches all three kinds of line. The refused event logs only that the
  // limit was reached, not that a request is being cached.
  EXPECT_THAT(log_->textsContaining("[CACHE] Cach"),
              ElementsAre("[CACHE] Cache path: " + directory_, "[CACHE] Caching request...(cache size: 45)",
                          "[CACHE] Cache reached limit - not caching event..."));
}

// Replay goes by the names, oldest first. A name is the caching time, but never at or below
// one already given in the directory: after the device's date moved back (by seconds, or
// by more than a month), a later record is still named, and replayed, after the earlier
// ones; names of ten integer digits sort after those of nine.
TEST_F(EventCacheTest, ReplayReturnsTheRecordsInTheOrderWrittenWithTheirTimeInTheCache) {
  struct Write {
    double at;
    double namedAt;
  };
  constexpr double kDay = 86'400;
  constexpr double kTenYears = 3650 * kDay;  // names of ten integer digits from there
  const Write writes[] = {{10.0, 10.0},
                          {30.5, 30.5},
                          {20.0, 30.5001},
                          {40.0, 40.0},
                          {40.0 - 31 * kDay, 40.0001},
                          {kTenYears, kTenYears},
                          {50.0, kTenYears + 0.0001}};
  for (const auto& write : writes) {
    clock_->setNow(1'700'000'000.0 + write.at);
    auto event = record({{"at", Value(write.at)}}, 0x100);
    TKSDKEventCache::cacheEvent(&event);
  }
  clock_->setNow(1'700'000'100.0);

  const auto replay = TKSDKEventCache::cachedEvents();
  ASSERT_EQ(replay.size(), std::size(writes));
  for (std::size_t i = 0; i < replay.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replay[i].parameters()->at("at"), Value(writes[i].at));
    EXPECT_EQ(replay[i].options(), 0x100u);
    EXPECT_EQ(replay[i].SDKVersion(), "6.14.3");
    EXPECT_EQ(replay[i].URL(), formatString("&timeincache=%.4f&isCachedRequest=true", 100.0 - writes[i].namedAt));
    EXPECT_TRUE(replay[i].isValid());
    EXPECT_FALSE(replay[i].isCopy());
  }
  EXPECT_EQ(names().size(), std::size(writes)) << "replayed files stay until delivered";

  // The names given stay the floor once their files are gone, in this process and in the
  // next one, which finds them in the directory or in the count the processes share.
  for (const auto& event : replay) ASSERT_EQ(TKSDKEventCache::deleteEvent(&event), 0);
  clock_->setNow(1'700'000'000.0);
  auto after = record({});
  TKSDKEventCache::cacheEvent(&after);
  EXPECT_EQ(after.filePath(), path(formatString("%.4f.plist", 721'692'800.0 + kTenYears + 0.0002)));
}

TEST_F(EventCacheTest, ReplayDeletesWhatCannotBeSentAgain) {
  const Value body(Value::Dictionary{{"counter", Value("1")}});
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case invalid[] = {
      {"1.0000.plist",
       plist(Value(Value::Dictionary{{".METADATA", metadata("6.14.3", std::nullopt, 0x80)}, {".DATA", body}}))},
      {"2.0000.plist", plist(Value(Value::Dictionary{{".METADATA", metadata("6.14.2", "", 0x80)}, {".DATA", body}}))},
      {"3.0000.plist",
       plist(Value(Value::Dictionary{{".METADATA", metadata("6.14.3", "", 0x80)}, {".DATA", Value("not a body")}}))},
      {"4.0000.plist", plist(Value(Value::Dictionary{{".DATA", body}}))},
      {"5.0000.plist", "<?xml version=\"1.0\"?><plist><dict><key>.DATA</key>"},
  };
  for (const auto& c : invalid) ASSERT_FALSE(FileSystem::writeFileAtomically(path(c.name), c.bytes));
  const std::string abandoned = ".tkcache-999999999-AbCdEf";                      // its writer is long gone
  const std::string ours = ".tkcache-" + std::to_string(::getpid()) + "-AbCdEf";  // still being written
  ASSERT_FALSE(FileSystem::writeFileAtomically(path(abandoned), "half a rec"));
  ASSERT_FALSE(FileSystem::writeFileAtomically(path(ours), "half a rec"));
  auto valid = record({{"counter", Value("1")}});
  TKSDKEventCache::cacheEvent(&valid);

  const auto replay = TKSDKEventCache::cachedEvents();
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0].filePath(), valid.filePath());
  EXPECT_THAT(names(), ElementsAre(ours, kFirstName));
  for (const auto& c : invalid)
    EXPECT_THAT(log_->textsContaining("Deleting"), Contains("[CACHE] Deleting file: " + path(c.name)));
}

// Files a broken or hostile device may leave among the records: replay neither blocks on a
// FIFO, nor overflows its stack on a deep list, nor reads a huge file into memory.
// A record the disk failed to give back this time is not an invalid one: it stays, and the
// next replay sends it.
TEST_F(EventCacheTest, ARecordThatCouldNotBeReadNowIsKeptForTheNextReplay) {
  auto valid = record({{"counter", Value("1")}});
  TKSDKEventCache::cacheEvent(&valid);
  for (const int error : {EIO, EACCES}) {
    SCOPED_TRACE(error);
    // Makes the first read fail, once with an I/O error and once with a refused permission.
    // Neither says anything about the contents, so replay must skip the record without deleting
    // it.
    FileFaults::failNth(1, error, FileFaults::bit(FileCall::read));
    EXPECT_TRUE(TKSDKEventCache::cachedEvents().empty());
    FileFaults::disarm();
    EXPECT_THAT(names(), ElementsAre(kFirstName));
  }
  // With reads working again the same file is returned, which shows that the failed attempts left
  // it whole.
  const auto replay = TKSDKEventCache::cachedEvents();
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0].filePath(), valid.filePath());
}

// The ledger the app's processes share, and the names in the directory, are outside
// input: a ledger that is garbage or claims a full cache and a name far in the future, or a
// record name far ahead of the clock, neither refuses a write nor drags the names along.
TEST_F(EventCacheTest, AHostileLedgerOrAFarAheadNameIsNotFollowed) {
  const std::string ledger = path(TKSDKEventCache::kLedgerName);
  ASSERT_FALSE(FileSystem::writeFileAtomically(path("999999999.0000.plist"), "not a record"));
  const std::string lies[] = {"garbage", "00000000000000000046 00009999999999990000\n",
                              "00000000000000000046 00000000000000000001",
                              "00000000000000000046 00000000000000000001\nTAIL"};
  for (std::size_t i = 0; i < std::size(lies); ++i) {
    SCOPED_TRACE(lies[i]);
    if (i == 0) {
      ASSERT_FALSE(FileSystem::writeFileAtomically(ledger, lies[i]));
    } else {
      ASSERT_FALSE(FileSystem::rewriteInPlace(ledger, lies[i]));  // the file the processes hold open
    }
    auto event = record({});
    TKSDKEventCache::cacheEvent(&event);
    EXPECT_EQ(event.filePath(), path(formatString("721692800.%04d.plist", static_cast<int>(i))));
  }
}

// Listing the directory costs more than the request it would count. Once this process
// has looked, a run of writes and deliveries lists it no more, whatever happened before:
// a date moved far back leaves the names this process gave trusted, and a ledger of
// another size is cut to ours once, not distrusted for ever.
TEST_F(EventCacheTest, WritesAndDeliveriesDoNotListTheDirectoryAfterTheDateOrTheLedgerMoved) {
  const std::string ledger = path(TKSDKEventCache::kLedgerName);
  constexpr double kDay = 86'400;
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"the date moved back 31 days", [&] { clock_->setNow(clock_->now() - 31 * kDay); }},
      {"a record a year ahead, then the date back",
       [&] {
         const double was = clock_->now();
         clock_->setNow(was + 365 * kDay);
         auto ahead = record({});
         TKSDKEventCache::cacheEvent(&ahead);
         ASSERT_EQ(TKSDKEventCache::deleteEvent(&ahead), TKSDKEventCache::kDeleted);
         clock_->setNow(was);
       }},
      {"a ledger with a tail",
       [&] { ASSERT_FALSE(FileSystem::rewriteInPlace(ledger, FileSystem::readFile(ledger).value_or("") + "TAIL")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = record({});
    TKSDKEventCache::cacheEvent(&before);
    ASSERT_EQ(TKSDKEventCache::deleteEvent(&before), TKSDKEventCache::kDeleted);
    c.change();
    FileFaults::count(FileFaults::bit(FileCall::list));
    std::string previous = *before.filePath();
    for (int i = 0; i < 20; ++i) {
      auto event = record({{"i", Value(i)}});
      TKSDKEventCache::cacheEvent(&event);
      ASSERT_TRUE(event.filePath());
      EXPECT_GT(*event.filePath(), previous) << "names never go back";
      previous = *event.filePath();
      ASSERT_EQ(TKSDKEventCache::deleteEvent(&event), TKSDKEventCache::kDeleted);
      clock_->advance(0.01);
    }
    EXPECT_LE(FileFaults::calls(), 1u) << "listings for 20 writes and deliveries";
    FileFaults::disarm();
  }
}

// Another process of the app stopped while it holds the cache (in a debugger, or an
// extension the system suspended) lets go only once it runs again: a write waits a moment
// for it, then goes ahead on this process's own count and says so. The locks are held
// through files of their own, as another process holds them.
TEST_F(EventCacheTest, AWriteDoesNotWaitForAStoppedProcessHoldingTheCache) {
  auto first = record({});
  TKSDKEventCache::cacheEvent(&first);
  ASSERT_TRUE(first.filePath());
  const int held[] = {::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                      ::open(path(TKSDKEventCache::kLedgerName).c_str(), O_RDONLY | O_CLOEXEC)};
  for (const int fd : held) ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  auto event = record({});
  auto write = std::async(std::launch::async, [&] { TKSDKEventCache::cacheEvent(&event); });
  const bool finished = write.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  for (const int fd : held) ::close(fd);  // lets a stuck write end
  write.wait();
  EXPECT_TRUE(finished) << "the write waited for the stopped process";
  EXPECT_TRUE(event.filePath());
  EXPECT_EQ(log_->textsContaining("Cache is locked by another process of the app").size(), 1u);

  // Once it runs again the count is shared again, and it held the two records.
  auto after = record({});
  TKSDKEventCache::cacheEvent(&after);
  EXPECT_THAT(log_->textsContaining("Caching request"), Contains("[CACHE] Caching request...(cache size: 2)"));
}

TEST_F(EventCacheTest, ReplaySurvivesHostileFiles) {
  // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does.
  ASSERT_TRUE(makeFifo(path("7.0000.plist")));
  ASSERT_FALSE(FileSystem::writeFileAtomically(path("8.0000.plist"), nestedBinaryPropertyList(100'000)));
  ASSERT_FALSE(FileSystem::writeFileAtomically(path("9.0000.plist"), nestedXmlPropertyList(60'000)));
  // One byte over the largest record the cache accepts, so this tests the limit itself.
  ASSERT_FALSE(FileSystem::writeFileAtomically(path("10.0000.plist"),
                                               std::string(TKSDKEventCacheFile::kMaxRecordBytes + 1, ' ')));
  auto valid = record({{"counter", Value("1")}});
  TKSDKEventCache::cacheEvent(&valid);

  const auto replay = TKSDKEventCache::cachedEvents();
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0].filePath(), valid.filePath());
  // Unlike a failed read, these files can never become records, so replay removes all four and
  // keeps only the valid one.
  EXPECT_THAT(names(), ElementsAre(kFirstName));
}

// Only names the cache itself writes are read or deleted: anything else in the directory is
// someone else's, however much it looks like a record.
TEST_F(EventCacheTest, ReplayLeavesNamesItDidNotWriteAlone) {
  const std::string valid = plist(Value(Value::Dictionary{{".METADATA", metadata("6.14.3", "", 0x80)},
                                                          {".DATA", Value(Value::Dictionary{{"n", Value(1)}})}}));
  const std::vector<std::string> foreign = {"6.0000.json",   "notes.txt",   "1.5.plist",     "12345.plist",
                                            "a1.0000.plist", ".0000.plist", "1.00000.plist", "1.0000.plist.bak"};
  for (const auto& name : foreign) ASSERT_FALSE(FileSystem::writeFileAtomically(path(name), valid));
  ASSERT_FALSE(FileSystem::createDirectories(path("2.0000.plist")));

  EXPECT_THAT(TKSDKEventCache::cachedEvents(), IsEmpty());
  for (const auto& name : foreign) EXPECT_TRUE(FileSystem::fileExists(path(name))) << name;
  EXPECT_TRUE(FileSystem::isDirectory(path("2.0000.plist")));
  EXPECT_THAT(log_->textsContaining("Deleting"), IsEmpty());
}

// A cache directory that is a symbolic link could lead anywhere: it is neither written, nor
// read, nor cleaned, and what it points to stays as it was.
TEST_F(EventCacheTest, ALinkedCacheDirectoryIsNotUsed) {
  const std::string outside = container_.directory().join("elsewhere");
  ASSERT_FALSE(FileSystem::createDirectories(outside));
  ASSERT_FALSE(FileSystem::writeFileAtomically(FileSystem::join(outside, "1.0000.plist"), "not a record"));
  ASSERT_FALSE(FileSystem::writeFileAtomically(
      FileSystem::join(outside, "2.0000.plist"),
      plist(Value(Value::Dictionary{{".METADATA", metadata("6.14.3", "", 0x80)},
                                    {".DATA", Value(Value::Dictionary{{"n", Value(1)}})}}))));
  ASSERT_FALSE(FileSystem::removeTree(directory_));
  ASSERT_EQ(::symlink(outside.c_str(), directory_.c_str()), 0);

  auto event = record({});
  TKSDKEventCache::cacheEvent(&event);
  EXPECT_FALSE(event.filePath());
  EXPECT_THAT(TKSDKEventCache::cachedEvents(), IsEmpty());
  EXPECT_EQ(TKSDKEventCache::cacheDirectory(), directory_);
  EXPECT_TRUE(FileSystem::isSymbolicLink(directory_));
  EXPECT_THAT(FileSystem::listDirectory(outside), ElementsAre("1.0000.plist", "2.0000.plist"));
  EXPECT_THAT(log_->textsContaining("symbolic link"),
              ElementsAre("[CACHE] Cache dir is a symbolic link, not used: " + directory_));
}

TEST_F(EventCacheTest, DeleteReportsWhatHappened) {
  auto cached = record({});
  TKSDKEventCache::cacheEvent(&cached);
  auto neverCached = record({});
  auto emptyPath = record({});
  // An empty path is set here, which deletion must treat like a missing one.
  emptyPath.setFilePath(std::string());
  auto directoryPath = record({});
  directoryPath.setFilePath(path("a-directory"));
  ASSERT_FALSE(FileSystem::createDirectories(path("a-directory/inside")));

  struct Case {
    const TKSDKEvent* event;
    std::int8_t status;
    std::string line;
  };
  // The order counts: the first case deletes the file, so the second, with the same event, finds
  // it gone and returns 4. The event keeps its path, which the second line still names.
  const Case cases[] = {
      {&cached, 0, "[CACHE] Deleting file: " + path(kFirstName)},
      {&cached, 4, "[CACHE] File doesn't exist at path: " + path(kFirstName)},
      {nullptr, 1, "[CACHE] Unable to delete non-existing event"},
      {&neverCached, 2, "[CACHE] Event exists, but file path is nil or empty"},
      {&emptyPath, 2, "[CACHE] Event exists, but file path is nil or empty"},
      {&directoryPath, 3, "[CACHE] Error deleting file: " + path("a-directory") + ", Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared for each case, so an earlier line cannot satisfy a later check.
    log_->clear();
    EXPECT_EQ(TKSDKEventCache::deleteEvent(c.event), c.status);
    EXPECT_THAT(log_->textsContaining("[CACHE]"), Contains(c.line));
  }
  EXPECT_FALSE(FileSystem::fileExists(path(kFirstName)));
  const auto exceptions = log_->exceptions();
  // Of all the outcomes only the failed deletion of a directory reports an exception. That case
  // runs last, so no clear() follows it.
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].exceptionLabel, "TKSDKEventCache_deleteEvent");
}

// A request that leaves while others are on their way gives its file's storage to the
// next write: the name goes at once, and the next record is written over the storage,
// whole and no longer than itself.
TEST_F(EventCacheTest, AFileLetGoWhileOthersComeIsWrittenOverByTheNext) {
  auto delivered = record({{"long", Value(std::string(10'000, 'x'))}});
  TKSDKEventCache::cacheEventDeferred(&delivered);
  ASSERT_TRUE(delivered.filePath());
  const ino_t storage = inodeOf(*delivered.filePath());
  EXPECT_EQ(TKSDKEventCache::deleteEventKeepingStorage(&delivered), TKSDKEventCache::kDeleted);
  EXPECT_EQ(TKSDKEventCache::deleteEventKeepingStorage(&delivered), TKSDKEventCache::kNoFile);
  const auto hidden = names();
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(TKSDKEventCacheFile::isTemporaryName(hidden[0])) << hidden[0];
  EXPECT_THAT(TKSDKEventCache::cachedEvents(), IsEmpty());

  auto next = record({{"short", Value("y")}});
  TKSDKEventCache::cacheEventDeferred(&next);
  ASSERT_TRUE(next.filePath());
  EXPECT_EQ(inodeOf(*next.filePath()), storage);
  // A name given once is not given again, though its file is gone.
  EXPECT_THAT(names(), ElementsAre("721692800.0001.plist"));
  EXPECT_EQ(readPlist(*next.filePath()),
            Value(Value::Dictionary{{".METADATA", metadata("6.14.3", "", 0x80)},
                                    {".DATA", Value(Value::Dictionary{{"short", Value("y")}})}}));

  // Never more than a bounded number kept, and none once let go.
  std::vector<TKSDKEvent> burst;
  for (std::size_t n = 0; n < TKSDKEventCacheFile::kMaxKeptFiles + 5; ++n) {
    burst.push_back(record({{"n", Value(static_cast<std::int64_t>(n))}}));
    TKSDKEventCache::cacheEventDeferred(&burst.back());
  }
  for (const auto& event : burst) EXPECT_EQ(TKSDKEventCache::deleteEventKeepingStorage(&event), 0);
  EXPECT_EQ(names().size(), TKSDKEventCacheFile::kMaxKeptFiles + 1);  // and `next`
  TKSDKEventCache::releaseKeptStorage();
  EXPECT_THAT(names(), ElementsAre("721692800.0001.plist"));
}

// The kept file is the cache's own, but the directory is outside input: whatever took its
// place meanwhile is never written through, and the write makes a fresh file instead.
TEST_F(EventCacheTest, AKeptFileReplacedMeanwhileIsNotWrittenThrough) {
  const std::string outside = container_.directory().path() + "/outside.txt";
  ASSERT_FALSE(FileSystem::writeFileAtomically(outside, "untouched"));
  const std::function<void(const std::string&)> replacements[] = {
      [](const std::string& kept) { ASSERT_FALSE(FileSystem::removeFile(kept)); },
      [&outside](const std::string& kept) {
        ASSERT_FALSE(FileSystem::removeFile(kept));
        ASSERT_EQ(::symlink(outside.c_str(), kept.c_str()), 0);
      },
      [](const std::string& kept) {
        ASSERT_FALSE(FileSystem::removeFile(kept));
        ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0);
      },
  };
  for (const auto& replace : replacements) {
    auto delivered = record({});
    TKSDKEventCache::cacheEventDeferred(&delivered);
    ASSERT_EQ(TKSDKEventCache::deleteEventKeepingStorage(&delivered), 0);
    const auto hidden = names();
    ASSERT_EQ(hidden.size(), 1u);
    replace(path(hidden[0]));

    auto next = record({{"n", Value(1)}});
    TKSDKEventCache::cacheEventDeferred(&next);
    ASSERT_TRUE(next.filePath());
    EXPECT_EQ(*readPlist(*next.filePath())->find(".DATA"), Value(Value::Dictionary{{"n", Value(1)}}));
    EXPECT_EQ(FileSystem::readFile(outside), "untouched");
    ASSERT_EQ(TKSDKEventCache::deleteEvent(&next), 0);
    FileSystem::removeFile(path(hidden[0]));
  }
}

TEST_F(EventCacheTest, AWriteThatCannotHappenLeavesNeitherFileNorPath) {
  // A body the property-list format cannot hold.
  auto unwritable = record({{"nothing", Value(nullptr)}});
  TKSDKEventCache::cacheEvent(&unwritable);
  EXPECT_FALSE(unwritable.filePath());
  EXPECT_THAT(names(), IsEmpty());
  // A null event is accepted and writes nothing.
  TKSDKEventCache::cacheEvent(nullptr);
  EXPECT_THAT(names(), IsEmpty());

  // A directory that cannot be made.
  ASSERT_FALSE(FileSystem::removeTree(directory_));
  // An ordinary file now holds the directory's name, so the directory cannot be created again.
  ASSERT_FALSE(FileSystem::writeFileAtomically(directory_, "in the way"));
  log_->clear();
  // The body is plain and can be written, so a missing path can only come from the directory.
  auto homeless = record({});
  TKSDKEventCache::cacheEvent(&homeless);
  EXPECT_FALSE(homeless.filePath());
  EXPECT_THAT(log_->textsContaining("Failed to create cache dir"),
              Contains(::testing::StartsWith("[CACHE] Failed to create cache dir: ")));
  const auto exceptions = log_->exceptions();
  ASSERT_FALSE(exceptions.empty());
  // Only the first exception is checked, which must come from creating the directory; others may
  // follow it.
  EXPECT_EQ(exceptions[0].exceptionLabel, "TKSDKEventCache_cacheDirectory");
}

}  // namespace
}  // namespace trakelle
