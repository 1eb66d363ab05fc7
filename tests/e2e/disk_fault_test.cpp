// The disk refusing at any point of a session: every file call of a launch-and-events
// session is failed in turn (ENOSPC, EIO or EACCES), and the session must still deliver,
// leave only whole files behind and say what went wrong.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <map>
#include <thread>

#include <unistd.h>

#include "FacadeE2E.h"
#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKRequestPipeline.h"
#include "platform/app/Application.h"
#include "platform/app/Bundle.h"
#include "platform/data/Format.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URLSessionConfiguration.h"
#include "platform/time/ManualClock.h"
#include "support/ChildProcess.h"
#include "transport/TKSDKBuffer.h"
#include "platform/base/Platform.h"
#include "platform/data/PropertyList.h"
#include "platform/io/FileFaults.h"
#include "platform/io/FileSystem.h"
#include "platform/storage/Container.h"
#include "platform/storage/UserDefaults.h"
#include "storage/TKSDKKeychainFactory.h"
#include "storage/TKSDKStorageKeys.h"
#include "support/RecordingLogClient.h"
#include "support/RecordingSystemLog.h"

namespace trakelle {
namespace {

// A start of the app in a process of its own, as on the phone: a copy of this binary, picked
// by the environment before any test runs, starts the client in the test's container
// against the test's sandbox, and ends once the test has seen what it sent.
constexpr const char* kStartRootVariable = "TRAKELLE_TEST_START_ROOT";
constexpr const char* kStartNowVariable = "TRAKELLE_TEST_START_NOW";
constexpr const char* kStartPortVariable = "TRAKELLE_TEST_START_PORT";
constexpr const char* kStartCaVariable = "TRAKELLE_TEST_START_CA";
// Set: the disk is so full that not even the app's Library directory can be made.
constexpr const char* kStartFullVariable = "TRAKELLE_TEST_START_FULL";
// Set: the app's own container lies here, not below the root (the app was reinstalled).
constexpr const char* kStartAppVariable = "TRAKELLE_TEST_START_APP";

struct StartKeys : FacadeE2E {
  static constexpr const char* devKey = kDevKey;
  static constexpr const char* appId = kAppId;
};

void say(const char* line) {
  if (::write(STDOUT_FILENO, line, std::strlen(line)) < 0) std::_Exit(4);
}

// Until the client has taken in every answer it is waiting for.
void settleStart(TrakelleLib& lib) {
  const auto state = TKSDKFacadeAccess::state(lib);
  const auto pipeline = TKSDKFacadeAccess::pipeline(lib);
  const auto& buffer = state->networkBuffer;
  for (int round = 0, idleRounds = 0; round < 4000 && idleRounds < 3; ++round) {
    state->serial->sync([] {});
    DispatchQueue::main()->sync([] {});
    state->serial->sync([] {});
    pipeline->commitQueue()->sync([] {});
    std::size_t left = 0;
    state->serial->sync([&] { left = pipeline->requestsOnTheirWay(); });
    bool idle = false;
    buffer->bufferQueue()->sync([&] { idle = !buffer->isFlushing(); });
    idleRounds = idle && left == 0 ? idleRounds + 1 : 0;
    if (idleRounds == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

[[noreturn]] void runStart(const std::string& root) {
  const char* app = std::getenv(kStartAppVariable);
  const ContainerRoots roots{app != nullptr ? std::string(app) : FileSystem::join(root, "app"),
                             FileSystem::join(root, "device"), FileSystem::join(root, "groups")};
  Platform::setContainer(std::make_shared<Container>(roots));
  Platform::setClock(std::make_shared<ManualClock>(std::atof(std::getenv(kStartNowVariable))));
  Platform::setMainBundle(Bundle::withInfoDictionary(FileSystem::join(root, "Game.app"),
                                                     Value::Dictionary{{"CFBundleIdentifier", "com.example.game"},
                                                                       {"CFBundleShortVersionString", "1.2.0"},
                                                                       {"CFBundleVersion", "120"},
                                                                       {"CFBundleDisplayName", "Game"}}));
  URLSessionConfiguration::setHostSettings(
      {std::getenv(kStartCaVariable),
       URLSessionConfiguration::ConnectTo{"127.0.0.1",
                                          static_cast<std::uint16_t>(std::atoi(std::getenv(kStartPortVariable)))}});
  std::thread([] { Application::run(); }).detach();
  if (std::getenv(kStartFullVariable) != nullptr) {
    FileFaults::failUnder(roots.app, ENOSPC, FileFaults::Under::fileWritesAndNewDirectories);
  }
  {
    auto lib = TrakelleLib::shared();
    lib->setDisableSKAdNetwork(true);
    lib->setTrakelleDevKey(StartKeys::devKey);
    lib->setAppleAppID(StartKeys::appId);
    lib->start();
    say("started\n");
    char go = 0;
    if (::read(STDIN_FILENO, &go, 1) != 1) std::_Exit(5);
    settleStart(*lib);
  }
  TrakelleLib::resetSDK();
  UserDefaults::synchronizeAll();
  say("done\n");
  std::_Exit(0);
}

const bool gIsStartProcess = [] {
  const char* root = std::getenv(kStartRootVariable);
  if (root != nullptr) runStart(root);
  return false;
}();

// More file calls than one session makes (SessionMakesFewerFileCallsThanTheWalkCovers
// keeps that true), so the walk reaches every one of them.
constexpr int kWalkLength = 60;
constexpr int kErrors[] = {ENOSPC, EIO, EACCES};

class DiskFaults : public FacadeE2E {
 protected:
  void TearDown() override {
    FileFaults::disarm();
    FacadeE2E::TearDown();
  }

  // A start and two events; true once the launch and both events were answered.
  bool playSession() {
    auto lib = facade();
    lib->start();
    lib->logEvent("level_achieved", Value(Value::Dictionary{{"level", 3}}));
    lib->logEvent("purchase", Value(Value::Dictionary{{"revenue", 4.99}}));
    advance(0.4);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto launches = requests(SandboxEndpoint::FirstLaunch).size() + requests(SandboxEndpoint::Launch).size();
      if (launches == 1 && requests(SandboxEndpoint::InAppEvent).size() == 2 &&
          answered().size() == bufferedRequests().size()) {
        waitUntilBufferIdle();
        relaunch();  // the stores flush as the app goes away
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Files of the app and the device directory that are not whole property lists, and
  // temporary files left behind.
  static std::vector<std::string> damagedFiles() {
    std::vector<std::string> damaged;
    const auto& roots = Platform::container()->roots();
    for (const auto& root : {roots.app, roots.device}) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().string();
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp-") != std::string::npos || name.starts_with(".tkcache-")) {
          damaged.push_back(path + " (left behind)");
        } else if (name.ends_with(".plist")) {
          const auto bytes = FileSystem::readFile(path);
          if (!bytes || !parsePropertyList(*bytes)) damaged.push_back(path);
        }
      }
    }
    return damaged;
  }
};

TEST_F(DiskFaults, SessionMakesFewerFileCallsThanTheWalkCovers) {
  FileFaults::count();
  ASSERT_TRUE(playSession());
  const auto calls = FileFaults::calls();
  RecordProperty("fileCalls", static_cast<int>(calls));
  EXPECT_GT(calls, 10u) << "the session should write its stores and cache files";
  EXPECT_LT(calls, static_cast<std::uint64_t>(kWalkLength)) << "widen the walk";
}

class DiskFaultWalk : public DiskFaults, public ::testing::WithParamInterface<int> {};

TEST_P(DiskFaultWalk, FailedFileCallIsLoggedAndHarmsNothing) {
  const int nth = GetParam();
  const int error = kErrors[nth % std::size(kErrors)];
  auto systemLog = RecordingSystemLog::install();
  auto clientLog = RecordingLogClient::install();
  FileFaults::failNth(static_cast<std::uint64_t>(nth), error);

  ASSERT_TRUE(playSession()) << "requests must still be delivered from memory";
  const bool fired = FileFaults::fired();
  FileFaults::disarm();
  EXPECT_EQ(damagedFiles(), std::vector<std::string>{});
  if (fired) {
    const std::string text = std::strerror(error);
    EXPECT_TRUE(!systemLog->linesContaining(text).empty() || !clientLog->textsContaining(text).empty())
        << "no log line says \"" << text << "\"";
  }
  Platform::setSystemLog(nullptr);
}

// Three runs of one installation on a disk that was full from its very first start: each
// run reads its store from disk, as a new process of the app would.
class FullDiskFromTheFirstStart : public DiskFaults {
 protected:
  // Starts a new process of the app and waits for its launch to be answered.
  bool playStart(std::size_t launchesBefore) {
    Platform::setStandardUserDefaults(nullptr);
    facade()->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto launches = requests(SandboxEndpoint::FirstLaunch).size() + requests(SandboxEndpoint::Launch).size();
      if (launches == launchesBefore + 1 && answered().size() == bufferedRequests().size()) {
        waitUntilBufferIdle();
        relaunch();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The same in a process of its own, which knows nothing of the earlier starts but what
  // they left on disk and in the keychain; the process ends once its requests were answered.
  bool playStartInItsOwnProcess(std::size_t launchesBefore, bool libraryCannotBeMade,
                                const std::string& reinstalledIn = {}) {
    const std::string root = std::filesystem::path(Platform::container()->roots().app).parent_path().string();
    std::map<std::string, std::string> variables{{kStartRootVariable, root},
                                                 {kStartNowVariable, formatString("%f", clock().now())},
                                                 {kStartPortVariable, std::to_string(sandbox().port())},
                                                 {kStartCaVariable, sandbox().caCertificatePath()}};
    if (libraryCannotBeMade) variables[kStartFullVariable] = "1";
    if (!reinstalledIn.empty()) variables[kStartAppVariable] = reinstalledIn;
    ChildProcess start(variables, /*withInput=*/true);
    if (start.readLine() != "started") return false;
    bool launched = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!launched && std::chrono::steady_clock::now() < deadline) {
      const auto launches = requests(SandboxEndpoint::FirstLaunch).size() + requests(SandboxEndpoint::Launch).size();
      launched = launches == launchesBefore + 1 && answered().size() == bufferedRequests().size();
      if (!launched) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A first launch's reinstall question goes out on its own, beside the buffer.
    while (launched &&
           requests(SandboxEndpoint::ReinstallDetection).size() < requests(SandboxEndpoint::FirstLaunch).size() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!start.write("q")) return false;
    const bool ended = start.readLine() == "done";
    return start.wait() == 0 && ended && launched;
  }

  void playThreeStarts() {
    for (std::size_t run = 0; run < 3; ++run) {
      ASSERT_TRUE(playStart(run)) << "run " << run;
      advance(10);  // past the session throttle
    }
    // The reinstall question goes out on its own, beside the buffer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (requests(SandboxEndpoint::ReinstallDetection).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FileFaults::disarm();
    Platform::setStandardUserDefaults(nullptr);
  }
};

TEST_F(FullDiskFromTheFirstStart, KeychainRemembersTheInstallWhereTheContainerCannot) {
  FileFaults::failUnder(Platform::container()->roots().app, ENOSPC);
  playThreeStarts();
  EXPECT_EQ(requests(SandboxEndpoint::FirstLaunch).size(), 1u);
  EXPECT_EQ(requests(SandboxEndpoint::Launch).size(), 2u);
  EXPECT_EQ(requests(SandboxEndpoint::SearchAdsLaunch).size(), 1u);
  EXPECT_EQ(requests(SandboxEndpoint::ReinstallDetection).size(), 1u);
}

// The keychain stands in for the search-ads launch only once the service has it: a launch
// the full container could not cache, lost with its process, goes out from the next start.
TEST_F(FullDiskFromTheFirstStart, UnansweredSearchAdsLaunchIsSentByTheNextStart) {
  FileFaults::failUnder(Platform::container()->roots().app, ENOSPC);
  sandbox().script(SandboxEndpoint::SearchAdsLaunch, SandboxAnswer::dropped());
  Platform::setStandardUserDefaults(nullptr);
  std::weak_ptr<TrakelleLib> first = facade();
  std::weak_ptr<UserDefaults> firstStore = Platform::standardUserDefaults();
  first.lock()->start();
  ASSERT_TRUE(waitForAnswered(1)) << "the first launch should be answered";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (requests(SandboxEndpoint::SearchAdsLaunch).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(requests(SandboxEndpoint::SearchAdsLaunch).empty()) << "the first start should try it";
  relaunch();
  // The process ends: its store, held in memory by the old facade, goes with it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  Platform::setStandardUserDefaults(nullptr);
  while ((!first.expired() || !firstStore.expired()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(first.expired() && firstStore.expired());
  sandbox().clearScripts();
  advance(10);  // past the session throttle
  Platform::setStandardUserDefaults(nullptr);
  facade()->start();
  // Its launch and, this time answered, the search-ads launch.
  EXPECT_TRUE(waitForAnswered(3, std::chrono::seconds(5)));
  waitUntilBufferIdle();
  relaunch();
  FileFaults::disarm();
  Platform::setStandardUserDefaults(nullptr);

  std::size_t searchAdsAnswered = 0;
  for (const auto& request : answered()) searchAdsAnswered += request.endpoint == SandboxEndpoint::SearchAdsLaunch;
  EXPECT_EQ(searchAdsAnswered, 1u);
  EXPECT_EQ(requests(SandboxEndpoint::FirstLaunch).size(), 1u);
}

TEST_F(FullDiskFromTheFirstStart, EachStartSaysOnceWhenNothingCanBeRemembered) {
  auto clientLog = RecordingLogClient::install();
  const auto& roots = Platform::container()->roots();
  // Both roots lie in the test's own directory: failing it fails the keychain too.
  const std::string shared = std::filesystem::path(roots.app).parent_path().string();
  ASSERT_EQ(std::filesystem::path(roots.device).parent_path().string(), shared);
  FileFaults::failUnder(shared, ENOSPC);
  playThreeStarts();
  // Nothing could be kept, so a start is the first one again, and says why, once. (The
  // starts share this process, whose stores may still hold in memory what an earlier run
  // put there; such a run is no first launch and has nothing to say.)
  const auto firstLaunches = requests(SandboxEndpoint::FirstLaunch).size();
  EXPECT_GE(firstLaunches, 1u);
  EXPECT_EQ(clientLog->textsContaining("this installation cannot be remembered").size(), firstLaunches);
}

// A disk so full that not even the app's Library directory can be made: nothing dates the
// install, so the UID rests on the moment. The keychain still takes writes, and keeps the
// UID with the launch, so the later starts, each a new process at a later moment, are later
// launches of the same UID; once the disk is free, the store takes the UID over.
TEST_F(FullDiskFromTheFirstStart, KeychainKeepsTheInstallWhereNotEvenADirectoryCanBeMade) {
  const auto& roots = Platform::container()->roots();
  ASSERT_FALSE(FileSystem::isDirectory(FileSystem::join(roots.app, "Library")));
  for (std::size_t run = 0; run < 3; ++run) {
    ASSERT_TRUE(playStartInItsOwnProcess(run, /*libraryCannotBeMade=*/true)) << "run " << run;
    advance(10);
  }
  EXPECT_FALSE(FileSystem::isDirectory(FileSystem::join(roots.app, "Library")));
  EXPECT_EQ(requests(SandboxEndpoint::FirstLaunch).size(), 1u);
  EXPECT_EQ(requests(SandboxEndpoint::Launch).size(), 2u);
  EXPECT_EQ(requests(SandboxEndpoint::SearchAdsLaunch).size(), 1u);
  EXPECT_EQ(requests(SandboxEndpoint::ReinstallDetection).size(), 1u);

  ASSERT_TRUE(playStartInItsOwnProcess(3, /*libraryCannotBeMade=*/false));
  EXPECT_EQ(requests(SandboxEndpoint::FirstLaunch).size(), 1u);
  // Every launch after the search-ads launch carries its marker, from the keychain while
  // the store cannot keep it.
  const auto launches = requests(SandboxEndpoint::Launch);
  ASSERT_EQ(launches.size(), 3u);
  for (std::size_t i = 0; i < launches.size(); ++i) {
    EXPECT_TRUE(launches[i].bodyValue("tk_iad_data")) << "launch " << i + 2;
  }
  std::set<std::string> uids;
  for (const auto& request : bufferedRequests()) uids.insert(bodyText(request, "uid"));
  ASSERT_EQ(uids.size(), 1u) << "every start should send the first one's UID";
  Platform::setStandardUserDefaults(nullptr);
  EXPECT_EQ(Platform::standardUserDefaults()->stringForKey(TKSDKStorageKey::UserId), *uids.begin());
  KeychainStatus status = errSecSuccess;
  EXPECT_FALSE(TKSDKKeychainFactory::keychainWithType(0)->stringForKey("KCTrakelleStandInUID", &status));
  EXPECT_EQ(status, errSecItemNotFound) << "the store alone carries the UID again";
}

// Deleting the app is what frees the disk most often: the next installation, in a container
// of its own, is a reinstall, not the old installation the keychain kept a UID for.
TEST_F(FullDiskFromTheFirstStart, ReinstallAfterAFullDiskIsNoLaterStart) {
  for (std::size_t run = 0; run < 2; ++run) {
    ASSERT_TRUE(playStartInItsOwnProcess(run, /*libraryCannotBeMade=*/true)) << "run " << run;
    advance(10);
  }
  TempDir reinstalled;
  ASSERT_TRUE(playStartInItsOwnProcess(2, /*libraryCannotBeMade=*/false, reinstalled.path()));
  const auto firstLaunches = requests(SandboxEndpoint::FirstLaunch);
  ASSERT_EQ(firstLaunches.size(), 2u);
  EXPECT_NE(bodyText(firstLaunches[1], "uid"), bodyText(firstLaunches[0], "uid"));
  EXPECT_EQ(bodyText(firstLaunches[1], "reinstallCounter"), "1");
  EXPECT_EQ(requests(SandboxEndpoint::ReinstallDetection).size(), 2u);
}

// The same in one process, where the process-wide UID outlives each reset of the client:
// the one line that says nothing can be remembered never comes.
TEST_F(FullDiskFromTheFirstStart, NoDirectoryButAKeychainSaysNothingIsLost) {
  const auto& roots = Platform::container()->roots();
  FileFaults::failUnder(roots.app, ENOSPC, FileFaults::Under::fileWritesAndNewDirectories);
  auto clientLog = RecordingLogClient::install();
  playThreeStarts();
  EXPECT_EQ(requests(SandboxEndpoint::FirstLaunch).size(), 1u);
  EXPECT_TRUE(clientLog->textsContaining("this installation cannot be remembered").empty());
}

// Once the disk takes writes again, a start puts back into the store what only the keychain
// kept, so the store alone carries the installation again, as after a normal install.
TEST_F(FullDiskFromTheFirstStart, StoreRegainsItsMarkersOnceTheDiskIsFree) {
  FileFaults::failUnder(Platform::container()->roots().app, ENOSPC);
  Platform::setStandardUserDefaults(nullptr);
  std::weak_ptr<TrakelleLib> first = facade();
  std::weak_ptr<UserDefaults> firstStore = Platform::standardUserDefaults();
  first.lock()->start();
  ASSERT_TRUE(waitForAnswered(2)) << "the first launch and the search-ads launch";
  waitUntilBufferIdle();
  relaunch();
  // The process ends with the disk still full: what its store held in memory is gone.
  Platform::setStandardUserDefaults(nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((!first.expired() || !firstStore.expired()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(first.expired() && firstStore.expired());
  advance(10);
  FileFaults::disarm();
  ASSERT_TRUE(playStart(1));
  EXPECT_EQ(requests(SandboxEndpoint::FirstLaunch).size(), 1u);
  Platform::setStandardUserDefaults(nullptr);
  const auto store = Platform::standardUserDefaults();
  EXPECT_TRUE(store->objectForKey(TKSDKStorageKey::InstallTimestamp)) << "the first launch";
  EXPECT_TRUE(store->objectForKey(TKSDKStorageKey::SearchAdsAttribution)) << "the search-ads launch";
}

INSTANTIATE_TEST_SUITE_P(EveryFileCall, DiskFaultWalk, ::testing::Range(1, kWalkLength + 1));

}  // namespace
}  // namespace trakelle
