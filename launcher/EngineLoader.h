#pragma once

#include <memory>
#include <optional>
#include <string>

#include "EngineFrameworkABI.h"

namespace trakelle {

class Bundle;

// The engine framework's instance and the operations the launcher calls on it.
class EngineFramework {
 public:
  EngineFramework(void* instance, EngineAppControllerFn appController, EngineSetExecuteHeaderFn setExecuteHeader,
                  EngineRunApplicationMainFn run, EngineReleaseFn release);
  ~EngineFramework();
  EngineFramework(const EngineFramework&) = delete;
  EngineFramework& operator=(const EngineFramework&) = delete;

  void* appController() const { return appController_(instance_); }
  void setExecuteHeader(const void* header) { setExecuteHeader_(instance_, header); }
  int runUIApplicationMain(int argc, char** argv) { return run_(instance_, argc, argv); }

 private:
  void* instance_;
  EngineAppControllerFn appController_;
  EngineSetExecuteHeaderFn setExecuteHeader_;
  EngineRunApplicationMainFn run_;
  EngineReleaseFn release_;
};

struct EngineLoadResult {
  std::unique_ptr<EngineFramework> framework;
  std::string frameworkPath;
  std::string error;  // the loader's reason when `framework` is missing
};

// Finds "Frameworks/UnityFramework.framework" in the app bundle, loads it unless it is
// loaded already, and returns the principal class's instance, handing it the
// executable's header when it has no application controller yet.
EngineLoadResult loadUnityFramework(const std::string& mainBundlePath, const void* executeHeader);

// The whole entry: load, run with the process's own arguments, exit 0. A framework
// that cannot be loaded is reported on one line of standard error, and the status is 1.
int runLauncher(const std::string& mainBundlePath, const void* executeHeader, int argc, char** argv);

}  // namespace trakelle
