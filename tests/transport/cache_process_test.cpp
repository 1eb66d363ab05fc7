// A cache writer killed at any instant: the test binary starts copies of itself that write
// records until they are killed, picked by the environment before any test runs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <cstdlib>

#include "platform/storage/Container.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"
#include "platform/data/PropertyList.h"
#include "platform/data/Format.h"
#include "platform/time/ManualClock.h"
#include "request/TKSDKEvent.h"
#include "support/ChildProcess.h"
#include "support/RecordingLogClient.h"
#include "support/TempDir.h"
#include "transport/TKSDKEventCache.h"

namespace trakelle {
namespace {

constexpr const char* kRoleVariable = "TRAKELLE_TEST_CACHE_ROLE";
constexpr const char* kRootVariable = "TRAKELLE_TEST_CACHE_ROOT";
// Set: the writer lets each record go once the next is written, keeping its storage, so
// every write after the first goes over a kept file.
constexpr const char* kRecycleVariable = "TRAKELLE_TEST_CACHE_RECYCLE";
// The holder's wall clock (seconds since 1970), and the tag of its records.
constexpr const char* kNowVariable = "TRAKELLE_TEST_CACHE_NOW";
constexpr const char* kTagVariable = "TRAKELLE_TEST_CACHE_TAG";

// Big enough that writing one takes a while, so kills land inside a write.
std::string payload(std::int64_t n) {
  std::string text = "record-" + std::to_string(n) + ":";
  text.resize(64 * 1024, static_cast<char>('a' + n % 26));
  return text;
}

ContainerRoots rootsBelow(const std::string& root) {
  return {FileSystem::join(root, "app"), FileSystem::join(root, "device"), FileSystem::join(root, "groups")};
}

[[noreturn]] void runWriter(const std::string& root) {
  Platform::setContainer(std::make_shared<Container>(rootsBelow(root)));
  const bool recycle = std::getenv(kRecycleVariable) != nullptr;
  std::optional<std::string> previous;  // the last record's file
  // One record per token from the parent, so it knows how far the writer can have got.
  char token = 0;
  for (std::int64_t n = 1; ::read(STDIN_FILENO, &token, 1) == 1; ++n) {
    auto event = TKSDKEvent::eventWithParameters(
        std::make_shared<Value::Dictionary>(Value::Dictionary{{"n", Value(n)}, {"payload", Value(payload(n))}}),
        std::string(), std::string("6.14.3"), 0x80);
    TKSDKEventCache::cacheEvent(&event);
    if (!event.filePath()) std::_Exit(3);
    if (recycle) {
      if (previous) {
        const auto left = TKSDKEvent::fromFilePath(*previous);
        if (TKSDKEventCache::deleteEventKeepingStorage(&left) != TKSDKEventCache::kDeleted) std::_Exit(5);
      }
      previous = event.filePath();
    }
    // Acknowledged only once the record is on disk.
    const std::string line = std::to_string(n) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::_Exit(4);
  }
  std::_Exit(0);
}

TKSDKEvent numbered(std::int64_t n) {
  return TKSDKEvent::eventWithParameters(std::make_shared<Value::Dictionary>(Value::Dictionary{{"n", Value(n)}}),
                                         std::string(), std::string("6.14.3"), 0x80);
}

// Another process of the app on the same container: each byte it reads is a number of
// records to write, until the cache refuses one; it answers how many it wrote, and holds
// them (and their claims) until it is killed.
[[noreturn]] void runHolder(const std::string& root) {
  Platform::setContainer(std::make_shared<Container>(rootsBelow(root)));
  if (const char* now = std::getenv(kNowVariable)) Platform::setClock(std::make_shared<ManualClock>(std::atof(now)));
  const char* tag = std::getenv(kTagVariable);
  std::vector<TKSDKEvent> held;
  held.reserve(256);
  unsigned char count = 0;
  while (::read(STDIN_FILENO, &count, 1) == 1) {
    std::int64_t wrote = 0;
    for (; wrote < count; ++wrote) {
      held.push_back(numbered(static_cast<std::int64_t>(held.size())));
      if (tag != nullptr) held.back().parameters()->emplace("tag", Value(std::string(tag)));
      TKSDKEventCache::cacheEvent(&held.back());
      if (!held.back().filePath()) break;
    }
    const std::string line = std::to_string(wrote) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::_Exit(4);
  }
  std::_Exit(0);
}

// A start in a container that has turned read-only: replays what the cache holds, says
// how many it got and whether it said why it left them.
[[noreturn]] void runReadOnlyReplay(const std::string& root) {
  Platform::setContainer(std::make_shared<Container>(rootsBelow(root)));
  auto log = RecordingLogClient::install();
  const auto replay = TKSDKEventCache::cachedEvents();
  const auto said = log->textsContaining("Cache dir cannot be changed (Read-only file system)").size();
  std::printf("%zu %zu\n", replay.size(), said);
  std::fflush(stdout);
  std::_Exit(0);
}

// Runs before the test framework starts, in the copies only.
const bool gIsChild = [] {
  const char* role = std::getenv(kRoleVariable);
  if (role == nullptr) return false;
  if (std::string(role) == "crash-writer") runWriter(std::getenv(kRootVariable));
  if (std::string(role) == "holder") runHolder(std::getenv(kRootVariable));
  if (std::string(role) == "read-only-replay") runReadOnlyReplay(std::getenv(kRootVariable));
  return false;
}();

// A copy writing records: one per token it reads, each acknowledged with its number.
class Writer {
 public:
  Writer(const std::string& root, bool recycle) : process_(variables(root, recycle), /*withInput=*/true) {}

