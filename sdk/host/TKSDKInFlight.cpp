/*
 * Counts the completions still held somewhere: track() adds one and ties a shared token to the
 * completion it returns, and the token's destructor takes the one off. The count therefore falls
 * when the last copy of that wrapper is destroyed, whether it was called or dropped.
 */
#include "host/TKSDKInFlight.h"

namespace trakelle {

class TKSDKInFlight::Token {
 public:
  explicit Token(std::shared_ptr<TKSDKInFlight> owner) : owner_(std::move(owner)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() { owner_->finished(); }

 private:
  std::shared_ptr<TKSDKInFlight> owner_;
};

TrakelleLib::Completion TKSDKInFlight::track(TrakelleLib::Completion completion) {
  {
    std::lock_guard guard(mutex_);
    ++count_;
  }
  // shared_from_this() needs this object to be owned by a shared_ptr already; the token then keeps
  // it alive until its count is taken back.
  auto token = std::make_shared<Token>(shared_from_this());
  return [token = std::move(token), completion = std::move(completion)](const std::optional<Value>& result,
                                                                        const std::optional<TKSDKError>& error) {
    if (completion) completion(result, error);
  };
}

std::size_t TKSDKInFlight::count() const {
  std::lock_guard guard(mutex_);
  return count_;
}

void TKSDKInFlight::finished() {
  std::lock_guard guard(mutex_);
  --count_;
}

}  // namespace trakelle
