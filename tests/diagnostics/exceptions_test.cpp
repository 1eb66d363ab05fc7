// Exception records: deduplicated files that survive damage, and the batch upload with its
// signature and the rules for what an upload removes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "Sandbox.h"
#include "diagnostics/TKSDKException.h"
#include "logupload/TKSDKExceptionCache.h"
#include "logupload/TKSDKLogExceptionClient.h"
#include "diagnostics/TKSDKLogUploadDataSource.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/data/Format.h"
#include "platform/data/PropertyList.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/io/FileSystem.h"
#include "platform/net/URLSession.h"
#include "platform/net/URLSessionConfiguration.h"
#include "platform/time/ManualClock.h"
#include "remoteconfig/TKSDKEXMConfiguration.h"
#include "remoteconfig/TKSDKRCConfiguration.h"
#include "remoteconfig/TKSDKRCUserDefaultsStorage.h"
#include "request/TKSDKRouter.h"
#include "request/TrakelleUtils.h"
#include "support/RecordingLogClient.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

constexpr const char* kDevKey = "excDevKey-0123456789";
constexpr const char* kAppId = "700800900";

// The exception-manager feature of a configuration, as the remote configuration hands it over.
std::shared_ptr<const TKSDKExceptionUploadSwitch> exceptionFeature(std::int64_t minimum, double ttl = 4102444800,
                                                                   int expire = 30) {
  // The raw string is cut only where a number goes in, so exceptionFeature(5) yields "min":5,
  // "ttl":4102444800, "expire":30. The cast of ttl to a whole number matters: std::to_string of a
  // double would write six decimals into the JSON.
  const auto configuration = std::make_shared<TKSDKRCConfiguration>(
      R"({"ver":"c","features":{"exc_mngr":[{"data":{"v1":{"min":)" + std::to_string(minimum) + R"(,"ttl":)" +
          std::to_string(static_cast<long long>(ttl)) + R"(,"expire":)" + std::to_string(expire) +
          R"(,"sdk_ver":"6.14"}}}]}})",
      1, nullptr);
  return std::make_shared<TKSDKEXMConfiguration>(configuration.get());
}

// Fixed answers for the client under test. The dev key and app id must be the pair the sandbox is
// started with, and "uid-1" is what the upload test looks for in the request's deviceInfo.
class FixedDataSource : public TKSDKLogUploadDataSource {
 public:
  std::optional<std::string> advertisingIdentifier() const override { return std::nullopt; }
  std::string trakelleUID() const override { return "uid-1"; }
  std::string sdkVersion() const override { return "v"; }
  std::string devKey() const override { return kDevKey; }
  std::string appleAppID() const override { return kAppId; }
  void remoteDebuggingCall(const std::string&) override {}
  void remoteDebuggingCallV2(const std::string&) override {}
};

// Runs the cache against a container and a manual clock of its own. The clock moves only when a
// test advances it, and since record files are named after the time, a test decides whether two
// writes compete for one name.
class ExceptionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is process-wide, so the one in use is kept here and put back in TearDown;
    // otherwise later tests would run on a clock that stands still.
    previousClock_ = Platform::clock();
    Platform::setClock(clock_);
  }
  void TearDown() override { Platform::setClock(previousClock_); }

  // Reads the file itself and not the cache's index, so that a test can tell what was stored from
  // what is merely held in memory. An unreadable file and one that does not parse both give
  // nullopt.
  static std::optional<Value> fileContent(const std::string& path) {
    const auto bytes = FileSystem::readFile(path);
    if (!bytes) return std::nullopt;
    auto parsed = parsePropertyList(*bytes);
    if (!parsed) return std::nullopt;
    return *parsed.value();
  }

  ScopedTempContainer container_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> previousClock_;
};

