// The C interface's purchases and ad revenue.
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "trakelle/TKADREvent.h"
#include "trakelle/TKSDKValidateAndLogResult.h"
#include "trakelle/TrakelleAdRevenue.h"
#include "trakelle/TrakelleAdRevenueDelegate.h"
#include "trakelle/TrakellePurchaseDetails.h"
#include "host/TKSDKCInterface.h"

namespace trakelle {
namespace {

using namespace cinterface;

static_assert(TRAKELLE_PURCHASE_CONFIRMED == TKSDKValidateAndLogResult::kStatusConfirmed);
static_assert(TRAKELLE_PURCHASE_NOT_CONFIRMED == TKSDKValidateAndLogResult::kStatusNotConfirmed);
static_assert(TRAKELLE_PURCHASE_FAILED == TKSDKValidateAndLogResult::kStatusFailed);

// The details object's texts, each optional: a missing one is the client's to refuse
// through the completion, as in C++. Any other key, or a value that is not text, is a
// host's mistake it hears at once.
trakelle_status readDetails(const Value& object, TrakellePurchaseDetails& details) {
  for (const auto& [key, value] : *object.getIf<Value::Dictionary>()) {
    std::optional<std::string>* field = key == "productId"       ? &details.productId
                                        : key == "transactionId" ? &details.transactionId
                                        : key == "currency"      ? &details.currency
                                        : key == "price"         ? &details.price
                                                                 : nullptr;
    if (field == nullptr) return TRAKELLE_ERROR_INVALID_ARGUMENT;
    if (value.isNull()) continue;
    const auto* text = value.getIf<std::string>();
    if (text == nullptr) return TRAKELLE_ERROR_INVALID_ARGUMENT;
    *field = *text;
  }
  return TRAKELLE_OK;
}

// The module is the process's; the C host need not start it first.
std::shared_ptr<TrakelleAdRevenue> adRevenue() {
  TrakelleAdRevenue::start();
  return TrakelleAdRevenue::shared();
}

// Why the service's answer did not confirm the purchase, for a host that gets no error of
// the client's own: "not confirmed" always comes with its reason. An answer that is not a
// JSON object reaches here as an empty one.
TKSDKError notConfirmedBecause(const std::optional<Value>& answer) {
  const Value* body = answer ? answer->find("result") : nullptr;
  const Value* confirmed = body ? body->find("result") : nullptr;
  std::string why = confirmed == nullptr   ? "the answer is not a JSON object with a \"result\""
                    : !confirmed->isBool() ? "the answer's \"result\" is not true or false"
                                           : "the service did not confirm the purchase";
  return TKSDKError::errorWithDomain(TKSDKError::kPurchaseValidationDomain, "purchase not confirmed: " + why);
}

trakelle_status checkNonEmptyText(const char* text) {
  if (const auto status = checkText(text); status != TRAKELLE_OK) return status;
  return *text == '\0' ? TRAKELLE_ERROR_INVALID_ARGUMENT : TRAKELLE_OK;
}

// The host's filter over intercepted ad events, as the module's delegate. Its gate is
// closed when the filter is replaced, removed or its handle released: a call under way is
// waited for, and none starts afterwards (the event then goes, as without a filter).
class CAdEventFilter final : public TrakelleAdRevenueDelegate {
 public:
  CAdEventFilter(const trakelle_client* owner, trakelle_ad_event_filter filter, void* userData)
      : owner_(owner), filter_(filter), userData_(userData) {}

  bool shouldSendEvent(const TKADREvent& event) override {
    const std::string json = event.toString();
    bool send = true;
    gate_.run([&] {
      TKSDKShutdown::CallbackScope inFilter;
      send = filter_(userData_, json.c_str());
    });
    return send;
  }
  const trakelle_client* owner() const { return owner_; }
  void close() { gate_.close(); }

