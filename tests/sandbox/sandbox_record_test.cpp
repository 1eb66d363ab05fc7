#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SandboxRecord.h"
#include "platform/io/FileSystem.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

SandboxRecord::Entry entryNumbered(std::uint64_t sequence, std::string json = "") {
  SandboxRecord::Entry entry;
  entry.sequence = sequence;
  entry.kind = "launch";
  entry.subject = "launch";
  entry.json = json.empty() ? "{\"sequence\":" + std::to_string(sequence) + "}" : std::move(json);
  return entry;
}

std::unique_ptr<SandboxRecord> openOrFail(const std::string& path, SandboxRecord::Limits limits = {}) {
  std::string error;
  auto record = SandboxRecord::open(path, limits, &error);
  EXPECT_TRUE(record) << error;
  return record;
}

TEST(SandboxRecordTest, KeepsEachRunAcrossReopeningAndStartsANewOneOnClear) {
  TempDir directory;
  const std::string path = directory.join("record.sqlite");
  std::int64_t firstRun = 0;
  {
    auto record = openOrFail(path);
    ASSERT_TRUE(record);
    firstRun = record->currentRun();
    for (std::uint64_t n = 1; n <= 3; ++n) record->add(100, [n] { return entryNumbered(n); });
    const std::int64_t cleared = record->newRun();
    EXPECT_NE(cleared, firstRun);
    record->add(100, [] { return entryNumbered(4); });
    record->flush();
    EXPECT_EQ(record->entries(firstRun, 0, 100),
              (std::vector<std::string>{"{\"sequence\":1}", "{\"sequence\":2}", "{\"sequence\":3}"}));
    EXPECT_EQ(record->entries(firstRun, 2, 100), (std::vector<std::string>{"{\"sequence\":3}"}));
    EXPECT_EQ(record->entries(cleared, 0, 100), (std::vector<std::string>{"{\"sequence\":4}"}));
  }
  // A restarted sandbox sees the earlier runs, and numbers its own afresh.
  auto reopened = openOrFail(path);
  ASSERT_TRUE(reopened);
  const auto runs = reopened->runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].id, reopened->currentRun());
  EXPECT_EQ(runs[0].requests, 0);
  EXPECT_EQ(runs[2].id, firstRun);
  EXPECT_EQ(runs[2].requests, 3);
}

TEST(SandboxRecordTest, DropsTheOldestRequestsPastEitherBound) {
  const struct {
    const char* name;
    SandboxRecord::Limits limits;
    std::vector<std::string> kept;
  } cases[] = {
      {"by count", {.maxRequests = 2, .maxBytes = 1'000'000}, {"{\"sequence\":4}", "{\"sequence\":5}"}},
      // Each entry's text is 14 bytes: 45 bytes hold three.
      {"by bytes", {.maxRequests = 100, .maxBytes = 45}, {"{\"sequence\":3}", "{\"sequence\":4}", "{\"sequence\":5}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir directory;
    auto record = openOrFail(directory.join("record.sqlite"), c.limits);
    ASSERT_TRUE(record);
    for (std::uint64_t n = 1; n <= 5; ++n) {
      record->add(100, [n] { return entryNumbered(n); });
      // One batch per request: the bound holds after every write, not only at the end.
      record->flush();
    }
    EXPECT_EQ(record->entries(record->currentRun(), 0, 100), c.kept);
  }
}

// What a request carried is stored as it came: quotes and SQL in it are data, not commands.
TEST(SandboxRecordTest, StoresHostileTextAsData) {
  TempDir directory;
  auto record = openOrFail(directory.join("record.sqlite"));
  ASSERT_TRUE(record);
  const std::string hostile = "{\"subject\":\"x'); DROP TABLE requests; --\"}";
  record->add(100, [&] {
    auto entry = entryNumbered(1, hostile);
    entry.subject = "x'); DROP TABLE requests; --";
    return entry;
  });
  record->add(100, [] { return entryNumbered(2); });
  record->flush();
  EXPECT_EQ(record->entries(record->currentRun(), 0, 100), (std::vector<std::string>{hostile, "{\"sequence\":2}"}));
}

// A file that is not a record is refused with the reason, and left as it was.
TEST(SandboxRecordTest, RefusesAFileThatIsNotARecord) {
  TempDir directory;
  const std::string garbage = directory.join("notes.txt");
  ASSERT_FALSE(FileSystem::writeFileAtomically(garbage, std::string(4096, 'x')));
  std::string error;
  EXPECT_FALSE(SandboxRecord::open(garbage, {}, &error));
  EXPECT_NE(error.find("cannot use " + garbage + " as the record"), std::string::npos) << error;
  EXPECT_EQ(FileSystem::readFile(garbage), std::string(4096, 'x'));

  EXPECT_FALSE(SandboxRecord::open(directory.join("missing/dir/record.sqlite"), {}, &error));
  EXPECT_NE(error.find("cannot use"), std::string::npos) << error;
}

// A writer that cannot keep up drops what does not fit in its queue rather than making
// the answering thread wait.
TEST(SandboxRecordTest, AFullQueueDropsRatherThanWaits) {
  TempDir directory;
  auto record = openOrFail(directory.join("record.sqlite"), {.maxQueuedBytes = 1000});
  ASSERT_TRUE(record);
  std::mutex gate;
  std::unique_lock held(gate);
  // The first entry is being made (the writer waits on the gate) while the rest arrive.
  record->add(10, [&gate] {
    std::lock_guard wait(gate);
    return entryNumbered(1);
  });
  for (std::uint64_t n = 2; n <= 40; ++n) record->add(100, [n] { return entryNumbered(n); });
  EXPECT_GE(record->dropped(), 29u);
  held.unlock();
  record->flush();
  EXPECT_LE(record->entries(record->currentRun(), 0, 100).size(), 11u);
}

}  // namespace
}  // namespace trakelle