TEST_F(ExceptionCacheTest, RepeatedDescriptionsShareOneFileThatCountsThem) {
  // The clock stands still: every write would want the same name.
  for (int i = 0; i < 3; ++i) TKSDKExceptionCache::cacheException(TKSDKException("Label_a", "same failure"));
  // A record is identified by its description alone: this label differs, yet the report joins the
  // three above and makes 3 + 1 = 4. The next line is the reverse case, a known label with a new
  // description, which opens a second record.
  TKSDKExceptionCache::cacheException(TKSDKException("Label_b", "same failure"));
  TKSDKExceptionCache::cacheException(TKSDKException("Label_a", "other failure"));

  const auto records = TKSDKExceptionCache::cachedExceptions();
  ASSERT_EQ(records.size(), 2u);
  // Picks the record by its description, so the test does not depend on the order in which the
  // cache returns them.
  const auto& same = records[0].exceptionDescription() == "same failure" ? records[0] : records[1];
  EXPECT_EQ(same.exceptionCounter(), 4);
  EXPECT_EQ(same.exceptionLabel(), "Label_a");  // the first label stays
  const auto file = fileContent(*same.exceptionFilePath());
  ASSERT_TRUE(file);
  // Comparing the whole dictionary also fails on a key too many. The counter is stored as an
  // integer here, unlike in the uploaded form.
  EXPECT_EQ(*file, Value(Value::Dictionary{{"HASH", *same.exceptionHash()},
                                           {"LABEL", "Label_a"},
                                           {"DESCRIPTION", "same failure"},
                                           {"EXCEPTION_COUNTER", 4}}));
  // Five reports leave two files: each rewrite of a record removed the file before it, and the two
  // records got different names although the clock never moved.
  EXPECT_EQ(FileSystem::listDirectory(TKSDKExceptionCache::cacheDirectory()).size(), 2u);
}

TEST_F(ExceptionCacheTest, HashIsTheLowerCasedBase64OfTheDescriptionsDigest) {
  EXPECT_EQ(TKSDKException::base64StringWithExceptionDescription(""), "47deqpj8hbsa+/timw+5jceuqerkm5nmpjwzg3hsufu=");
  const TKSDKException record("L", "d");
  // The form a record takes in an upload, with other keys than the file has and the counter
  // written as text: "1", not 1.
  EXPECT_EQ(Value(record.dictionary()),
            Value(Value::Dictionary{{"label", "L"},
                                    {"hash_name", TKSDKException::base64StringWithExceptionDescription("d")},
                                    {"c", "1"},
                                    {"st", "d"}}));
  EXPECT_TRUE(TKSDKException("L", "d") == TKSDKException("L", "d"));
  // Equality takes the label into account, while the cache merges by description. Two unequal
  // exceptions can therefore end up in one record.
  EXPECT_FALSE(TKSDKException("L", "d") == TKSDKException("M", "d"));
}

TEST_F(ExceptionCacheTest, DamagedOrReplacedFilesNeverCrashOrEscapeTheDirectory) {
  TKSDKExceptionCache::cacheException(TKSDKException("Label", "kept"));
  const std::string directory = TKSDKExceptionCache::cacheDirectory();
  const auto valid = FileSystem::listDirectory(directory);
  ASSERT_EQ(valid.size(), 1u);
  // The bytes of a valid record serve twice below: whole as the target of a link, and cut in half
  // as a damaged file.
  const std::string whole = *FileSystem::readFile(FileSystem::join(directory, valid[0]));

  const TempDir outside;
  const std::string target = outside.join("victim.plist");
  // The result of a write is true when it failed, hence ASSERT_FALSE around each write that has to
  // succeed. The target is a perfectly valid record, so only its being reached through a link can
  // keep it out.
  ASSERT_FALSE(FileSystem::writeFileAtomically(target, whole));
  ASSERT_FALSE(
      FileSystem::writeFileAtomically(FileSystem::join(directory, "1.0001.plist"), whole.substr(0, whole.size() / 2)));
  // A property list that parses but is no record: HASH has the wrong type and the other keys are
  // absent.
  ASSERT_FALSE(FileSystem::writeFileAtomically(
      FileSystem::join(directory, "1.0002.plist"),
      R"(<?xml version="1.0"?><plist version="1.0"><dict><key>HASH</key><integer>1</integer></dict></plist>)"));
  // A directory under a record's name. It is neither read nor removed, and it is still there after
  // the cache is cleared.
  ASSERT_FALSE(FileSystem::createDirectories(FileSystem::join(directory, "1.0003.plist")));
  ASSERT_EQ(::symlink(target.c_str(), FileSystem::join(directory, "1.0004.plist").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. A
  // cache that opened it like an ordinary file would hang the test.
  ASSERT_EQ(::mkfifo(FileSystem::join(directory, "1.0005.plist").c_str(), 0600), 0);
  ASSERT_FALSE(FileSystem::writeFileAtomically(FileSystem::join(directory, "notes.txt"), "someone else's"));
  ASSERT_FALSE(
      FileSystem::writeFileAtomically(FileSystem::join(directory, "1.0006.plist"), std::string(300 * 1024, 'x')));

  TKSDKExceptionCache::forgetIndex();  // the next launch finds them
  const auto records = TKSDKExceptionCache::cachedExceptions();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].exceptionDescription(), "kept");
  // What the link pointed to is untouched; damaged files of ours are gone, the rest stays.
  EXPECT_EQ(FileSystem::readFile(target), whole);
  // Gone are the truncated file, the one with the wrong type, the link itself, the FIFO and the
  // 300 KiB file. The list is sorted because the directory listing is compared in order.
  std::vector<std::string> expected{"1.0003.plist", "notes.txt", valid[0]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FileSystem::listDirectory(directory), expected);

  // Clearing removes records only.
  TKSDKExceptionCache::clearExceptionCache();
  EXPECT_EQ(FileSystem::listDirectory(directory), (std::vector<std::string>{"1.0003.plist", "notes.txt"}));
}

