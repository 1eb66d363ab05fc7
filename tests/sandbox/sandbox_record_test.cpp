#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Sandbox.h"
#include "SandboxConsole.h"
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

// Runs SQL on a file from outside the record, as another program (or a tester) would.
std::string sqlOn(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::string out;
  char* message = nullptr;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* sink, int columns, char** values, char**) {
        for (int i = 0; i < columns; ++i)
          *static_cast<std::string*>(sink) += std::string(values[i] ? values[i] : "") + ";";
        return 0;
      },
      &out, &message);
  if (message != nullptr) out += std::string("error:") + message;
  sqlite3_free(message);
  sqlite3_close(db);
  return out;
}

// Another program's database is left as it was: no tables added, no change of journal.
TEST(SandboxRecordTest, RefusesAndLeavesAloneAnotherProgramsDatabase) {
  struct Case {
    const char* name;
    const char* schema;
  };
  for (const Case& c :
       {Case{"users", "CREATE TABLE users (id INTEGER, name TEXT);"},
        Case{"runs of another shape", "CREATE TABLE runs (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"},
        Case{"runs and requests unmarked",
             "CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, started TEXT NOT NULL);"
             "CREATE TABLE requests (run INTEGER, sequence INTEGER, time TEXT, kind TEXT, app TEXT, "
             "install TEXT, session TEXT, subject TEXT, failed INTEGER, size INTEGER, entry TEXT);"}}) {
    SCOPED_TRACE(c.name);
    TempDir directory;
    const std::string path = directory.join("other.sqlite");
    sqlOn(path, c.schema);
    const std::string before = sqlOn(path, "SELECT name FROM sqlite_master ORDER BY name; PRAGMA journal_mode;");
    std::string error;
    EXPECT_FALSE(SandboxRecord::open(path, {}, &error));
    EXPECT_NE(error.find("cannot use " + path + " as the record"), std::string::npos) << error;
    EXPECT_EQ(sqlOn(path, "SELECT name FROM sqlite_master ORDER BY name; PRAGMA journal_mode;"), before);
  }
  // A record of its own is still taken back, and a directory is not a record.
  TempDir directory;
  const std::string path = directory.join("record.sqlite");
  { ASSERT_TRUE(openOrFail(path)); }
  EXPECT_TRUE(openOrFail(path));
  std::string error;
  EXPECT_FALSE(SandboxRecord::open(directory.path(), {}, &error));
}

// Writes the file refuses later (a full disk) are counted, and a run the file cannot take
// does not lend the new requests an old run's id.
TEST(SandboxRecordTest, CountsWhatTheFileRefusesAndNeverReusesARun) {
  TempDir directory;
  const std::string path = directory.join("record.sqlite");
  auto record = openOrFail(path);
  ASSERT_TRUE(record);
  const std::int64_t first = record->currentRun();
  record->add(100, [] { return entryNumbered(1); });
  record->flush();
  EXPECT_EQ(record->dropped(), 0u);
  sqlOn(path,
        "CREATE TRIGGER full BEFORE INSERT ON requests BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
        "CREATE TRIGGER fullruns BEFORE INSERT ON runs BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  for (std::uint64_t n = 2; n <= 4; ++n) record->add(100, [n] { return entryNumbered(n); });
  record->flush();
  EXPECT_EQ(record->dropped(), 3u);
  EXPECT_EQ(record->newRun(), 0);
  EXPECT_NE(record->currentRun(), first);
  record->add(100, [] { return entryNumbered(5); });
  record->flush();
  EXPECT_EQ(record->dropped(), 4u);
  EXPECT_EQ(record->entries(first, 0, 100).size(), 1u);
}

// An export of a recorded run is streamed, a page at a time, and is the whole run in order.
TEST(SandboxRecordTest, AnExportIsTheWholeRunSentAsItIsRead) {
  TempDir directory;
  auto record = openOrFail(directory.join("record.sqlite"));
  ASSERT_TRUE(record);
  for (std::uint64_t n = 1; n <= 700; ++n) record->add(100, [n] { return entryNumbered(n); });
  std::string error;
  auto sandbox = Sandbox::start({}, &error);
  ASSERT_TRUE(sandbox) << error;
  auto console = SandboxConsole::start(*sandbox, 0, {}, &error, record.get());
  ASSERT_TRUE(console) << error;

  std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      ::popen(
          ("curl -s -D - '" + console->address() + "export?run=" + std::to_string(record->currentRun()) + "'").c_str(),
          "r"),
      ::pclose);
  ASSERT_TRUE(pipe);
  std::string answer;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) answer.append(buffer, n);
  EXPECT_NE(answer.find("Transfer-Encoding: chunked"), std::string::npos) << answer.substr(0, 400);
  std::string expected = "{\"run\":" + std::to_string(record->currentRun()) + ",\"requests\":[";
  for (std::uint64_t n = 1; n <= 700; ++n) expected += (n > 1 ? "," : "") + entryNumbered(n).json;
  expected += "]}";
  const std::size_t body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(answer.substr(body + 4), expected);
  console->stop();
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
