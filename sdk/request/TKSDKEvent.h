#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/Value.h"
#include "common/TKSDKEventOptions.h"

namespace trakelle {

class TKSDKChecksum;

// One request on its way through the network buffer: its body, what kind of request it is
// (the options), the client version that built it, a URL text and, once cached, its file.
//
// The body is shared with whoever built the record (no copy on construction), so the
// builder must not touch it after handing it over. Records are not thread-safe: they live
// on the serial queue and in the operation that sends them. A record is not copyable;
// copy() makes the replay copy that a failed send puts back into the buffer.
class TKSDKEvent {
 public:
  using Parameters = std::shared_ptr<Value::Dictionary>;
  using Bytes = std::vector<std::uint8_t>;

  TKSDKEvent(Parameters parameters, std::optional<std::string> URL, std::optional<std::string> version,
             TKSDKEventOptions options);

  static TKSDKEvent eventWithParameters(Parameters parameters, std::optional<std::string> URL,
                                        std::optional<std::string> version, TKSDKEventOptions options);
  // An empty body, the empty string as URL and as version.
  static TKSDKEvent singleEventWithOptions(TKSDKEventOptions options);
  // Nothing but the file path; the cache fills in the rest from the file.
  static TKSDKEvent fromFilePath(std::string filePath);

  TKSDKEvent(TKSDKEvent&&) noexcept = default;
  TKSDKEvent& operator=(TKSDKEvent&&) noexcept = default;
  TKSDKEvent(const TKSDKEvent&) = delete;
  TKSDKEvent& operator=(const TKSDKEvent&) = delete;

  // A record with its own body (a copy of this one's entries) that is marked as a copy, so
  // that it never reports to the completion of the caller that built the first record.
  TKSDKEvent copy() const;

  bool isCopy() const noexcept { return isCopy_; }
  void setIsCopy(bool isCopy) noexcept { isCopy_ = isCopy; }
  const Parameters& parameters() const noexcept { return parameters_; }
  void setParameters(Parameters parameters) noexcept { parameters_ = std::move(parameters); }
  const std::optional<std::string>& URL() const noexcept { return URL_; }
  void setURL(std::optional<std::string> URL) noexcept { URL_ = std::move(URL); }
  const std::optional<std::string>& SDKVersion() const noexcept { return SDKVersion_; }
  void setSDKVersion(std::optional<std::string> version) noexcept { SDKVersion_ = std::move(version); }
  TKSDKEventOptions options() const noexcept { return options_; }
  void setOptions(TKSDKEventOptions options) noexcept { options_ = options; }
  const std::optional<std::string>& filePath() const noexcept { return filePath_; }
  void setFilePath(std::optional<std::string> filePath) noexcept { filePath_ = std::move(filePath); }

  // Body readers: the value under one body key, or nothing.
  std::optional<Value> key() const { return bodyValue("dev_key"); }
  std::optional<Value> timestamp() const { return bodyValue("timestamp"); }
  std::optional<Value> bundleIdentifier() const { return bodyValue("bundleIdentifier"); }
  std::optional<Value> launchCnt() const { return bodyValue("counter"); }
  std::optional<Value> inAppCnt() const { return bodyValue("iaecounter"); }
  std::optional<Value> tkUID() const { return bodyValue("uid"); }
  std::optional<Value> systemVersion() const { return bodyValue("systemversion"); }
  std::optional<Value> firstLaunchDate() const { return bodyValue("firstLaunchDate"); }
  std::optional<Value> attStatus() const { return bodyValue("att_status"); }

  // The operation id: the options as a signed decimal, a hyphen and the body's timestamp
  // text. Two records of the same kind built in the same microsecond share it.
  std::string UUID() const;

  // Whether a record read back from the cache may be replayed: a ".plist" file, a URL, a
  // body, and built by this very client version. A record left behind by another version
  // is never replayed; the cache deletes it instead.
  bool isValid() const;

  // Adds "cksm_v2" and "ref" to the body, replacing earlier ones. The transport signs right
  // before serialising, every time it sends.
  void sign();
  void sign(const TKSDKChecksum& checksum);

  // The body as JSON bytes, or nothing when it holds values JSON cannot carry.
  std::optional<Bytes> data() const;

  // The bytes to send: the data encrypted with the developer key of the body. Nothing when
  // there is nothing to encrypt with or encryption fails; the request must then not be sent
  // (it stays cached and is tried again), since the alternative is a readable body.
  std::optional<Bytes> encryptWithData(const std::optional<Bytes>& data) const;

 private:
  std::optional<Value> bodyValue(std::string_view key) const;

  bool isCopy_ = false;
  Parameters parameters_;
  std::optional<std::string> URL_;
  std::optional<std::string> SDKVersion_;
  TKSDKEventOptions options_ = 0;
  std::optional<std::string> filePath_;
};

}  // namespace trakelle