// Writes a record file as an earlier launch would have left it.
void writeRecord(const std::string& directory, const std::string& name, const std::string& description,
                 const std::string& counter) {
  // The hash is computed from the description so that the two agree. The description goes into the
  // XML unescaped and must not contain characters such as < or &. The counter is text so that a
  // test can write values no std::int64_t could hold.
  const std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>HASH</key><string>)" +
      TKSDKException::base64StringWithExceptionDescription(description) +
      R"(</string><key>LABEL</key><string>Old_label</string><key>DESCRIPTION</key><string>)" + description +
      R"(</string><key>EXCEPTION_COUNTER</key><integer>)" + counter + R"(</integer></dict></plist>)";
  // A failed assertion leaves only this function; the calling test goes on and fails at its own
  // checks.
  ASSERT_FALSE(FileSystem::writeFileAtomically(FileSystem::join(directory, name), xml));
}

TEST_F(ExceptionCacheTest, CountersSaturateAndOutOfRangeOnesAreRefusedAlone) {
  const std::string directory = TKSDKExceptionCache::cacheDirectory();
  // The largest std::int64_t is still a valid counter. The next record is greater by one and no
  // longer fits.
  writeRecord(directory, "1.0001.plist", "at the top", "9223372036854775807");
  writeRecord(directory, "1.0002.plist", "beyond the top", "9223372036854775808");
  // This value does fit into 64 bits and is refused for being negative; 1.0005 is one lower and
  // does not fit at all.
  writeRecord(directory, "1.0003.plist", "negative", "-9223372036854775808");
  writeRecord(directory, "1.0004.plist", "ordinary", "2");
  writeRecord(directory, "1.0005.plist", "below the bottom", "-9223372036854775809");
  writeRecord(directory, "1.0006.plist", "with an exponent", "1e3");
  writeRecord(directory, "1.0007.plist", "empty", "");

  // One more occurrence would overflow the counter. The report still succeeds and the counter
  // stays at its maximum instead of wrapping to a negative number, which the next launch would
  // refuse.
  ASSERT_TRUE(TKSDKExceptionCache::cacheException(TKSDKException("New_label", "at the top")));
  const auto records = TKSDKExceptionCache::cachedExceptions();
  // Of seven files two remain. Each bad counter costs its own record and not the readable ones
  // beside it.
  ASSERT_EQ(records.size(), 2u);
  std::map<std::string, std::int64_t> counters;
  for (const auto& record : records) counters[record.exceptionDescription()] = record.exceptionCounter();
  EXPECT_EQ(counters, (std::map<std::string, std::int64_t>{{"at the top", std::numeric_limits<std::int64_t>::max()},
                                                           {"ordinary", 2}}));
  TKSDKExceptionCache::forgetIndex();  // and so it reads back in the next launch
  EXPECT_EQ(TKSDKExceptionCache::cachedExceptions().size(), 2u);
}

