/*
 * Reads the store receipt file from the main bundle and wraps it as a dictionary for requests.
 * Success puts a nested dictionary with the Base64 text under "data"; failure puts the text "-1"
 * there and a reason under "message", so callers tell them apart by the type of "data". Nothing is
 * cached between calls.
 */
#include "revenue/TKSDKStoreReceipt.h"

#include <cstdint>
#include <system_error>

#include "diagnostics/TKSDKLog.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/io/FileSystem.h"

namespace trakelle {

namespace {

Value::Dictionary failure(std::string reason) { return {{"data", "-1"}, {"message", std::move(reason)}}; }

}  // namespace

std::optional<std::string> TKSDKStoreReceipt::receiptPath() {
  const auto bundle = Platform::mainBundle();
  if (!bundle) return std::nullopt;
  return FileSystem::join(bundle->bundlePath(), kReceiptRelativePath);
}

Value::Dictionary TKSDKStoreReceipt::readStoreReceipt() {
  const auto path = receiptPath();
  tklog("AppStore Receipt URL: %@", path ? "file://" + *path : std::string("(null)"));
  if (!path || !FileSystem::fileExists(*path)) return failure(std::string(kMissingReceipt));

  std::error_code error;
  const auto bytes = FileSystem::readRegularFile(*path, kMaxReceiptBytes, &error);
  if (!bytes) {
    // Going over the size limit gets its own message, which names the limit; other read errors
    // carry the system's text.
    if (error == std::errc::file_too_large) {
      return failure(formatString("App Store Receipt is larger than %zu bytes", kMaxReceiptBytes));
    }
    return failure("App Store Receipt can't be read: " + error.message());
  }
  if (bytes->empty()) return failure("App Store Receipt is empty");
  return {{"data", Value::Dictionary{{"receipt-data", base64EncodedString(*bytes)}}}};
}

std::string TKSDKStoreReceipt::base64EncodedString(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Goes through unsigned char, since a negative char would sign-extend and spill ones over the
  // other bytes of the group.
  const auto byte = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(bytes[i]); };
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes. "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, or "TWFu".
    const std::uint32_t group = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(kAlphabet[(group >> 6) & 0x3F]);
    out.push_back(kAlphabet[group & 0x3F]);
  }
  // One or two bytes left over are padded with zero bits and '=': "M" becomes "TQ==" and "Ma"
  // becomes "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t group = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace trakelle
