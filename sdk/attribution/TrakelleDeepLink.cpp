#include "trakelle/TrakelleDeepLink.h"

#include <array>
#include <string_view>

#include "platform/data/Json.h"
#include "platform/data/Value.h"
#include "request/TKSDKError.h"

namespace trakelle {

namespace {

// The service's parameters that describe the click itself rather than where the user
// goes: a direct link's deep link leaves them out.
constexpr std::array<std::string_view, 95> kClickOnlyKeys = {"c",
                                                             "pid",
                                                             "install_time",
                                                             "tk_prt",
                                                             "tk_mp",
                                                             "clickid",
                                                             "tk_siteid",
                                                             "tk_sub_siteid",
                                                             "tk_click_lookback",
                                                             "tk_viewthrough_lookback",
                                                             "tk_keywords",
                                                             "tk_cost_model",
                                                             "tk_cost_currency",
                                                             "tk_cost_value",
                                                             "tk_r",
                                                             "tk_web_dp",
                                                             "tk_force_deeplink",
                                                             "tk_ref",
                                                             "is_incentivized",
                                                             "tk_param_forwarding",
                                                             "is_retargeting",
                                                             "tk_reengagement_window",
                                                             "is_branded_link",
                                                             "is_universal_link",
                                                             "tk_generated_clk",
                                                             "transaction_id",
                                                             "tk_fp_lookback_window",
                                                             "tk_vt_fp_lookback_window",
                                                             "tk_fp_priority",
                                                             "tk_generate_clk",
                                                             "tk_inactivity_window",
                                                             "tk_wp_red",
                                                             "tk_attr",
                                                             "tk_wp_lp",
                                                             "tk_blank_red",
                                                             "tk_source",
                                                             "tk_lp_src",
                                                             "tk_src_browser",
                                                             "tk_tranid",
                                                             "tk_wrt_clk",
                                                             "tk_ua",
                                                             "tk_ip",
                                                             "tk_lang",
                                                             "advertising_id",
                                                             "sha1_advertising_id",
                                                             "md5_advertising_id",
                                                             "android_id",
                                                             "sha1_android_id",
                                                             "md5_android_id",
                                                             "imei",
                                                             "sha1_imei",
                                                             "md5_imei",
                                                             "oaid",
                                                             "sha1_oaid",
                                                             "md5_oaid",
                                                             "tk_android_url",
                                                             "sha1_el",
                                                             "fire_advertising_id",
                                                             "sha1_fire_advertising_id",
                                                             "idfa",
                                                             "md5_idfa",
                                                             "tk_ios_url",
                                                             "tk_ios_fallback",
                                                             "sha1_idfa",
                                                             "mac",
                                                             "sha1_mac",
                                                             "tk_banner",
                                                             "tk_slk_web_endpoint",
                                                             "tk_chrome_lp",
                                                             "tk_android_custom_url",
                                                             "tk_ios_custom_url",
                                                             "tk_enc_data",
                                                             "engmnt_source",
                                                             "redirect_response_data",
                                                             "shortlink",
                                                             "advertiserId",
                                                             "sha1_advertiserId",
                                                             "advertiser_id",
                                                             "sha1_advertiser_id",
                                                             "muid",
                                                             "idfv",
                                                             "md5_idfv",
                                                             "sha1_idfv",
                                                             "tk_installpostback",
                                                             "http_referrer",
                                                             "tk_model",
                                                             "tk_os",
                                                             "md5_advertiserId",
                                                             "tk_video_total_length",
                                                             "tk_video_played_length",
                                                             "tk_playable_played_length",
                                                             "tk_ad_time_viewed",
                                                             "tk_ad_displayed_percent",
                                                             "tk_audio_total_length",
                                                             "tk_audio_played_length"};

// The twelve keys of toString(), in the order they are written.
constexpr std::array<std::string_view, 12> kDescriptionKeys = {
    "click_event",  "deep_link_value", "match_type",  "click_http_referrer",
    "media_source", "campaign",        "campaign_id", "tk_sub1",
    "tk_sub2",      "tk_sub3",         "tk_sub4",     "tk_sub5"};

// A bare string is neither an object nor an array, so it needs fragmentsAllowed. A value that
// cannot be written becomes null, which keeps the text around it valid JSON.
std::string jsonText(const Value& value) {
  const auto json = toJson(value, JsonWriteOptions{.fragmentsAllowed = true});
  return json ? *json.text() : std::string("null");
}

}  // namespace

TrakelleDeepLink::TrakelleDeepLink(bool isDeferred, Value clickEvent) : isDeferred_(isDeferred) {
  // Anything but a dictionary becomes an empty one, so the lookups below find nothing.
  if (!clickEvent.isDictionary()) clickEvent = Value::Dictionary{};
  // A key that holds a number or another non-text value counts as absent here, though clickEvent()
  // still carries it.
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const Value* value = clickEvent.find(key);
    if (value == nullptr || !value->isString()) return std::nullopt;
    return *value->getIf<std::string>();
  };
  deeplinkValue_ = text("deep_link_value");
  matchType_ = text("match_type");
  clickHTTPReferrer_ = text("click_http_referrer");
  mediaSource_ = text("media_source");
  campaign_ = text("campaign");
  campaignId_ = text("campaign_id");
  for (int i = 0; i < 5; ++i) tkSub_[i] = text("tk_sub" + std::to_string(i + 1));
  // This has to come last: the lambda above reads clickEvent by reference, and the move empties
  // it.
  clickEvent_ = std::make_shared<const Value>(std::move(clickEvent));
}

