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
};

}  // namespace trakelle