  // Lets the writer write `count` more records.
  void allow(int count) { EXPECT_TRUE(process_.write(std::string(static_cast<std::size_t>(count), 'w'))); }
  // The next acknowledged record number; nothing once the writer is gone.
  std::optional<std::int64_t> nextAcknowledged() {
    auto line = process_.readLine();
    if (!line) return std::nullopt;
    return std::strtoll(line->c_str(), nullptr, 10);
  }
  void kill() { process_.kill(); }
  int wait() { return process_.wait(); }

 private:
  static std::map<std::string, std::string> variables(const std::string& root, bool recycle) {
    std::map<std::string, std::string> set{{kRoleVariable, "crash-writer"}, {kRootVariable, root}};
    if (recycle) set.emplace(kRecycleVariable, "1");
    return set;
  }
  ChildProcess process_;
};

// With `recycle`, the writer keeps only its newest record and writes each next one over
// the storage of the one before: a kill inside that rewrite must not tear a record either.
void killWritersAtVaryingInstants(bool recycle) {
  ScopedTempContainer container;
  const std::string root = container.directory().path();
  const std::string directory = TKSDKEventCache::cacheDirectory();

  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    Writer writer(root, recycle);
    // A varying number of records on disk, then a kill some varying while into the next.
    const int complete = 1 + round % 5;
    writer.allow(complete + 1);
    std::int64_t acknowledged = 0;
    for (int i = 0; i < complete; ++i) {
      const auto n = writer.nextAcknowledged();
      ASSERT_TRUE(n) << "the writer stopped on its own";
      acknowledged = *n;
    }
    volatile long spin = 0;
    while (spin < round * 20'000L) spin = spin + 1;
    writer.kill();
    ASSERT_EQ(writer.wait(), -SIGKILL);

    std::size_t records = 0;
    std::int64_t newest = 0;
    for (const auto& name : FileSystem::listDirectory(directory)) {
      if (name.front() == '.') continue;  // the writer's unfinished or kept file, if any
      SCOPED_TRACE(name);
      const auto bytes = FileSystem::readFile(FileSystem::join(directory, name));
      ASSERT_TRUE(bytes);
      const auto parsed = parsePropertyList(*bytes);
      ASSERT_TRUE(parsed) << "torn file";
      const Value* data = parsed.value()->find(".DATA");
      ASSERT_TRUE(data != nullptr);
      const auto n = data->find("n")->asInt64().value_or(0);
      EXPECT_EQ(*data->find("payload"), Value(payload(n))) << "record " << n << " is not whole";
      newest = std::max(newest, n);
      ++records;
    }
    if (recycle) {
      // The newest acknowledged record, or the one after it that already let it go.
      EXPECT_GE(newest, acknowledged) << "an acknowledged record is missing";
      EXPECT_LE(records, 2u);
    } else {
      EXPECT_GE(records, static_cast<std::size_t>(acknowledged)) << "an acknowledged record is missing";
      EXPECT_LE(records, static_cast<std::size_t>(acknowledged) + 1);
    }

    // Replay takes every whole record and clears away what the kill left half-done.
    const auto replay = TKSDKEventCache::cachedEvents();
    EXPECT_EQ(replay.size(), records);
    const auto left = FileSystem::listDirectory(directory);
    // The processes' shared count of entries stays; it is none itself.
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& name) { return name != TKSDKEventCache::kLedgerName; }),
              static_cast<std::ptrdiff_t>(records));
    for (const auto& event : replay) EXPECT_EQ(TKSDKEventCache::deleteEvent(&event), TKSDKEventCache::kDeleted);
  }
}

