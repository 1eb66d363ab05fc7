#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace trakelle {

class TKSDKBuffer;
class TKSDKOperation;

// The owner of a network buffer decides what the buffer cannot: the order of the waiting
// requests, and whether a flushed request is done with or has to be tried again.
class TKSDKBufferProtocol {
 public:
  using Elements = std::vector<std::shared_ptr<TKSDKOperation>>;

  virtual ~TKSDKBufferProtocol() = default;

  // On the execution-block queue, once every operation of a flush has finished, with
  // their status codes in the order they ran. Exactly one of the two must be called,
  // from any thread: until then the buffer starts no other flush.
  virtual void didFlushWithStatusCodes(std::vector<std::int64_t> statusCodes, std::function<void()> commit,
                                       std::function<void()> rollback) = 0;
  // On the buffer queue after each addition; `elements` is the live waiting list, head
  // first, to be sorted in place.
  virtual void willReorderBuffer(TKSDKBuffer& buffer, Elements& elements) {
    (void)buffer;
    (void)elements;
  }
  // On the buffer queue, when an element leaves for good: evicted from a full buffer,
  // or committed.
  virtual void didRemoveElement(const std::shared_ptr<TKSDKOperation>& element, TKSDKBuffer& buffer) {
    (void)element;
    (void)buffer;
  }
  // On the buffer queue, for each element a flush takes, before it is queued to run.
  virtual void didLockElement(const TKSDKOperation& element) { (void)element; }
};

}  // namespace trakelle
