#pragma once

#include <memory>

#include "trakelle/TrakelleLib.h"

namespace trakelle {

class TKSDKFacadeState;
class TKSDKRequestPipeline;

// The facade's insides, for the client's own components, tests and benchmarks; the host
// sees only the public calls.
struct TKSDKFacadeAccess {
  static const std::shared_ptr<TKSDKFacadeState>& state(const TrakelleLib& lib) { return lib.state_; }
  static const std::shared_ptr<TKSDKRequestPipeline>& pipeline(const TrakelleLib& lib) { return lib.pipeline_; }
  // logEventWithEventName in its two halves, for a caller that answers a refusal itself.
  static bool takesEvent(const TrakelleLib& lib, const std::string& name, const std::optional<Value>& values) {
    return lib.takesEvent(name, values);
  }
  static void queueEvent(TrakelleLib& lib, const std::string& name, const std::optional<Value>& values,
                         TrakelleLib::Completion completion) {
    lib.queueEvent(name, values, std::move(completion));
  }
  // The singleton if it was built; nothing otherwise (shared() would build it).
  static std::shared_ptr<TrakelleLib> existing();
};

}  // namespace trakelle