TEST_F(ExceptionCacheTest, DirectoryIsReadOncePerProcessAndBounded) {
  const std::string directory = TKSDKExceptionCache::cacheDirectory();
  // The <= is deliberate: it writes one file more than the bound allows. Padding the index to four
  // digits makes the order of the names the order of writing.
  for (std::size_t i = 0; i <= TKSDKExceptionCache::kMaximumRecords; ++i) {
    writeRecord(directory, formatString("2.%04zu.plist", i), "failure " + std::to_string(i), "1");
  }
  const auto records = TKSDKExceptionCache::cachedExceptions();
  ASSERT_EQ(records.size(), TKSDKExceptionCache::kMaximumRecords);  // the newest beyond the bound went
  EXPECT_EQ(FileSystem::listDirectory(directory).size(), TKSDKExceptionCache::kMaximumRecords);
  // At the bound a new description is refused and the caller is told so by false. A known one
  // needs no further record, so it is still counted.
  EXPECT_FALSE(TKSDKExceptionCache::cacheException(TKSDKException("L", "one more distinct failure")));
  EXPECT_TRUE(TKSDKExceptionCache::cacheException(TKSDKException("L", "failure 0")));  // a known one still counts

  // Reports after the first read do not go back to the disk: a file put there since is
  // not even looked at.
  ASSERT_FALSE(FileSystem::writeFileAtomically(FileSystem::join(directory, "3.0000.plist"), "damaged"));
  EXPECT_TRUE(TKSDKExceptionCache::cacheException(TKSDKException("L", "failure 1")));
  // A scan of the directory would have deleted this damaged file, as the test of damaged files
  // shows. That it still exists proves that the report did not scan.
  EXPECT_TRUE(FileSystem::fileExists(FileSystem::join(directory, "3.0000.plist")));
  EXPECT_EQ(TKSDKExceptionCache::cachedExceptions().size(), TKSDKExceptionCache::kMaximumRecords);
}

// Another process of the app (the fork) changes the directory after this one read it: what
// this process reports next still adds to what is on disk, and no record goes missing.
TEST_F(ExceptionCacheTest, AnotherProcessChangingTheDirectoryLosesNoOccurrence) {
  // The expected counts add up per row: one here, one in the child and one here again make 3;
  // without the first report it is 2; after the child's clearing only the last report is left, 1.
  const struct {
    const char* name;
    bool knownHere;         // this process cached the failure before the other one ran
    bool otherClears;       // the other process removes it (as after an upload) instead
    std::int64_t expected;  // occurrences left after this process reports it once more
  } cases[] = {
      {"both report a failure this process knows", true, false, 3},
      {"the other process reports it first", false, false, 2},
      {"the other process removed it", true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TKSDKExceptionCache::clearExceptionCache();
    if (c.knownHere) {
      ASSERT_TRUE(TKSDKExceptionCache::cacheException(TKSDKException("L", "shared failure")));
    }
    (void)TKSDKExceptionCache::cachedExceptions();  // the index is read
    // The child starts with a copy of this process's index and clock. Whatever it does to either
    // stays in the child; only the files are shared, so the parent's index is now out of date.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit. Returning would run the rest of the test and the
    // fixture's destructors a second time, on the container the parent is still using.
    if (child == 0) {
      clock_->advance(1);
      bool ok = true;
      if (c.otherClears) {
        TKSDKExceptionCache::clearExceptionCache();
      } else {
        ok = TKSDKExceptionCache::cacheException(TKSDKException("L", "shared failure"));
      }
      ::_exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The child moved only its own copy of the clock, by one second. Two seconds put the parent's
    // next write later than the child's.
    clock_->advance(2);
    const auto log = RecordingLogClient::install();
    EXPECT_TRUE(TKSDKExceptionCache::cacheException(TKSDKException("L", "shared failure")));
    // The file the index remembers may have been replaced or removed by the child. That is an
    // expected state and must not be logged as a missing file.
    EXPECT_TRUE(log->textsContaining("doesn't exist at path").empty());
    TKSDKExceptionCache::forgetIndex();  // the next launch
    const auto records = TKSDKExceptionCache::cachedExceptions();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].exceptionCounter(), c.expected);
    // A single file also shows that the merge removed the other process's file and did not just
    // write a new one beside it.
    EXPECT_EQ(FileSystem::listDirectory(TKSDKExceptionCache::cacheDirectory()).size(), 1u);
  }
}