std::shared_ptr<const TrakelleDeepLink> TrakelleDeepLink::withParameters(const Value& answer) {
  const Value* found = answer.find("found");
  // Only a boolean true counts: a missing "found", false or the text "true" gives null. True
  // without a usable "click_event" still gives a link, with an empty dictionary.
  if (found == nullptr || !found->isBool() || !*found->getIf<bool>()) return nullptr;
  Value::Dictionary click;
  if (const Value* event = answer.find("click_event"); event != nullptr && event->isDictionary()) {
    if (const Value* custom = event->find("custom_params"); custom != nullptr && custom->isDictionary()) {
      click = *custom->getIf<Value::Dictionary>();
    }
    // The event's own entries go in second and so win over custom ones: "campaign" = "a" in
    // custom_params and "campaign" = "b" in the event end as "b".
    for (const auto& [key, value] : *event->getIf<Value::Dictionary>()) click.insert_or_assign(key, value);
  }
  click.erase("timestamp");
  // The loop above copied this entry along with the others; its contents are already merged into
  // the top level.
  click.erase("custom_params");
  return std::make_shared<const TrakelleDeepLink>(true, Value(std::move(click)));
}

std::shared_ptr<const TrakelleDeepLink> TrakelleDeepLink::withWaypath(const Value& linkParameters) {
  Value::Dictionary click;
  if (const auto* input = linkParameters.getIf<Value::Dictionary>()) {
    // The short names "c" and "pid" stand in for "campaign" and "media_source" unless the link has
    // the long name itself. So {"c": "x", "pid": "y", "deep_link_value": "z"} ends as {"campaign":
    // "x", "media_source": "y", "deep_link_value": "z"}.
    if (const auto c = input->find("c"); c != input->end() && !input->contains("campaign")) {
      click["campaign"] = c->second;
    }
    if (const auto pid = input->find("pid"); pid != input->end() && !input->contains("media_source")) {
      click["media_source"] = pid->second;
    }
    for (const auto& [key, value] : *input) click.insert_or_assign(key, value);
  }
  // This must follow the renaming above, because "c" and "pid" are themselves in the list and are
  // lost here.
  for (const std::string_view key : kClickOnlyKeys) {
    if (const auto it = click.find(key); it != click.end()) click.erase(it);
  }
  return std::make_shared<const TrakelleDeepLink>(false, Value(std::move(click)));
}

const Value& TrakelleDeepLink::clickEvent() const { return *clickEvent_; }

std::string TrakelleDeepLink::toString() const {
  const std::optional<std::string>* fields[] = {&deeplinkValue_, &matchType_,  &clickHTTPReferrer_, &mediaSource_,
                                                &campaign_,      &campaignId_, &tkSub_[0],          &tkSub_[1],
                                                &tkSub_[2],      &tkSub_[3],   &tkSub_[4]};
  std::string out = "{";
  for (std::size_t i = 0; i < kDescriptionKeys.size(); ++i) {
    if (i > 0) out += ',';
    out += jsonText(Value(kDescriptionKeys[i]));
    out += ':';
    if (i == 0) {
      out += jsonText(*clickEvent_);
    } else if (const auto& field = *fields[i - 1]) {
      out += jsonText(Value(*field));
    } else {
      out += "null";
    }
  }
  out += '}';
  return out;
}

TrakelleDeepLinkResult::TrakelleDeepLinkResult(std::shared_ptr<const TrakelleDeepLink> deepLink,
                                               std::shared_ptr<const TKSDKError> error)
    : deepLink_(std::move(deepLink)), error_(std::move(error)) {
  constexpr std::int64_t kPlatformTimeout = -1001;
  if (error_ && error_->underlyingError() && error_->underlyingError()->code() == kPlatformTimeout) {
    error_ = std::make_shared<const TKSDKError>(
        TKSDKError::errorWithDomain(TKSDKError::kDeepLinkDomain, TKSDKError::Code::DeepLinkTimeout, std::nullopt,
                                    std::string(TKSDKError::Message::DeepLinkTimeout), nullptr));
  }
}

}  // namespace trakelle
