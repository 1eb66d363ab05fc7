// TRAKELLE_DISABLE_LOGS does what docs/settings.md says of it: the start banner goes, and
// nothing else does: not the bundle's identity line, not the lines written to standard
// output, not a setter's line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/io/FileSystem.h"
#include "platform/time/ManualClock.h"
#include "support/RecordingLogClient.h"
#include "support/RecordingSystemLog.h"
#include "support/TempDir.h"
#include "trakelle/TrakelleLib.h"

namespace trakelle {
namespace {

TEST(DisableLogs, DropsTheStartBannerAndNothingElse) {
  ScopedTempContainer container;
  const auto previousBundle = Platform::mainBundle();
  const auto previousClock = Platform::clock();
  auto clock = std::make_shared<ManualClock>();
  Platform::setClock(clock);
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "not disabled");
    if (disabled) {
      ::setenv("TRAKELLE_DISABLE_LOGS", "", 1);  // set, even to nothing
    } else {
      ::unsetenv("TRAKELLE_DISABLE_LOGS");
    }
    // A game without an identity: its main bundle's folder holds no Info.plist.
    const std::string bundlePath = container.directory().join(disabled ? "Quiet.app" : "Loud.app");
    ASSERT_FALSE(FileSystem::createDirectories(bundlePath));
    ::setenv("TRAKELLE_BUNDLE_PATH", bundlePath.c_str(), 1);
    Platform::setMainBundle(Bundle::defaultMainBundle());
    ::unsetenv("TRAKELLE_BUNDLE_PATH");

    auto systemLog = RecordingSystemLog::install();
    auto logs = RecordingLogClient::install();
    testing::internal::CaptureStdout();
    auto lib = TrakelleLib::shared();
    lib->setTrakelleDevKey("");                 // any other line, here a setter's
    lib->logEvent("level_done", std::nullopt);  // refused without a key, said on standard output
    TKSDKFacadeAccess::state(*lib)->serial->sync([] {});
    clock->advance(60);  // past the short wait every event has before it is prepared
    TKSDKFacadeAccess::state(*lib)->serial->sync([] {});
    std::fflush(stdout);
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(logs->textsContaining("Trakelle SDK version 6.14.3 started build").size(), disabled ? 0u : 1u);
    EXPECT_EQ(logs->textsContaining("Keychain items migration status").size(), disabled ? 0u : 1u);
    EXPECT_EQ(logs->textsContaining("[SET] Trakelle SDK developer key not valid to serve").size(), 1u);
    EXPECT_EQ(systemLog->linesContaining("TRAKELLE_BUNDLE_PATH").size(), 1u) << "the identity line stays";
    EXPECT_NE(output.find("`trakelleDevKey` missing or empty.\n"), std::string::npos) << output;
    lib.reset();
    TrakelleLib::resetSDK();
    Platform::setSystemLog(nullptr);
  }
  ::unsetenv("TRAKELLE_DISABLE_LOGS");
  Platform::setMainBundle(previousBundle);
  Platform::setClock(previousClock);
}

}  // namespace
}  // namespace trakelle