// A process killed between writing a record's new file and removing its old one leaves
// both; the next launch keeps the newer file, whether it grew (a merge) or shrank (what an
// answered upload took off).
TEST_F(ExceptionCacheTest, AfterAKillBetweenTwoFilesOfOneRecordTheNewerIsKept) {
  // The counter cannot tell which file is newer: it falls from 5 to 1 in the first row and rises
  // from 4 to 5 in the second. In the last row the names must be compared as numbers, since as
  // text "99.9999" sorts after "100.0000".
  const struct {
    const char* name;
    const char* olderName;
    const char* olderCounter;
    const char* newerName;
    const char* newerCounter;
    std::int64_t kept;
  } cases[] = {
      {"an upload's remainder", "100.0000.plist", "5", "200.0000.plist", "1", 1},
      {"a merge", "100.0000.plist", "4", "100.0001.plist", "5", 5},
      {"names of different lengths", "99.9999.plist", "7", "100.0000.plist", "2", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TKSDKExceptionCache::clearExceptionCache();
    const std::string directory = TKSDKExceptionCache::cacheDirectory();
    writeRecord(directory, c.olderName, "twice on disk", c.olderCounter);
    writeRecord(directory, c.newerName, "twice on disk", c.newerCounter);
    TKSDKExceptionCache::forgetIndex();
    const auto records = TKSDKExceptionCache::cachedExceptions();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].exceptionCounter(), c.kept);
    // The older file is deleted as well as ignored; left in place, it could be counted again
    // later.
    EXPECT_EQ(FileSystem::listDirectory(directory), std::vector<std::string>{c.newerName});
  }

  // So a new file always names a later state than the one it replaces, even when the
  // clock was set back in between.
  TKSDKExceptionCache::clearExceptionCache();
  TKSDKExceptionCache::cacheException(TKSDKException("L", "clock set back"));
  const std::string first = *TKSDKExceptionCache::cachedExceptions()[0].exceptionFilePath();
  // One day back. A name taken straight from the clock would now sort before the existing file,
  // and after a kill between the two steps the older state would win.
  clock_->advance(-86400);
  TKSDKExceptionCache::cacheException(TKSDKException("L", "clock set back"));
  const std::string second = *TKSDKExceptionCache::cachedExceptions()[0].exceptionFilePath();
  // std::stod stops at the second dot, so "200.0000.plist" is read as 200.0000: the seconds with
  // the serial number as decimals.
  const auto seconds = [](const std::string& path) { return std::stod(path.substr(path.find_last_of('/') + 1)); };
  EXPECT_GT(seconds(second), seconds(first));
}

TEST_F(ExceptionCacheTest, DeletionOutcomes) {
  // An exception built from label and description has never been stored and has no path. The next
  // one is built from a path alone, at which there is no file.
  EXPECT_EQ(TKSDKExceptionCache::deleteException(TKSDKException("L", "no path")), TKSDKExceptionCache::kNoFilePath);
  EXPECT_EQ(TKSDKExceptionCache::deleteException(TKSDKException(container_.directory().join("gone.plist"))),
            TKSDKExceptionCache::kNoFile);
  TKSDKExceptionCache::cacheException(TKSDKException("L", "d"));
  const auto records = TKSDKExceptionCache::cachedExceptions();
  ASSERT_EQ(records.size(), 1u);
  // Only records returned by the cache carry the path of their file, which is what deletion goes
  // by. The index drops the record too, as the empty list below shows.
  EXPECT_EQ(TKSDKExceptionCache::deleteException(records[0]), TKSDKExceptionCache::kDeleted);
  EXPECT_TRUE(TKSDKExceptionCache::cachedExceptions().empty());
}

