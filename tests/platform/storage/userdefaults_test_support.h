#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../dispatch/dispatch_test_support.h"
#include "platform/app/Bundle.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"
#include "platform/data/PropertyList.h"
#include "platform/storage/UserDefaults.h"
#include "support/RecordingSystemLog.h"
#include "support/TempDir.h"

namespace trakelle {

// Each case gets its own container, a manual clock (deferred flushes wait for it), a
// main bundle with a known identifier and a recording system log.
class UserDefaultsTestBase : public ::testing::Test {
 protected:
  static constexpr const char* kBundleIdentifier = "com.example.game";

  void SetUp() override {
    log_ = RecordingSystemLog::install();
    Platform::setMainBundle(Bundle::withInfoDictionary(container_.directory().join("Game.app"),
                                                       {{"CFBundleIdentifier", Value(kBundleIdentifier)}}));
    Platform::setStandardUserDefaults(nullptr);
  }
  void TearDown() override {
    Platform::setStandardUserDefaults(nullptr);
    Platform::setMainBundle(nullptr);
    Platform::setSystemLog(nullptr);
  }

  std::vector<RecordingSystemLog::Line> storeErrors() const {
    std::vector<RecordingSystemLog::Line> out;
    for (auto& line : log_->lines()) {
      if (line.category == "UserDefaults" && line.level == SystemLogLevel::Error) out.push_back(line);
    }
    return out;
  }

  std::string preferencesPath(const std::string& name) const {
    return container_.directory().join("app/Library/Preferences/" + name + ".plist");
  }

  // The file as another reader sees it; nothing when missing or not a dictionary plist.
  static std::optional<Value::Dictionary> readPlist(const std::string& path) {
    auto bytes = FileSystem::readFile(path);
    if (!bytes) return std::nullopt;
    auto parsed = parsePropertyList(*bytes);
    if (!parsed || !parsed.value()->isDictionary()) return std::nullopt;
    return *parsed.value()->getIf<Value::Dictionary>();
  }

  ScopedTempContainer container_;
  ScopedManualClock clock_;
  std::shared_ptr<RecordingSystemLog> log_;
};

}  // namespace trakelle
