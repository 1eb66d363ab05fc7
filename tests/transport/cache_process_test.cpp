// A cache writer killed at any instant: the test binary starts copies of itself that write
// records until they are killed, picked by the environment before any test runs.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <cstdlib>

#include "platform/storage/Container.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"
#include "platform/data/PropertyList.h"
#include "request/TKSDKEvent.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "transport/TKSDKEventCache.h"

namespace trakelle {
namespace {

constexpr const char* kRoleVariable = "TRAKELLE_TEST_CACHE_ROLE";
constexpr const char* kRootVariable = "TRAKELLE_TEST_CACHE_ROOT";
// Set: the writer lets each record go once the next is written, keeping its storage, so
// every write after the first goes over a kept file.
constexpr const char* kRecycleVariable = "TRAKELLE_TEST_CACHE_RECYCLE";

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

// Runs before the test framework starts, in the copies only.
const bool gIsChild = [] {
  if (const char* role = std::getenv(kRoleVariable); role != nullptr && std::string(role) == "crash-writer") {
    runWriter(std::getenv(kRootVariable));
  }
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
    EXPECT_EQ(FileSystem::listDirectory(directory).size(), records);
    for (const auto& event : replay) EXPECT_EQ(TKSDKEventCache::deleteEvent(&event), TKSDKEventCache::kDeleted);
  }
}

TEST(EventCacheProcessTest, AFileOfAWriterKilledAtAnyInstantIsAbsentOrWhole) { killWritersAtVaryingInstants(false); }

TEST(EventCacheProcessTest, ARecordWrittenOverAKeptFileIsAbsentOrWholeAfterAKill) {
  killWritersAtVaryingInstants(true);
}

}  // namespace
}  // namespace trakelle