// Adds the upload to the cache fixture: a real client and a real URL session talk to a sandbox
// service on the loopback address, while record names and expiry still follow the manual clock.
class ExceptionUploadTest : public ExceptionCacheTest {
 protected:
  void SetUp() override {
    ExceptionCacheTest::SetUp();
    previousBundle_ = Platform::mainBundle();
    Platform::setMainBundle(Bundle::withInfoDictionary(container_.directory().join("Game.app"),
                                                       Value::Dictionary{{"CFBundleIdentifier", "com.example.exc"}}));
    Sandbox::Options options;
    // The sandbox knows just this app. The client below is given the same id and key, so the
    // authorization check of an upload can pass.
    options.apps = {{kAppId, kDevKey}};
    std::string error;
    sandbox_ = Sandbox::start(std::move(options), &error);
    ASSERT_TRUE(sandbox_) << error;
    // Sends connections to the sandbox's port and names its CA certificate. This comes before the
    // session is made from the default configuration further down. The setting is process-wide and
    // is cleared in TearDown.
    URLSessionConfiguration::setHostSettings(
        {sandbox_->caCertificatePath(), URLSessionConfiguration::ConnectTo{"127.0.0.1", sandbox_->port()}});

    storage_ = std::make_shared<TKSDKRCUserDefaultsStorage>(std::string("id") + kAppId, "com.example.exc");
    client_->setTrakelleDevKey(kDevKey);
    client_->setAppleAppId(kAppId);
    client_->setRoute(std::make_shared<TKSDKRouter>(TKSDKRouter::withAppleId(kAppId)));
    client_->setQueue(queue_);
    client_->setStorage(storage_);
    client_->setDataSource(std::make_shared<FixedDataSource>());
    client_->setSession(URLSession::make(URLSessionConfiguration::defaultConfiguration()));
  }
  void TearDown() override {
    // The client is reset while the sandbox still runs, and the process-wide settings are put back
    // after that. The sandbox may be null here, because TearDown also runs when SetUp stopped at a
    // failed assertion.
    client_->reset();
    if (sandbox_) sandbox_->stop();
    URLSessionConfiguration::setHostSettings({});
    Platform::setMainBundle(previousBundle_);
    ExceptionCacheTest::TearDown();
  }

  void report(const std::string& label, const std::string& description) {
    client_->logMessage(std::make_shared<TKSDKException>(label, description));
  }
  void leave() {
    // The flag has to be set before each flush: an upload starts only on the way to the
    // background, and a plain flush after an earlier leave() is again treated as not being on that
    // way.
    client_->setDidEnterBackground(true);
    client_->flush();
  }
  // Waits (real time: the transport is real) until the upload's outcome has been applied.
  void waitForOutcome(std::size_t uploads) {
    // The deadline uses the steady clock because the manual one never moves by itself, and the
    // wait could then never time out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Counts every outcome logged since the log was installed or last cleared, so a test passes a
    // running total: 2 for its second upload. Failed uploads count too, as the line is written for
    // any status code.
    while (log_->textsContaining("[EXM] Exceptions were sent with status code").size() < uploads) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the upload never finished";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The queue is serial, so this empty block returns only after the work queued before it is
    // done, including what follows the log line just seen.
    queue_->sync([] {});
  }

  RecordingLogClient::Installation log_ = RecordingLogClient::install();
  std::shared_ptr<Bundle> previousBundle_;
  std::unique_ptr<Sandbox> sandbox_;
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("test.exc.facade");
  std::shared_ptr<TKSDKRCUserDefaultsStorage> storage_;
  std::shared_ptr<TKSDKLogExceptionClient> client_ = std::make_shared<TKSDKLogExceptionClient>();
};

TEST_F(ExceptionUploadTest, NothingIsKeptOrSentWithoutTheFeature) {
  report("L", "before any configuration");
  // Without a switch a report is dropped, not held back until a configuration arrives.
  EXPECT_TRUE(TKSDKExceptionCache::cachedExceptions().empty());
  leave();
  EXPECT_FALSE(log_->textsContaining("[EXM] No configuration. Exceptions will not be sent").empty());

  client_->setUploadSwitch(exceptionFeature(1));
  report("L", "after");
  client_->flush();  // not on the way to the background
  EXPECT_FALSE(log_->textsContaining("[EXM] Flush called not on didEnterBackground").empty());
  EXPECT_TRUE(sandbox_->requests(SandboxEndpoint::ExceptionManager).empty());
  // The refused flush costs nothing: the record waits for the next one.
  EXPECT_EQ(TKSDKExceptionCache::cachedExceptions().size(), 1u);
}

