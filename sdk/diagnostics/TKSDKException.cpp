#include "diagnostics/TKSDKException.h"

#include <array>
#include <cstdint>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/base/CryptoLibrary.h"
#include "platform/data/Format.h"

namespace trakelle {

namespace {

// The log sits below the request layer and its helpers, so the record hashes its own
// description. Fetched once and never freed, like the request layer's digest: the log may
// still record from pool threads while the process exits.
std::array<std::uint8_t, 32> sha256Of(std::string_view text) {
  static const EVP_MD* const md = [] {
    ensureCryptoLibrary();
    return EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }();
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (md == nullptr || EVP_Digest(text.data(), text.size(), digest.data(), &length, md, nullptr) != 1) {
    // Only a broken OpenSSL installation gets here; an all-zero digest keeps the record total.
    ERR_clear_error();
    digest.fill(0);
  }
  return digest;
}

std::string base64(const std::uint8_t* bytes, std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes becomes four characters: a 32-byte digest gives (32 + 2) / 3
  // * 4 = 44, the last one being '='.
  out.reserve((length + 2) / 3 * 4);
  for (std::size_t i = 0; i < length; i += 3) {
    const std::uint32_t chunk = (std::uint32_t{bytes[i]} << 16) |
                                (i + 1 < length ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (i + 2 < length ? std::uint32_t{bytes[i + 2]} : 0);
    out.push_back(kAlphabet[(chunk >> 18) & 0x3F]);
    out.push_back(kAlphabet[(chunk >> 12) & 0x3F]);
    out.push_back(i + 1 < length ? kAlphabet[(chunk >> 6) & 0x3F] : '=');
    out.push_back(i + 2 < length ? kAlphabet[chunk & 0x3F] : '=');
  }
  return out;
}

}  // namespace

// The base class copies the text before it is moved into description_, and the hash reads that
// member, so description_ must stay declared before hash_.
TKSDKException::TKSDKException(std::string label, std::string errorDescription)
    : TKSDKLogMessage(errorDescription, TKSDKLogFlag::Exception),
      label_(std::move(label)),
      description_(std::move(errorDescription)),
      hash_(base64StringWithExceptionDescription(description_)) {}

TKSDKException::TKSDKException(std::string filePath)
    : TKSDKLogMessage("", TKSDKLogFlag::Exception), filePath_(std::move(filePath)) {}

TKSDKException TKSDKException::withException(const TKSDKException& other) {
  // The file path is not carried over, so the new record is not tied to the other's cache file.
  TKSDKException record(other.label_, other.description_);
  record.counter_ = other.counter_;
  return record;
}

TKSDKException TKSDKException::fromCache(std::string filePath, std::string label, std::string description,
                                         std::optional<std::string> hash, std::int64_t counter) {
  TKSDKException record(std::move(filePath));
  record.label_ = std::move(label);
  record.description_ = std::move(description);
  record.hash_ = std::move(hash);
  record.counter_ = counter;
  return record;
}

std::string TKSDKException::base64StringWithExceptionDescription(std::string_view description) {
  const auto digest = sha256Of(description);
  std::string text = base64(digest.data(), digest.size());
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Value::Dictionary TKSDKException::dictionary() const {
  // The counter travels as decimal text, so 3 becomes "3".
  Value::Dictionary out{{"label", label_}, {"c", formatString("%zd", counter_)}, {"st", description_}};
  if (hash_) out["hash_name"] = *hash_;
  return out;
}

std::shared_ptr<TKSDKLogMessage> TKSDKException::copy() const { return std::make_shared<TKSDKException>(*this); }

}  // namespace trakelle
