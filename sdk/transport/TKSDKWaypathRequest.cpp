/*
 * Builds and signs the body of a short-link request and reads the link out of the answer. body()
 * puts a fresh UUID into the dictionary, and signature() takes that UUID back out as part of its
 * key, so the dictionary that is signed has to be the one that is sent. The functions keep no
 * state between calls.
 */
#include "transport/TKSDKWaypathRequest.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "device/TKSDKDevice.h"
#include "device/TKSystemInfo.h"
#include "platform/data/Format.h"
#include "platform/data/Json.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleAES128Crypto.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

namespace {

// Version 4, variant 1, upper case, as the platform writes UUIDs.
std::string newUUIDString() {
  auto random = TrakelleAES128Crypto::randomDataOfLength(16);
  std::array<std::uint8_t, 16> bytes{};
  if (random) std::copy(random->begin(), random->end(), bytes.begin());
  // The upper half of byte 6 carries the version and the top two bits of byte 8 the variant: 0xAB
  // becomes 0x4B, and 0xFF becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

Value::Dictionary meta() {
  Value::Dictionary meta{
      {"build_number", Value(contract::kSDKVersion)},
      {"systemversion", Value(TKSDKDevice::systemVersion())},
      {"model", Value(TKSDKDevice::model())},
      {"platformextension", Value(TrakelleUtils::develomentPlatformName())},
  };
  // An unknown bundle identifier or processor type leaves its key out instead of sending an empty
  // value.
  if (auto bundleIdentifier = TKSDKDevice::bundleIdentifier()) meta.emplace("bundleIdentifier", *bundleIdentifier);
  const Value::Dictionary& systemInfo = TKSystemInfo::getSystemInfo();
  if (auto cpu = systemInfo.find("cpu_type"); cpu != systemInfo.end()) meta.emplace("platform", cpu->second);
  return meta;
}

}  // namespace

Value::Dictionary TKSDKWaypathRequest::body(std::int64_t ttl, const std::optional<std::string>& brandDomain,
                                            const std::optional<Value>& parameters) {
  // The lifetime travels as text, so 3600 is sent as "3600".
  Value::Dictionary body{
      {"ttl", Value(std::to_string(ttl))},
      {"data", parameters && isValidJSONObject(*parameters) ? *parameters : Value(Value::Dictionary{})},
      {"uuid", Value(newUUIDString())},
      {"meta", Value(meta())},
  };
  if (brandDomain) body.emplace("brand_domain", *brandDomain);
  return body;
}

std::string TKSDKWaypathRequest::signature(const Value::Dictionary& body, std::string_view devKey) {
  const auto uuid = body.find("uuid");
  // A body without a textual "uuid" adds an empty piece to the key rather than failing. Calling
  // body() again gives another UUID and therefore another signature.
  const std::string key = TrakelleUtils::concatenate(
      devKey, uuid != body.end() ? uuid->second.asString().value_or("") : "", kSignatureVersion);
  const std::string message = TrakelleUtils::signatureJoin({"POST", kSignatureVersion, tksdk_stringify(Value(body))});
  return TrakelleUtils::hmacSHA256(message, key);
}

std::optional<std::string> TKSDKWaypathRequest::linkFromAnswer(const std::optional<std::string>& data,
                                                               const std::optional<URLResponse>& response) {
  if (!data || !response) return std::nullopt;
  // An empty body is turned away only when the MIME type is missing too; with one, a 200 answer
  // yields an empty text, not nullopt.
  if (!response->mimeType() && data->empty()) return std::nullopt;
  if (response->statusCode() != 200 || !isValidUtf8(*data)) return std::nullopt;
  return *data;
}

TKSDKError TKSDKWaypathRequest::invalidParameter(std::string_view name) {
  return TKSDKError::errorWithDomain(TKSDKError::kDeepLinkDomain, TKSDKError::Code::InvalidDeepLink, std::nullopt,
                                     formatString("Invalid parameter not satisfying: %@", name), nullptr);
}

}  // namespace trakelle
