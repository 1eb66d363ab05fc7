/*
 * Puts a fixed environment into the process-wide platform registry for a storage test and takes it
 * out afterwards. The members are built before SetUp runs, so hub messages are recorded from
 * construction on. SetUp then installs the clock, system log and main bundle, and TearDown empties
 * those slots while the members still exist. A test can call useMainBundle again to act as another
 * executable, and persisted to see what reached the disk.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/app/Bundle.h"
#include "platform/time/Clock.h"
#include "platform/storage/Container.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"
#include "platform/data/PropertyList.h"
#include "platform/storage/UserDefaults.h"
#include "support/RecordingLogClient.h"
#include "support/RecordingSystemLog.h"
#include "support/TempDir.h"

namespace trakelle {

// Each case gets its own container, a manual clock, a main bundle with a known identifier,
// and records what reaches the log hub.
class StorageTestBase : public ::testing::Test {
 protected:
  static constexpr const char* kBundleIdentifier = "com.example.game";
  static constexpr const char* kGroup = "group.com.example.shared";

  void SetUp() override {
    Platform::setClock(clock_);
    systemLog_ = RecordingSystemLog::install();
    useMainBundle("Game.app/Game");
    // Clears the standard store so that one set by an earlier test does not carry over into this
    // one.
    Platform::setStandardUserDefaults(nullptr);
  }
  void TearDown() override {
    Platform::setStandardUserDefaults(nullptr);
    Platform::setMainBundle(nullptr);
    Platform::setSystemLog(nullptr);
    Platform::setClock(nullptr);
  }

  // `executable` is relative to the test's directory ("Game.app/PlugIns/Widget.appex/Widget").
  void useMainBundle(const std::string& executable) {
    const std::string executablePath = container_.directory().join(executable);
    // "Game.app/Game" gives a bundle path ending in Game.app and an executable named Game; the
    // identifier is the same for either kind of bundle.
    const std::string bundlePath = executablePath.substr(0, executablePath.find_last_of('/'));
    Platform::setMainBundle(Bundle::withInfoDictionary(
        bundlePath, {{"CFBundleIdentifier", Value(kBundleIdentifier)},
                     {"CFBundleExecutable", Value(executablePath.substr(executablePath.find_last_of('/') + 1))}}));
  }

  // The file on disk after every open store has flushed.
  static std::optional<Value::Dictionary> persisted(const std::string& path) {
    UserDefaults::synchronizeAll();
    auto bytes = FileSystem::readFile(path);
    if (!bytes) return std::nullopt;
    auto parsed = parsePropertyList(*bytes);
    // A missing file, bytes that do not parse and a root that is not a dictionary give the same
    // empty result.
    if (!parsed || !parsed.value()->isDictionary()) return std::nullopt;
    return *parsed.value()->getIf<Value::Dictionary>();
  }

  // Declared first and so destroyed last, after hubLog_ has left the log hub.
  ScopedTempContainer container_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingSystemLog> systemLog_;
  RecordingLogClient::Installation hubLog_ = RecordingLogClient::install();
};

}  // namespace trakelle
