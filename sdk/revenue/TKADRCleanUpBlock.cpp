/*
 * Runs a stored callback when the object is destroyed; an empty callback is skipped.
 */
#include "trakelle/TKADRCleanUpBlock.h"

#include <utility>

namespace trakelle {

TKADRCleanUpBlock::TKADRCleanUpBlock(std::function<void()> cleanUpBlock) : cleanUpBlock_(std::move(cleanUpBlock)) {}

TKADRCleanUpBlock::~TKADRCleanUpBlock() {
  if (cleanUpBlock_) cleanUpBlock_();
}

}  // namespace trakelle