TEST_F(ExceptionUploadTest, UploadWaitsForEnoughOccurrencesAndIsSigned) {
  // The minimum applies to the occurrences of all records together. Two records counted twice make
  // 4, which is below 5; the third report of "first" makes 3 + 2 = 5, and the upload goes out.
  client_->setUploadSwitch(exceptionFeature(5));
  for (int i = 0; i < 2; ++i) {
    report("A_one", "first");
    report("B_two", "second");
  }
  leave();
  EXPECT_FALSE(log_->textsContaining("[EXM] Didn't reach the minimum threshold").empty());
  EXPECT_TRUE(sandbox_->requests(SandboxEndpoint::ExceptionManager).empty());

  report("A_one", "first");
  leave();
  waitForOutcome(1);
  const auto uploads = sandbox_->requests(SandboxEndpoint::ExceptionManager);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].allChecksPassed()) << uploads[0].checks.size();
  EXPECT_TRUE(uploads[0].passed("authorization"));
  const Value* records = uploads[0].bodyValue("excs");
  ASSERT_TRUE(records && records->size() == 2);
  std::int64_t total = 0;
  // Counters travel as text and are converted back here. One that could not be converted would add
  // 0 and show up as a total other than 5.
  for (const auto& record : *records->getIf<Value::Array>()) total += record.find("c")->asInt64().value_or(0);
  EXPECT_EQ(total, 5);
  const Value* info = uploads[0].bodyValue("deviceInfo");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info->find("uid"), Value("uid-1"));
  // The configuration is sent as a string holding JSON, not as a nested object. Its keys are in
  // alphabetical order and ttl is written as a real number, although the configuration had it as
  // an integer.
  EXPECT_EQ(*info->find("exc_config"), Value(R"({"expire":30,"min":5,"sdk_ver":"6.14","ttl":4102444800.0})"));
  EXPECT_TRUE(TKSDKExceptionCache::cachedExceptions().empty());
}

TEST_F(ExceptionUploadTest, OnlyWhatTheServiceTookIsRemoved) {
  client_->setUploadSwitch(exceptionFeature(1));
  report("L", "first");

  sandbox_->scriptNext(SandboxEndpoint::ExceptionManager, SandboxAnswer::withStatus(500));
  leave();
  // The refusal has to be fully applied before the count means anything; checked earlier, the
  // record would be there in either case.
  waitForOutcome(1);
  EXPECT_EQ(TKSDKExceptionCache::cachedExceptions().size(), 1u);  // kept for the next time

  // A record cached while the upload runs has a file of its own and stays.
  auto gate = std::make_shared<SandboxGate>();
  // The gate holds the answer back, so the upload is certain to be under way while the next steps
  // run, however fast the machine is.
  sandbox_->scriptNext(SandboxEndpoint::ExceptionManager, SandboxAnswer::withStatus(200).heldBy(gate));
  leave();
  // Two is the total so far: the refused request and the held one. Without this wait the second
  // leave() might run before the upload had reached the service.
  ASSERT_TRUE(sandbox_->waitForRequests(2, std::chrono::seconds(20)));
  leave();  // a second flush does not send the same records again
  report("L", "arrived during the upload");
  gate->open();
  waitForOutcome(2);
  // Still two, so the leave() during the upload sent nothing.
  EXPECT_EQ(sandbox_->requests(SandboxEndpoint::ExceptionManager).size(), 2u);
  const auto left = TKSDKExceptionCache::cachedExceptions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].exceptionDescription(), "arrived during the upload");
}

