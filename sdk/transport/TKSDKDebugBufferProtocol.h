#pragma once

#include <memory>

namespace trakelle {

class TKSDKOperation;

// An optional observer of the network buffer's lists, for debugging tools: it hears of
// every element that enters the waiting list, leaves the buffer or is taken by a flush,
// on the buffer queue, alongside the owner.
class TKSDKDebugBufferProtocol {
 public:
  virtual ~TKSDKDebugBufferProtocol() = default;

  virtual void didAddElement(const std::shared_ptr<TKSDKOperation>& element) { (void)element; }
  virtual void didRemoveElement(const std::shared_ptr<TKSDKOperation>& element) { (void)element; }
  virtual void didLockElement(const std::shared_ptr<TKSDKOperation>& element) { (void)element; }
};

}  // namespace trakelle
