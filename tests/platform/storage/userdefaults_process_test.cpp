// Several processes on one store: the test binary starts copies of itself, which do one
// job picked by the environment before any test runs, then exit.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "platform/storage/Container.h"
#include "platform/data/Format.h"
#include "support/ChildProcess.h"
#include "userdefaults_test_support.h"

namespace trakelle {
namespace {

// The parent hands these variables to a copy of itself; the role picks the job, and the other two
// carry its arguments.
constexpr const char* kRoleVariable = "TRAKELLE_TEST_DEFAULTS_ROLE";
constexpr const char* kPathVariable = "TRAKELLE_TEST_DEFAULTS_PATH";
constexpr const char* kIdVariable = "TRAKELLE_TEST_DEFAULTS_ID";
constexpr const char* kGroupSuite = "group.com.example.shared";
constexpr int kConcurrentRounds = 25;

// Big enough that a rewrite takes a while, so kills land inside one.
std::string payload(std::int64_t n) {
  // The number is in both the prefix and the filler, so a payload can be rebuilt from its counter
  // alone. For n = 27 the text is "payload-27:" padded with 'b' (27 % 26 = 1) to 65536 bytes.
  std::string text = formatString("payload-%lld:", static_cast<long long>(n));
  text.resize(64 * 1024, static_cast<char>('a' + n % 26));
  return text;
}

// Writes straight to the descriptor, since a line left in a stdio buffer would be lost when the
// process is killed.
void report(const std::string& text) {
  std::string line = text + "\n";
  [[maybe_unused]] auto written = ::write(STDOUT_FILENO, line.data(), line.size());
}

// Failures leave through _Exit, which skips exit handlers and static destructors, with a code for
// the cause: 3 for a failed synchronize, 4 for a suite that didn't open, 5 for an unknown role.
// Jobs that finish normally use std::exit, so exit-time work still runs.
[[noreturn]] void runChild(const std::string& role) {
  const char* path = std::getenv(kPathVariable);
  if (role == "crash-writer") {
    // Acknowledges each synchronized value; the parent kills it at some later instant.
    auto defaults = UserDefaults::open(path);
    for (std::int64_t n = 1;; ++n) {
      defaults->setInteger(n, "counter");
      defaults->setString(payload(n), "payload");
      // The number is reported only after synchronize succeeds, so a line the parent reads stands
      // for a value that must survive the kill.
      if (!defaults->synchronize()) std::_Exit(3);
      report(std::to_string(n));
    }
  }
  if (role == "exit-writer") {
    UserDefaults::open(path)->setString("written before exit", "pending");
    std::exit(0);  // no synchronize: leaving the process must flush
  }
  if (role == "concurrent-writer") {
    auto defaults = UserDefaults::open(path);
    const std::string id = std::getenv(kIdVariable);
    for (int round = 1; round <= kConcurrentRounds; ++round) {
      defaults->setInteger(round, "writer" + id);
      // All writers fight over this one key, while each has a counter key of its own.
      defaults->setString(id, "last");
      if (!defaults->synchronize()) std::_Exit(3);
    }
    std::exit(0);
  }
  if (role == "group-peer") {
    // Another app of the group (own container, shared group root from the environment).
    auto suite = UserDefaults::suite(kGroupSuite);
    if (!suite) std::_Exit(4);
    report(suite->stringForKey("fromApp").value_or("<none>"));
    suite->setString("hello from the clip", "fromClip");
    std::exit(suite->synchronize() ? 0 : 3);
  }
  std::_Exit(5);
}

// Runs before the test framework starts, in the copies only.
const bool gIsChild = [] {
  // Dynamic initialization of this constant comes before main, and runChild never returns, so a
  // copy runs no tests. Without the role variable the process carries on as the normal test
  // binary.
  if (const char* role = std::getenv(kRoleVariable)) runChild(role);
  return false;
}();

class UserDefaultsProcessTest : public UserDefaultsTestBase {
 protected:
  std::string storePath() const { return container_.directory().join("shared/Library/Preferences/store.plist"); }
};

TEST_F(UserDefaultsProcessTest, WriterKilledAtAnyInstantLeavesTheLastOrTheNextCompleteFile) {
  const std::string path = storePath();
  std::int64_t highestAcknowledged = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    ChildProcess writer({{kRoleVariable, "crash-writer"}, {kPathVariable, path}});
    // Let it acknowledge a few values, then kill it a varying while later.
    std::int64_t acknowledged = 0;
    // Reads one to four lines depending on the round, and the spin below grows with it too. Round
    // 6 reads 3 lines (6 % 4 = 2, inclusive) and then counts to 180000.
    for (int i = 0; i <= round % 4; ++i) {
      auto line = writer.readLine();
      ASSERT_TRUE(line);
      acknowledged = std::stoll(*line);
    }
    // Volatile keeps the compiler from removing a loop that has no other effect.
    volatile long spin = 0;
    while (spin < round * 30'000L) spin = spin + 1;
    writer.kill();
    // A negative signal number means the kill ended the writer; exit code 3 from a failed
    // synchronize would fail here.
    ASSERT_EQ(writer.wait(), -SIGKILL);

    const auto onDisk = readPlist(path);
    ASSERT_TRUE(onDisk) << "torn file";
    const auto counter = onDisk->at("counter").asInt64().value_or(0);
    // The counter may be ahead of the last line read, because the writer keeps going until the
    // kill lands.
    EXPECT_GE(counter, acknowledged) << "an acknowledged synchronize was lost";
    // Rebuilding the payload from the stored counter proves that both keys come from the same step
    // of the writer.
    EXPECT_EQ(onDisk->at("payload"), Value(payload(counter))) << "values from two different writes";
    highestAcknowledged = std::max(highestAcknowledged, acknowledged);

    auto reopened = UserDefaults::open(path);
    EXPECT_EQ(reopened->integerForKey("counter"), counter);
    // Opening the store sweeps what the killed writer was in the middle of.
    for (const auto& name : FileSystem::listDirectory(container_.directory().join("shared/Library/Preferences"))) {
      EXPECT_FALSE(name.starts_with(".store.plist.tmp-")) << name;
    }
  }
  EXPECT_TRUE(storeErrors().empty());
  for (const auto& name : FileSystem::listDirectory(container_.directory().join("shared/Library/Preferences"))) {
    EXPECT_EQ(name.find("corrupt"), std::string::npos) << name;
  }
}

TEST_F(UserDefaultsProcessTest, ConcurrentWritersKeepEachOthersKeys) {
  const std::string path = storePath();
  std::vector<std::unique_ptr<ChildProcess>> writers;
  for (int id = 0; id < 4; ++id) {
    writers.push_back(std::make_unique<ChildProcess>(std::map<std::string, std::string>{
        {kRoleVariable, "concurrent-writer"}, {kPathVariable, path}, {kIdVariable, std::to_string(id)}}));
  }
  // Waiting starts only after all four writers are launched, so their runs can overlap.
  for (auto& writer : writers) EXPECT_EQ(writer->wait(), 0);

  const auto onDisk = readPlist(path);
  ASSERT_TRUE(onDisk);
  for (int id = 0; id < 4; ++id) {
    // Each writer's own key must hold its final round, 25; a lower number or a missing key would
    // mean another writer's save overwrote it with older data.
    EXPECT_EQ(onDisk->at("writer" + std::to_string(id)), Value(kConcurrentRounds)) << id;
  }
  // Four counter keys plus the shared "last" make five. Its value isn't checked, since it depends
  // on which writer saved last.
  EXPECT_EQ(onDisk->size(), 5u);
}

TEST_F(UserDefaultsProcessTest, LeavingTheProcessFlushesPendingWrites) {
  ChildProcess writer({{kRoleVariable, "exit-writer"}, {kPathVariable, storePath()}});
  ASSERT_EQ(writer.wait(), 0);
  EXPECT_EQ(UserDefaults::open(storePath())->stringForKey("pending"), "written before exit");
}

TEST_F(UserDefaultsProcessTest, TwoAppsOfOneGroupSeeEachOthersValuesAfterSynchronize) {
  auto suite = UserDefaults::suite(kGroupSuite);
  ASSERT_TRUE(suite);
  suite->setString("hello from the app", "fromApp");
  // Must come before the peer starts, because the peer reads "fromApp" as soon as it has opened
  // the suite.
  ASSERT_TRUE(suite->synchronize());

  const auto& roots = container_.container()->roots();
  const std::string clipBundle = container_.directory().join("Clip.app");
  ASSERT_FALSE(FileSystem::createDirectories(clipBundle));
  ASSERT_FALSE(FileSystem::writeFileAtomically(
      FileSystem::join(clipBundle, "Info.plist"),
      *toXmlPropertyList(Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.example.game.clip")}})).bytes()));
  // The peer gets its own container root and bundle but the same device and group roots, so the
  // group suite is the storage both processes share.
  ChildProcess clip({{kRoleVariable, "group-peer"},
                     {"TRAKELLE_BUNDLE_PATH", clipBundle},
                     {"TRAKELLE_CONTAINER_ROOT", container_.directory().join("clip")},
                     {"TRAKELLE_DEVICE_ROOT", roots.device},
                     {"TRAKELLE_APP_GROUP_ROOT", roots.groups}});
  EXPECT_EQ(clip.readLine(), "hello from the app");
  ASSERT_EQ(clip.wait(), 0);

  // The peer has already saved its value, yet this open suite doesn't show it until its own
  // synchronize. That call must also keep "fromApp", which the last check confirms.
  EXPECT_FALSE(suite->stringForKey("fromClip"));
  ASSERT_TRUE(suite->synchronize());
  EXPECT_EQ(suite->stringForKey("fromClip"), "hello from the clip");
  EXPECT_EQ(suite->stringForKey("fromApp"), "hello from the app");
}

}  // namespace
}  // namespace trakelle