// The same failure reported again while its record is being uploaded: after the answer,
// exactly the occurrences reported since the upload began remain, whether the clock moved
// (the merged record gets a new name) or not (it would take the freed one).
TEST_F(ExceptionUploadTest, OccurrencesReportedDuringTheUploadRemainAfterIt) {
  for (const bool clockMoves : {true, false}) {
    SCOPED_TRACE(clockMoves ? "clock moves" : "clock stands still");
    TKSDKExceptionCache::clearExceptionCache();
    // Clearing the log lets waitForOutcome(1) mean this pass alone. The sandbox keeps its requests
    // across passes, which is why they are counted from `before`.
    log_->clear();
    client_->setUploadSwitch(exceptionFeature(1));
    for (int i = 0; i < 3; ++i) report("L", "repeated");

    auto gate = std::make_shared<SandboxGate>();
    sandbox_->scriptNext(SandboxEndpoint::ExceptionManager, SandboxAnswer::withStatus(200).heldBy(gate));
    const auto before = sandbox_->requests(SandboxEndpoint::ExceptionManager).size();
    leave();
    ASSERT_TRUE(sandbox_->waitForRequests(before + 1, std::chrono::seconds(20)));
    if (clockMoves) clock_->advance(5);
    // The record now stands at 3 + 1 = 4 while the upload carries 3. The answer must take off
    // those 3 and leave 1; deleting the whole record would lose this occurrence.
    report("L", "repeated");
    gate->open();
    waitForOutcome(1);

    const auto uploads = sandbox_->requests(SandboxEndpoint::ExceptionManager);
    const Value* sent = uploads.back().bodyValue("excs");
    ASSERT_TRUE(sent && sent->size() == 1);
    EXPECT_EQ(*(*sent->getIf<Value::Array>())[0].find("c"), Value("3"));
    const auto left = TKSDKExceptionCache::cachedExceptions();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].exceptionCounter(), 1);
    // The file must agree with the index, or the next launch would bring back occurrences already
    // uploaded.
    EXPECT_EQ(fileContent(*left[0].exceptionFilePath())->find("EXCEPTION_COUNTER")->asInt64(), 1);
    EXPECT_TRUE(log_->textsContaining("doesn't exist at path").empty());
  }
}

TEST_F(ExceptionUploadTest, ACounterAtTheTopOfItsRangeStillUploads) {
  // Added up plainly, this counter and the 3 below would overflow to a negative sum, which is
  // under the minimum of 10, and nothing would ever be sent.
  writeRecord(TKSDKExceptionCache::cacheDirectory(), "1.0001.plist", "at the top", "9223372036854775807");
  writeRecord(TKSDKExceptionCache::cacheDirectory(), "1.0002.plist", "ordinary", "3");
  client_->setUploadSwitch(exceptionFeature(10));
  report("L", "at the top");
  leave();
  waitForOutcome(1);
  EXPECT_TRUE(log_->textsContaining("Didn't reach the minimum threshold").empty());
  ASSERT_EQ(sandbox_->requests(SandboxEndpoint::ExceptionManager).size(), 1u);
  // Subtracting what was sent from the saturated counter leaves nothing, so that record goes like
  // the ordinary one.
  EXPECT_TRUE(TKSDKExceptionCache::cachedExceptions().empty());
}

TEST_F(ExceptionUploadTest, ExpiryIsFixedOnFirstUseAndClearedByAnInvalidConfiguration) {
  const double now = clock_->now();
  client_->setUploadSwitch(exceptionFeature(1, 4102444800, 2));
  // The expiry is an instant, not a duration: two days from first use, now + 172800 seconds, and
  // it is kept in the storage.
  EXPECT_EQ(storage_->daysToExpireInterval(), now + 2 * 86400);
  ASSERT_TRUE(client_->configuration());

  clock_->advance(3 * 86400);  // past the expiry: a new configuration is not taken
  // Three days are past the two-day expiry, so this valid configuration is ignored and the minimum
  // stays 1 instead of becoming 7.
  client_->setUploadSwitch(exceptionFeature(7));
  EXPECT_EQ(client_->configuration()->minimumExceptionThreshold(), 1);

  // `now` was read before the clock advanced, so this ttl lies three days and a second in the
  // past. Validity is judged even though the expiry has passed.
  client_->setUploadSwitch(exceptionFeature(7, now - 1));  // ttl passed: invalid
  EXPECT_FALSE(log_->textsContaining("[EXM] Configuration is invalid and will not be applied").empty());
  // The stored expiry is cleared while the configuration in use stays, still with minimum 1. With
  // no expiry left to block it, the next valid configuration is taken and the minimum becomes 7.
  EXPECT_EQ(storage_->daysToExpireInterval(), 0);
  EXPECT_EQ(client_->configuration()->minimumExceptionThreshold(), 1);

  client_->setUploadSwitch(exceptionFeature(7));
  EXPECT_EQ(client_->configuration()->minimumExceptionThreshold(), 7);
}

}  // namespace
}  // namespace trakelle