TEST(EventCacheProcessTest, AFileOfAWriterKilledAtAnyInstantIsAbsentOrWhole) { killWritersAtVaryingInstants(false); }

TEST(EventCacheProcessTest, ARecordWrittenOverAKeptFileIsAbsentOrWholeAfterAKill) {
  killWritersAtVaryingInstants(true);
}

class Holder {
 public:
  explicit Holder(const std::string& root, std::map<std::string, std::string> variables = {})
      : process_(withRole(root, std::move(variables)), true) {}
  // Writes up to `count` records.
  void write(unsigned char count) { EXPECT_TRUE(process_.write(std::string(1, static_cast<char>(count)))); }
  // How many records its last round wrote.
  std::optional<std::int64_t> wrote() {
    auto line = process_.readLine();
    if (!line) return std::nullopt;
    return std::strtoll(line->c_str(), nullptr, 10);
  }
  void kill() {
    process_.kill();
    EXPECT_EQ(process_.wait(), -SIGKILL);
  }

 private:
  static std::map<std::string, std::string> withRole(const std::string& root, std::map<std::string, std::string> set) {
    set[kRoleVariable] = "holder";
    set[kRootVariable] = root;
    return set;
  }
  ChildProcess process_;
};

std::ptrdiff_t recordFiles(const std::string& directory) {
  auto names = FileSystem::listDirectory(directory);
  return std::count_if(names.begin(), names.end(), [](const std::string& name) { return name.front() != '.'; });
}

// A game and its second process on one container: what one process wrote and still holds
// is not replayed by the other, which would send it a second time; once the holder is
// gone (killed, so nothing of it said goodbye), its records are the next replay's.
TEST(EventCacheProcessTest, ARecordHeldByALiveProcessIsNotReplayedByAnother) {
  ScopedTempContainer container;
  auto log = RecordingLogClient::install();
  Holder holder(container.directory().path());
  holder.write(5);
  ASSERT_EQ(holder.wrote(), 5);

  auto own = numbered(100);
  TKSDKEventCache::cacheEvent(&own);
  ASSERT_TRUE(own.filePath());
  const auto whileHeld = TKSDKEventCache::cachedEvents();
  ASSERT_EQ(whileHeld.size(), 1u) << "only this process's own record";
  EXPECT_EQ(whileHeld[0].filePath(), own.filePath());
  EXPECT_EQ(log->textsContaining("held by another process").size(), 1u);

  holder.kill();
  const auto afterwards = TKSDKEventCache::cachedEvents();
  EXPECT_EQ(afterwards.size(), 6u);
  for (const auto& event : afterwards) EXPECT_EQ(TKSDKEventCache::deleteEvent(&event), TKSDKEventCache::kDeleted);
}

// Each process used to count the directory in its own memory, so two of them together
// wrote up to twice the limit. Both now keep one count, under one lock.
TEST(EventCacheProcessTest, TwoProcessesWritingAtOnceKeepTheLimitBetweenThem) {
  ScopedTempContainer container;
  const std::string directory = TKSDKEventCache::cacheDirectory();
  auto recordFiles = [&] {
    auto names = FileSystem::listDirectory(directory);
    return std::count_if(names.begin(), names.end(), [](const std::string& name) { return name.front() != '.'; });
  };
  Holder first(container.directory().path());
  Holder second(container.directory().path());
  // Both have looked at the directory before either fills it.
  first.write(1);
  ASSERT_EQ(first.wrote(), 1);
  second.write(1);
  ASSERT_EQ(second.wrote(), 1);
  first.write(60);
  second.write(60);
  const auto a = first.wrote();
  const auto b = second.wrote();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(2 + *a + *b, 46);
  EXPECT_EQ(recordFiles(), 46);

  // Room made by one process is seen by the other.
  EXPECT_TRUE(TKSDKEventCache::cachedEvents().empty()) << "both still hold theirs";
  first.kill();
  const auto left = TKSDKEventCache::cachedEvents();
  ASSERT_EQ(left.size(), static_cast<std::size_t>(1 + *a));
  for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(TKSDKEventCache::deleteEvent(&left[i]), TKSDKEventCache::kDeleted);
  second.write(60);
  EXPECT_EQ(second.wrote(), 3);
  EXPECT_EQ(recordFiles(), 46);
}

