// TRAKELLE_DISABLE_LOGS does what docs/settings.md says of it: the start banner goes, and
// nothing else does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/RecordingLogClient.h"
#include "support/TempDir.h"
#include "trakelle/TrakelleLib.h"

namespace trakelle {
namespace {

TEST(DisableLogs, DropsTheStartBannerAndNothingElse) {
  ScopedTempContainer container;
  const auto previousBundle = Platform::mainBundle();
  Platform::setMainBundle(Bundle::withInfoDictionary(container.directory().join("Game.app"),
                                                     {{"CFBundleIdentifier", "com.example.logs"}}));
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "not disabled");
    if (disabled) {
      ::setenv("TRAKELLE_DISABLE_LOGS", "", 1);  // set, even to nothing
    } else {
      ::unsetenv("TRAKELLE_DISABLE_LOGS");
    }
    auto logs = RecordingLogClient::install();
    auto lib = TrakelleLib::shared();
    lib->setTrakelleDevKey("");  // any other line, here a setter's
    TKSDKFacadeAccess::state(*lib)->serial->sync([] {});
    EXPECT_EQ(logs->textsContaining("Trakelle SDK version 6.14.3 started build").size(), disabled ? 0u : 1u);
    EXPECT_EQ(logs->textsContaining("Keychain items migration status").size(), disabled ? 0u : 1u);
    EXPECT_EQ(logs->textsContaining("[SET] Trakelle SDK developer key not valid to serve").size(), 1u);
    lib.reset();
    TrakelleLib::resetSDK();
  }
  ::unsetenv("TRAKELLE_DISABLE_LOGS");
  Platform::setMainBundle(previousBundle);
}

}  // namespace
}  // namespace trakelle