 private:
  const trakelle_client* const owner_;
  const trakelle_ad_event_filter filter_;
  void* const userData_;
  CallGate gate_;
};

// The module has one delegate for the process; this is the C host's, while it holds it.
struct AdEventFilters {
  std::mutex mutex;
  std::shared_ptr<CAdEventFilter> current;
};
AdEventFilters& adEventFilters() {
  static auto* filters = new AdEventFilters;  // outlives the callers at exit
  return *filters;
}

// Puts `next` (or nothing) in place of the C filter `owner` may remove, and closes the one
// it replaced outside the lock: a filter under way may itself call the setter.
void replaceAdEventFilter(const trakelle_client* owner, std::shared_ptr<CAdEventFilter> next, bool onlyOwners) {
  auto& filters = adEventFilters();
  std::shared_ptr<CAdEventFilter> old;
  {
    std::lock_guard guard(filters.mutex);
    if (onlyOwners && (!filters.current || filters.current->owner() != owner)) return;
    auto module = adRevenue();
    // A delegate the C++ side set is left alone when the C host only removes its own.
    const bool ours = filters.current && module->delegate() == filters.current;
    if (next) {
      module->setDelegate(next);
    } else if (ours) {
      module->setDelegate(nullptr);
    }
    old = std::exchange(filters.current, std::move(next));
  }
  if (old) old->close();
}

}  // namespace

void cinterface::releaseAdEventFilter(const trakelle_client* client) { replaceAdEventFilter(client, nullptr, true); }

}  // namespace trakelle

using namespace trakelle;
using namespace trakelle::cinterface;