// In a read-only container the delivered records could not be deleted, and every start
// sent them again. The replay now leaves such a cache alone and says why. The container is
// made read-only for the replaying process alone, by a read-only bind mount of the cache
// directory in a mount namespace of its own.
TEST(EventCacheProcessTest, AReadOnlyCacheIsNotReplayed) {
  if (::geteuid() != 0 || std::system("/usr/bin/unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs a mount namespace of its own";
  }
  ScopedTempContainer container;
  const std::string root = container.directory().path();
  const std::string directory = TKSDKEventCache::cacheDirectory();
  {
    Holder earlierRun(root);  // gone before the replay, so its records are free
    earlierRun.write(3);
    ASSERT_EQ(earlierRun.wrote(), 3);
    earlierRun.kill();
  }
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string script = "mount --bind -o ro \"$1\" \"$1\" && exec env " + std::string(kRoleVariable) +
                             "=read-only-replay " + kRootVariable + "=\"$2\" \"$3\"";
  ChildProcess replay("/usr/bin/unshare", {"-m", "sh", "-c", script, "sh", directory, root, self},
                      ChildProcess::Errors::separate);
  const auto line = replay.readLine();
  EXPECT_EQ(replay.wait(), 0);
  EXPECT_EQ(line, "0 1") << "records replayed, and lines saying why not";
  EXPECT_EQ(TKSDKEventCache::cachedEvents().size(), 3u) << "left for a start that can deliver them";
}

// The count the processes share is a file in the directory, and anything may happen to
// it: a cleaner deletes it while they run, something else takes its name, or a process of
// an older client wrote records without counting them. Whatever it is, two processes
// writing as fast as they can leave the directory with exactly 46 records.
struct LedgerDamage {
  const char* name;
  int earlier;  // records of a process gone before the damage, still on disk
  void (*damage)(const std::string& ledger);
  bool whileRunning;  // done once the first process has written, before the second starts
};

void removeLedger(const std::string& ledger) { ASSERT_EQ(::unlink(ledger.c_str()), 0); }
void countNothing(const std::string& ledger) {
  ASSERT_FALSE(FileSystem::writeFileAtomically(ledger, "00000000000000000000 00000000000000000000\n"));
}
void directoryInstead(const std::string& ledger) {
  removeLedger(ledger);
  ASSERT_EQ(::mkdir(ledger.c_str(), 0700), 0);
}
void fifoInstead(const std::string& ledger) {
  removeLedger(ledger);
  ASSERT_EQ(::mkfifo(ledger.c_str(), 0600), 0);
}
void linkInstead(const std::string& ledger) {
  removeLedger(ledger);
  ASSERT_EQ(::symlink((ledger + "-elsewhere").c_str(), ledger.c_str()), 0);
}

void PrintTo(const LedgerDamage& damage, std::ostream* out) { *out << damage.name; }

class EventCacheLedgerTest : public ::testing::TestWithParam<LedgerDamage> {};

TEST_P(EventCacheLedgerTest, TwoProcessesStillKeepTheLimitBetweenThem) {
  const auto& c = GetParam();
  ScopedTempContainer container;
  const std::string root = container.directory().path();
  const std::string directory = TKSDKEventCache::cacheDirectory();
  const std::string ledger = FileSystem::join(directory, TKSDKEventCache::kLedgerName);
  {
    Holder earlier(root);  // also leaves the ledger behind
    earlier.write(static_cast<unsigned char>(std::max(c.earlier, 1)));
    ASSERT_EQ(earlier.wrote(), std::max(c.earlier, 1));
    earlier.kill();
    if (c.earlier == 0) {
      for (const auto& event : TKSDKEventCache::cachedEvents()) TKSDKEventCache::deleteEvent(&event);
    }
  }
  if (!c.whileRunning) c.damage(ledger);
  // Each has looked at the directory before either fills it.
  Holder first(root);
  first.write(1);
  const auto a1 = first.wrote();
  if (c.whileRunning) c.damage(ledger);
  Holder second(root);
  second.write(1);
  const auto b1 = second.wrote();
  first.write(60);
  second.write(60);
  const auto a = first.wrote();
  const auto b = second.wrote();
  ASSERT_TRUE(a1 && b1 && a && b);
  EXPECT_EQ(c.earlier + *a1 + *b1 + *a + *b, 46);
  EXPECT_EQ(recordFiles(directory), 46);
}

INSTANTIATE_TEST_SUITE_P(Damages, EventCacheLedgerTest,
                         ::testing::Values(LedgerDamage{"DeletedWhileRunning", 0, removeLedger, true},
                                           LedgerDamage{"ReplacedByADirectoryWhileRunning", 0, directoryInstead, true},
                                           LedgerDamage{"ADirectory", 0, directoryInstead, false},
                                           LedgerDamage{"AFifo", 0, fifoInstead, false},
                                           LedgerDamage{"ASymbolicLink", 0, linkInstead, false},
                                           LedgerDamage{"CountingNothingWith46Records", 46, countNothing, false},
                                           LedgerDamage{"CountingNothingWith20Records", 20, countNothing, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Replay goes by the names, and a name is the caching time: after the device's date moved
// back (or forward and back), each new process still names its records above the ones
// already there, so they are sent in the order written.
struct DateStep {
  double offset;  // from the first process's date
  int records;
};
struct DateMoves {
  const char* name;
  std::vector<DateStep> steps;
};

void PrintTo(const DateMoves& moves, std::ostream* out) { *out << moves.name; }

class EventCacheDateTest : public ::testing::TestWithParam<DateMoves> {};

TEST_P(EventCacheDateTest, EachNewProcessNamesItsRecordsAboveTheOnesThere) {
  const auto& c = GetParam();
  ScopedTempContainer container;
  const std::string root = container.directory().path();
  const double start = 1'700'000'000.0;
  for (std::size_t step = 0; step < c.steps.size(); ++step) {
    Holder process(root, {{kNowVariable, formatString("%.4f", start + c.steps[step].offset)},
                          {kTagVariable, std::to_string(step)}});
    process.write(static_cast<unsigned char>(c.steps[step].records));
    ASSERT_EQ(process.wrote(), c.steps[step].records);
    process.kill();
  }
  auto clock = std::make_shared<ManualClock>(start + c.steps.back().offset);
  Platform::setClock(clock);
  const auto replay = TKSDKEventCache::cachedEvents();
  Platform::setClock(nullptr);
  std::vector<std::pair<std::string, std::int64_t>> order;
  std::string names;
  for (const auto& event : replay) {
    order.emplace_back(*event.parameters()->at("tag").getIf<std::string>(),
                       event.parameters()->at("n").asInt64().value_or(-1));
    names += event.filePath()->substr(event.filePath()->rfind('/') + 1) + " ";
  }
  EXPECT_EQ(order.size(), 2 * c.steps.size());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << names;
}

constexpr double kDay = 86'400;
constexpr double kYear = 365 * kDay;
INSTANTIATE_TEST_SUITE_P(Moves, EventCacheDateTest,
                         ::testing::Values(DateMoves{"BackAnHour", {{0, 2}, {-3600, 2}}},
                                           DateMoves{"Back29Days", {{0, 2}, {-29 * kDay, 2}}},
                                           DateMoves{"Back31Days", {{0, 2}, {-31 * kDay, 2}}},
                                           DateMoves{"BackAYear", {{0, 2}, {-kYear, 2}}},
                                           DateMoves{"ForwardADayThenBack", {{0, 2}, {kDay, 2}, {0, 2}}},
                                           DateMoves{"ForwardAYearThenBack", {{0, 2}, {kYear, 2}, {0, 2}}},
                                           // Past 2033 the names have ten integer digits.
                                           DateMoves{"ForwardTenYearsThenBack", {{0, 2}, {10 * kYear, 2}, {0, 2}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trakelle
