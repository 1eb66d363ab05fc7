/*
 * Tests the launcher at two levels: in-process calls to the loader against a fixture engine, and
 * the built executable run as a child process. The in-process tests open the engine copy before
 * the launcher does, so both share one loaded image, and the fixture's setters and counters show
 * what the launcher did to it. The process tests see only the exit status and standard error.
 */
#include <dlfcn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "EngineLoader.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace trakelle {
namespace {

const char* kFrameworkPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>UnityFramework</string>
<key>NSPrincipalClass</key><string>UnityFramework</string>
</dict></plist>)";

// An app bundle in a fresh directory whose engine is a private copy of the fixture, so
// every test sees a library instance of its own.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_.path() + "/Game.app";
    const auto framework = app_ + "/Frameworks/UnityFramework.framework";
    fs::create_directories(framework);
    fs::copy_file(FIXTURE_ENGINE_BINARY, framework + "/UnityFramework");
    // The temporary stream closes at the end of this statement, so the plist is complete on disk
    // before a test loads the framework.
    std::ofstream(framework + "/Info.plist") << kFrameworkPlist;
    // RTLD_LOCAL keeps the engine's symbols out of the global scope, so lookups have to go through
    // this handle.
    handle_ = dlopen((framework + "/UnityFramework").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when the handle may still be null.
    if (handle_) dlclose(handle_);
  }
  template <class Fn>
  Fn fixture(const char* name) {
    // The cast checks nothing: Fn must match the signature the fixture exports under that name.
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }
  int headerCalls() { return fixture<int (*)()>("fixture_headerCalls")(); }

  TempDir dir_;
  std::string app_;
  void* handle_ = nullptr;
};

TEST_F(LauncherTest, HandsTheHeaderToAFreshEngineAndRunsItWithTheProcessArguments) {
  int header = 0;
  char arg0[] = "Game";
  char arg1[] = "--flag";
  char* argv[] = {arg0, arg1, nullptr};
  EXPECT_EQ(runLauncher(app_, &header, 2, argv), 0);
  EXPECT_EQ(headerCalls(), 1);
  EXPECT_EQ(fixture<const void* (*)()>("fixture_header")(), &header);
  EXPECT_EQ(fixture<int (*)()>("fixture_runCalls")(), 1);
  EXPECT_EQ(fixture<int (*)()>("fixture_runArgc")(), 2);
  EXPECT_EQ(fixture<int (*)()>("fixture_releaseCalls")(), 1);
}

TEST_F(LauncherTest, AnEngineWithAControllerKeepsItsHeader) {
  // Must come before the load, which is where the header would be handed over.
  fixture<void (*)(bool)>("fixture_setHasController")(true);
  int header = 0;
  auto loaded = loadUnityFramework(app_, &header);
  ASSERT_TRUE(loaded.framework) << loaded.error;
  EXPECT_EQ(headerCalls(), 0);
}

TEST_F(LauncherTest, ExitStatusIsZeroWhateverTheEngineReturns) {
  for (int engineResult : {0, 1, 42, -7}) {
    fixture<void (*)(int)>("fixture_setRunResult")(engineResult);
    int header = 0;
    EXPECT_EQ(runLauncher(app_, &header, 0, nullptr), 0) << engineResult;
  }
}

TEST_F(LauncherTest, AFrameworkWithoutTheEntryPointsIsReported) {
  // Only the plist changes; the engine binary stays loadable, so the failure comes from looking up
  // a symbol prefixed with the principal class.
  std::ofstream(app_ + "/Frameworks/UnityFramework.framework/Info.plist", std::ios::trunc)
      << R"(<plist version="1.0"><dict><key>NSPrincipalClass</key><string>Missing</string></dict></plist>)";
  auto loaded = loadUnityFramework(app_, nullptr);
  EXPECT_FALSE(loaded.framework);
  EXPECT_NE(loaded.error.find("Missing_getInstance"), std::string::npos) << loaded.error;
}

struct ProcessResult {
  // Stays -1 when the process did not exit normally, so a crash cannot pass for exit status 1.
  int status = -1;
  std::string standardError;
};

// Runs the real launcher executable from inside `bundle`.
ProcessResult runLauncherBinary(const std::string& bundle) {
  const auto executable = bundle + "/Launcher";
  fs::copy_file(DEMO_LAUNCHER_BINARY, executable);
  const auto errors = bundle + "/stderr.txt";
  // The quotes let the shell accept spaces in the path; a single quote in it would end the
  // quoting.
  const auto command = "'" + executable + "' 2>'" + errors + "'";
  ProcessResult result;
  const int raw = std::system(command.c_str());
  // system() returns a wait status, not the exit code: an exit with 1 typically arrives as 256 and
  // is decoded to 1.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream in(errors);
  result.standardError.assign(std::istreambuf_iterator<char>(in), {});
  return result;
}

TEST(LauncherProcess, MissingOrBrokenFrameworkExitsOneWithOneLineNamingThePath) {
  TempDir dir;
  const std::string missing = dir.path() + "/Missing.app";
  const std::string broken = dir.path() + "/Broken.app";
  fs::create_directories(missing);
  fs::create_directories(broken + "/Frameworks/UnityFramework.framework");
  std::ofstream(broken + "/Frameworks/UnityFramework.framework/UnityFramework") << "not a shared library";
  std::ofstream(broken + "/Frameworks/UnityFramework.framework/Info.plist") << kFrameworkPlist;

  for (const auto& bundle : {missing, broken}) {
    auto result = runLauncherBinary(bundle);
    EXPECT_EQ(result.status, 1) << bundle;
    const auto path = bundle + "/Frameworks/UnityFramework.framework";
    EXPECT_NE(result.standardError.find(path), std::string::npos) << result.standardError;
    // Counting newlines also requires the single line to be terminated.
    EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1) << result.standardError;
  }
}

}  // namespace
}  // namespace trakelle
