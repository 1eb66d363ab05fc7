#include "facade/TKSDKInFlight.h"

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

TKSDKInFlight::Ticket TKSDKInFlight::ticket() {
  {
    std::lock_guard guard(mutex_);
    ++count_;
  }
  return Ticket(shared_from_this());
}

TKSDKInFlight::Ticket& TKSDKInFlight::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->finished();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

TKSDKInFlight::Ticket::~Ticket() {
  if (owner_) owner_->finished();
}

TrakelleLib::Completion TKSDKInFlight::Ticket::track(TrakelleLib::Completion completion) && {
  if (!owner_) return completion;
  // The count passes from the ticket to the token, which the completion and its copies share.
  auto token = std::make_shared<Token>(std::move(owner_));
  return [token = std::move(token), completion = std::move(completion)](const std::optional<Value>& result,
                                                                        const std::optional<TKSDKError>& error) {
    if (completion) completion(result, error);
  };
}

TrakelleLib::Completion TKSDKInFlight::track(TrakelleLib::Completion completion) {
  return ticket().track(std::move(completion));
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
