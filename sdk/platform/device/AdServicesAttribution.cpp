#include "platform/device/AdServicesAttribution.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "platform/device/Device.h"
#include "platform/base/Platform.h"

namespace trakelle {

AdServicesAttribution::AdServicesAttribution() {
  const auto& profile = Platform::device()->profile();
  if (auto it = profile.find("searchAdsToken"); it != profile.end()) token_ = it->second.asString();
}

// The platform's tokens are a few hundred characters of base64; their content means
// something only to the search-ads service, so random bytes stand in for it.
std::string AdServicesAttribution::mintToken() {
  std::array<unsigned char, 192> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  std::array<unsigned char, 4 * (bytes.size() / 3) + 1> text{};
  const int length = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

AdServicesAttribution::Result AdServicesAttribution::attributionToken() const {
  {
    std::lock_guard lock(mutex_);
    if (error_) return Result{std::nullopt, error_};
    if (token_) return Result{token_, std::nullopt};
  }
  std::string minted = mintToken();
  if (minted.empty()) return Result{std::nullopt, Error{kInternalError, "The operation couldn't be completed."}};
  return Result{std::move(minted), std::nullopt};
}

bool AdServicesAttribution::answersAttributionToken() const {
  std::lock_guard lock(mutex_);
  return answersAttributionToken_;
}

void AdServicesAttribution::setAnswersAttributionToken(bool answers) {
  std::lock_guard lock(mutex_);
  answersAttributionToken_ = answers;
}

void AdServicesAttribution::setToken(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

void AdServicesAttribution::setError(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

namespace {

struct AttributionSlot {
  std::mutex mutex;
  std::shared_ptr<AdServicesAttribution> current;
};

AttributionSlot& attributionSlot() {
  static auto* slot = new AttributionSlot();  // used until exit, from any thread
  return *slot;
}

}  // namespace

std::shared_ptr<AdServicesAttribution> Platform::adServicesAttribution() {
  AttributionSlot& slot = attributionSlot();
  std::lock_guard lock(slot.mutex);
  if (!slot.current) slot.current = std::make_shared<AdServicesAttribution>();
  return slot.current;
}

void Platform::setAdServicesAttribution(std::shared_ptr<AdServicesAttribution> attribution) {
  AttributionSlot& slot = attributionSlot();
  std::unique_lock lock(slot.mutex);
  slot.current.swap(attribution);
  lock.unlock();  // the replaced one is released outside the lock
}

}  // namespace trakelle
