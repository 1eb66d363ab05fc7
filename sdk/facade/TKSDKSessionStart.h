#pragma once

#include <memory>

#include "facade/TKSDKRequestPipeline.h"

namespace trakelle {

class TKSDKFacadeState;

// What a start does on the serial queue: tells a first launch of the installation from later
// ones and the first launch of the process from foreground returns, runs the first-launch
// steps, reports the launch, sends the installation's one search-ads launch and reports an
// app clip's upgrade to the full app.
class TKSDKSessionStart {
 public:
  static void run(TKSDKFacadeState& state, TKSDKRequestPipeline& pipeline, TKSDKRequestPipeline::Completion completion);

  // Re-arms the once-per-process search-ads step.
  static void resetOnceGuards();

  TKSDKSessionStart() = delete;
};

}  // namespace trakelle
