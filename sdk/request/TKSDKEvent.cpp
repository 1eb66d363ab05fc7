#include "request/TKSDKEvent.h"

#include <filesystem>
#include <utility>

#include "diagnostics/TKSDKLog.h"
#include "request/TKSDKChecksum.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

TKSDKEvent::TKSDKEvent(Parameters parameters, std::optional<std::string> URL, std::optional<std::string> version,
                       TKSDKEventOptions options)
    : parameters_(std::move(parameters)), URL_(std::move(URL)), SDKVersion_(std::move(version)), options_(options) {}

TKSDKEvent TKSDKEvent::eventWithParameters(Parameters parameters, std::optional<std::string> URL,
                                           std::optional<std::string> version, TKSDKEventOptions options) {
  return TKSDKEvent(std::move(parameters), std::move(URL), std::move(version), options);
}

TKSDKEvent TKSDKEvent::singleEventWithOptions(TKSDKEventOptions options) {
  return TKSDKEvent(std::make_shared<Value::Dictionary>(), std::string(), std::string(), options);
}

TKSDKEvent TKSDKEvent::fromFilePath(std::string filePath) {
  TKSDKEvent event(nullptr, std::nullopt, std::nullopt, 0);
  event.filePath_ = std::move(filePath);
  return event;
}

TKSDKEvent TKSDKEvent::copy() const {
  TKSDKEvent replay(parameters_ ? std::make_shared<Value::Dictionary>(*parameters_) : nullptr, URL_, SDKVersion_,
                    options_);
  replay.filePath_ = filePath_;
  replay.isCopy_ = true;
  return replay;
}

std::optional<Value> TKSDKEvent::bodyValue(std::string_view key) const {
  if (!parameters_) return std::nullopt;
  const auto it = parameters_->find(key);
  if (it == parameters_->end()) return std::nullopt;
  return it->second;
}

std::string TKSDKEvent::UUID() const {
  std::string id = std::to_string(static_cast<std::int64_t>(options_));
  id.push_back('-');
  const auto stamp = timestamp();
  // What "%@" shows for a missing object; two such records still share the id, as they
  // would have before.
  id += stamp ? stamp->description() : std::string("(null)");
  return id;
}

bool TKSDKEvent::isValid() const {
  return filePath_ && std::filesystem::path(*filePath_).extension() == ".plist" && URL_ && parameters_ &&
         SDKVersion_ == contract::kSDKVersion;
}

void TKSDKEvent::sign() { sign(TKSDKChecksum::sharedManager()); }

void TKSDKEvent::sign(const TKSDKChecksum& checksum) {
  if (!parameters_) return;
  auto cksm = checksum.checksumForParameters(*parameters_);
  parameters_->insert_or_assign("cksm_v2", Value(std::move(cksm)));
  parameters_->insert_or_assign("ref", Value(contract::kChecksumReference));
}

std::optional<TKSDKEvent::Bytes> TKSDKEvent::data() const {
  std::int64_t status = 0;
  std::optional<Bytes> json;
  if (parameters_) {
    // The serializer takes a Value; lend it the body for the call instead of copying every
    // entry (this runs for every request sent). The loan is returned however the call ends.
    struct Loan {
      Value::Dictionary& home;
      Value body;
      ~Loan() { home = std::move(*body.getIf<Value::Dictionary>()); }
    } loan{*parameters_, Value(std::move(*parameters_))};
    json = TrakelleUtils::JSONFromParameters(loan.body, &status);
  } else {
    json = TrakelleUtils::JSONFromParameters(Value(), &status);
  }
  if (status != 0) tklog("[HTTP] Event sereliazation failure: %zd\n", status);
  return json;
}

std::optional<TKSDKEvent::Bytes> TKSDKEvent::encryptWithData(const std::optional<Bytes>& data) const {
  const auto devKey = key();
  const auto password = devKey ? devKey->asString() : std::nullopt;
  // A body key derived from an empty password is one anybody can derive: better not to
  // send at all than to send a body that is as good as readable.
  if (!password || password->empty()) {
    tklogFlag(TKSDKLogFlag::Error, "[HTTP] No developer key in the request body: not encrypted, not sent");
    return std::nullopt;
  }
  return TrakelleUtils::encryptData(data, *password);
}

}  // namespace trakelle