extern "C" {

trakelle_status trakelle_validate_and_log_in_app_purchase(trakelle_client* client, const char* product_id,
                                                          const char* price, const char* currency,
                                                          const char* transaction_id, const char* additional_json,
                                                          trakelle_completion completion, void* user_data) {
  return withHandle(client, [&](trakelle_client& handle) {
    std::optional<std::string> product, priceText, currencyText, transaction;
    for (auto [text, out] : {std::pair{product_id, &product}, std::pair{price, &priceText},
                             std::pair{currency, &currencyText}, std::pair{transaction_id, &transaction}}) {
      if (const auto status = readOptionalText(text, *out); status != TRAKELLE_OK) return status;
    }
    std::optional<Value> additional;
    if (const auto status = parseObject(additional_json, additional); status != TRAKELLE_OK) return status;
    auto& lib = *handle.lib;
    if (!isConfigured(lib)) return TRAKELLE_ERROR_NOT_CONFIGURED;
    TrakelleLib::PurchaseSuccess success;
    TrakelleLib::PurchaseFailure failure;
    if (completion != nullptr) {
      // Exactly one of the two runs; both share the handle's gate, so none runs after the
      // release.
      // The receipt service's answer is its body alone: a confirmed one came with a success
      // status, and an HTTP error keeps its status in the error, so the host is not told
      // that a request which was answered never left.
      success = [completion, user_data, gate = handle.completions](const Value& answer) {
        callCompletion(completion, user_data, *gate, answer, std::nullopt, 200);
      };
      failure = [completion, user_data, gate = handle.completions](const std::optional<TKSDKError>& error,
                                                                   const std::optional<Value>& answer) {
        // A failure always says so, even where the client gave no error of its own.
        const auto shown = error ? error
                                 : std::optional<TKSDKError>(TKSDKError::errorWithDomain(
                                       TKSDKError::kPurchaseValidationDomain, std::string("purchase not validated")));
        int status = 0;
        if (const Value* info = error && error->userInfo() ? error->userInfo()->find("statusCode") : nullptr) {
          status = static_cast<int>(info->asInt64().value_or(0));
        }
        callCompletion(completion, user_data, *gate, answer, shown, status);
      };
    } else {
      success = [](const Value&) {};
      failure = [](const std::optional<TKSDKError>&, const std::optional<Value>&) {};
    }
    lib.validateAndLogInAppPurchase(product, priceText, currencyText, transaction, additional, std::move(success),
                                    std::move(failure));
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_validate_and_log_purchase(trakelle_client* client, const char* details_json,
                                                   const char* extra_json, trakelle_completion completion,
                                                   void* user_data) {
  return withHandle(client, [&](trakelle_client& handle) {
    if (details_json == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    std::optional<Value> object;
    if (const auto status = parseObject(details_json, object); status != TRAKELLE_OK) return status;
    TrakellePurchaseDetails details;
    if (const auto status = readDetails(*object, details); status != TRAKELLE_OK) return status;
    std::optional<Value> extra;
    if (const auto status = parseObject(extra_json, extra); status != TRAKELLE_OK) return status;
    auto& lib = *handle.lib;
    if (!isConfigured(lib)) return TRAKELLE_ERROR_NOT_CONFIGURED;
    std::function<void(const TKSDKValidateAndLogResult&)> done = [](const TKSDKValidateAndLogResult&) {};
    if (completion != nullptr) {
      done = [completion, user_data, gate = handle.completions](const TKSDKValidateAndLogResult& result) {
        Value::Dictionary summary{{"status", Value(static_cast<std::int64_t>(result.status()))}};
        std::optional<Value> answer = result.result() ? result.result() : result.errorData();
        if (auto confirmed = result.result()) summary.emplace("result", std::move(*confirmed));
        if (auto data = result.errorData()) summary.emplace("errorData", std::move(*data));
        // The answer's HTTP status, as the other completions carry it. A failed request
        // keeps the status only as its error's code (0 or -1 when no answer came).
        std::optional<Value> statusCode;
        if (const auto* code = answer ? answer->find("statusCode") : nullptr) statusCode = *code;
        auto error = result.error();
        if (!statusCode && result.status() == TKSDKValidateAndLogResult::kStatusFailed && error && error->code() > 0) {
          statusCode = Value(error->code());
        }
        if (statusCode) summary.emplace("statusCode", std::move(*statusCode));
        if (result.status() != TKSDKValidateAndLogResult::kStatusConfirmed && !error) {
          error = notConfirmedBecause(result.errorData());
        }
        callCompletion(completion, user_data, *gate, Value(std::move(summary)), error);
      };
    }
    lib.validateAndLogInAppPurchase(details, extra, std::move(done));
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_log_ad_revenue(trakelle_client* client, const char* monetization_network,
                                        int mediation_network, double revenue, const char* currency,
                                        const char* additional_json) {
  return withClient(client, [&](TrakelleLib&) {
    if (const auto status = checkNonEmptyText(monetization_network); status != TRAKELLE_OK) return status;
    if (const auto status = checkNonEmptyText(currency); status != TRAKELLE_OK) return status;
    if (mediation_network < static_cast<int>(TrakelleAdRevenue::kMediationGoogleAdMob) ||
        mediation_network > static_cast<int>(TrakelleAdRevenue::kMediationDirectMonetization)) {
      return TRAKELLE_ERROR_INVALID_ARGUMENT;
    }
    if (!std::isfinite(revenue)) return TRAKELLE_ERROR_INVALID_ARGUMENT;
    std::optional<Value> additional;
    if (const auto status = parseObject(additional_json, additional); status != TRAKELLE_OK) return status;
    adRevenue()->logAdRevenueWithMonetizationNetwork(std::string(monetization_network),
                                                     static_cast<std::uint64_t>(mediation_network), revenue,
                                                     std::string(currency), additional);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_track_ad_network_event(trakelle_client* client, const char* network, const char* action_name,
                                                const char* event_type, const char* parameters_json) {
  return withClient(client, [&](TrakelleLib&) {
    if (const auto status = checkNonEmptyText(network); status != TRAKELLE_OK) return status;
    if (const auto status = checkNonEmptyText(action_name); status != TRAKELLE_OK) return status;
    std::optional<std::string> type;
    if (const auto status = readOptionalText(event_type, type); status != TRAKELLE_OK) return status;
    std::optional<Value> parameters;
    if (const auto status = parseObject(parameters_json, parameters); status != TRAKELLE_OK) return status;
    adRevenue()->trackEvent(
        TKADREvent::eventWithName(std::string(network), std::string(action_name), std::move(type), parameters, {}));
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_ad_revenue_only_impressions(trakelle_client* client, bool only) {
  return withClient(client, [&](TrakelleLib&) {
    adRevenue()->setIsOnlyRecordImpressionData(only);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_ad_revenue_debug(trakelle_client* client, bool debug) {
  return withClient(client, [&](TrakelleLib&) {
    adRevenue()->setIsDebug(debug);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_get_ad_revenue_only_impressions(trakelle_client* client, bool* out_only) {
  return withClient(client, [&](TrakelleLib&) {
    if (out_only == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    *out_only = adRevenue()->isOnlyRecordImpressionData();
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_get_ad_revenue_debug(trakelle_client* client, bool* out_debug) {
  return withClient(client, [&](TrakelleLib&) {
    if (out_debug == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    *out_debug = adRevenue()->isDebug();
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_ad_revenue_event_filter(trakelle_client* client, trakelle_ad_event_filter filter,
                                                     void* user_data) {
  return guarded([&] {
    std::shared_ptr<trakelle_client> handle;
    if (const auto status = lookUp(client, handle); status != TRAKELLE_OK) return status;
    auto next = filter != nullptr ? std::make_shared<CAdEventFilter>(handle.get(), filter, user_data) : nullptr;
    replaceAdEventFilter(handle.get(), std::move(next), false);
    return TRAKELLE_OK;
  });
}

}  // extern "C"
