/*
 * Opens the engine framework inside the app bundle, finds its C entry points by name and hands the
 * process over to it. runLauncher() drives the sequence: loadUnityFramework() loads the bundle,
 * resolves five symbols, obtains the instance and wraps it in an EngineFramework, and the run call
 * then takes the process's arguments. A step that fails leaves the result without a framework and
 * puts the reason in its error text, which runLauncher() prints.
 */
#include "EngineLoader.h"

#include <cstdio>

#include "platform/app/Bundle.h"

namespace trakelle {

EngineFramework::EngineFramework(void* instance, EngineAppControllerFn appController,
                                 EngineSetExecuteHeaderFn setExecuteHeader, EngineRunApplicationMainFn run,
                                 EngineReleaseFn release)
    : instance_(instance),
      appController_(appController),
      setExecuteHeader_(setExecuteHeader),
      run_(run),
      release_(release) {}

EngineFramework::~EngineFramework() {
  // The instance is released when the load result goes out of scope, so in runLauncher() only
  // after the engine's run has returned.
  if (release_) release_(instance_);
}

namespace {
// The symbol name is the class name plus the operation, so "UnityFramework" and "_getInstance"
// give "UnityFramework_getInstance". Only the first missing symbol is kept in error, so error must
// be empty before the first lookup.
template <class Fn>
Fn lookUp(const Bundle& bundle, const std::string& principalClass, const char* operation, std::string& error) {
  const std::string name = principalClass + operation;
  auto* symbol = bundle.symbol(name);
  if (!symbol && error.empty()) error = "the framework does not export " + name;
  return reinterpret_cast<Fn>(symbol);
}
}  // namespace

EngineLoadResult loadUnityFramework(const std::string& mainBundlePath, const void* executeHeader) {
  EngineLoadResult result;
  result.frameworkPath = mainBundlePath + "/Frameworks/UnityFramework.framework";
  auto bundle = Bundle::withPath(result.frameworkPath);
  if (!bundle) {
    result.error = "no such framework bundle";
    return result;
  }
  if (!bundle->isLoaded() && !bundle->load()) {
    result.error = bundle->loadError();
    return result;
  }
  // A bundle that names no principal class falls back to the framework's usual one.
  const std::string principalClass = bundle->principalClassName().value_or("UnityFramework");
  std::string& error = result.error;
  auto getInstance = lookUp<EngineGetInstanceFn>(*bundle, principalClass, engine_abi::kGetInstance, error);
  auto appController = lookUp<EngineAppControllerFn>(*bundle, principalClass, engine_abi::kAppController, error);
  auto setHeader = lookUp<EngineSetExecuteHeaderFn>(*bundle, principalClass, engine_abi::kSetExecuteHeader, error);
  auto run = lookUp<EngineRunApplicationMainFn>(*bundle, principalClass, engine_abi::kRunApplicationMain, error);
  auto release = lookUp<EngineReleaseFn>(*bundle, principalClass, engine_abi::kRelease, error);
  // This check must come before the first call: a missing symbol is a null function pointer.
  if (!error.empty()) return result;
  void* instance = getInstance();
  if (!instance) {
    result.error = principalClass + " returned no instance";
    return result;
  }
  // From here on the wrapper owns the instance and releases it.
  result.framework = std::make_unique<EngineFramework>(instance, appController, setHeader, run, release);
  // An engine that already has its controller was set up before; its header stays.
  if (result.framework->appController() == nullptr) result.framework->setExecuteHeader(executeHeader);
  return result;
}

int runLauncher(const std::string& mainBundlePath, const void* executeHeader, int argc, char** argv) {
  auto loaded = loadUnityFramework(mainBundlePath, executeHeader);
  if (!loaded.framework) {
    std::fprintf(stderr, "launcher: cannot load the engine framework at %s: %s\n", loaded.frameworkPath.c_str(),
                 loaded.error.c_str());
    return 1;
  }
  // What the engine's run returns is not the app's exit status: the app ends normally.
  (void)loaded.framework->runUIApplicationMain(argc, argv);
  return 0;
}

}  // namespace trakelle
