#pragma once

// The small C ABI an engine framework exports so the launcher can hand the process over.
// Each entry point is named after the framework's principal class (its Info.plist
// "NSPrincipalClass"): for the class "UnityFramework" the launcher looks up
// "UnityFramework_getInstance" and so on.

extern "C" {
// Class operation: the framework's shared instance.
using EngineGetInstanceFn = void* (*)();
// Instance operations.
using EngineAppControllerFn = void* (*)(void* framework);
using EngineSetExecuteHeaderFn = void (*)(void* framework, const void* header);
using EngineRunApplicationMainFn = int (*)(void* framework, int argc, char** argv);
// Drops the launcher's reference to the instance.
using EngineReleaseFn = void (*)(void* framework);
}

namespace trakelle::engine_abi {
inline constexpr const char* kGetInstance = "_getInstance";
inline constexpr const char* kAppController = "_appController";
inline constexpr const char* kSetExecuteHeader = "_setExecuteHeader";
inline constexpr const char* kRunApplicationMain = "_runUIApplicationMainWithArgcArgv";
inline constexpr const char* kRelease = "_release";
}  // namespace trakelle::engine_abi
