#pragma once

#include "trakelle/Export.h"

#include <functional>

namespace trakelle {

// Runs its block once, when it is destroyed: a network module ties the undoing of what it
// set up (a delegate put back, an observer removed) to the life of an object.
class TRAKELLE_API TKADRCleanUpBlock {
 public:
  explicit TKADRCleanUpBlock(std::function<void()> cleanUpBlock);
  ~TKADRCleanUpBlock();
  TKADRCleanUpBlock(const TKADRCleanUpBlock&) = delete;
  TKADRCleanUpBlock& operator=(const TKADRCleanUpBlock&) = delete;

 private:
  std::function<void()> cleanUpBlock_;
};

}  // namespace trakelle
