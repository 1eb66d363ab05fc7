#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SandboxEndpoint.h"
#include "platform/data/Value.h"

namespace trakelle {

// One verification the sandbox made on a request ("app", "decryption", "body", "cksm_v2",
// "ref", "dev_key") and what it found.
struct SandboxCheck {
  std::string name;
  bool passed = false;
  std::string detail;
};

// A request as the sandbox received, decoded and answered it.
struct SandboxRequest {
  // 1 for the first request the sandbox received, then in order of arrival.
  std::uint64_t sequence = 0;
  SandboxEndpoint endpoint = SandboxEndpoint::Unknown;
  std::chrono::system_clock::time_point receivedAt;
  std::string method;
  // The Host header as sent, and the request target (path and query) as sent.
  std::string host;
  std::string target;
  // The decoded path and query parameters.
  std::string path;
  std::multimap<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body's bytes as they arrived; for a body longer than the record keeps, its first
  // bytes, with the whole body's size and SHA-256 digest (hex) beside them.
  std::string body;
  std::size_t bodySize = 0;
  std::optional<std::string> bodyDigest;

  // The app the request is for, when it names one (the sandbox's own spelling when known).
  std::optional<std::string> appId;
  // The decrypted bytes of an encrypted body.
  std::optional<std::string> plaintext;
  // The body's JSON, once decrypted where it was encrypted.
  std::optional<Value> decodedBody;
  std::vector<SandboxCheck> checks;
  // What the sandbox read from the request beyond its checks, for the transcript.
  std::vector<std::string> notes;

  // The status the sandbox answered with; nothing when it dropped the connection instead.
  std::optional<int> answerStatus;
  bool answerHeld = false;

  std::string url() const;
  // Header lookup is case-insensitive, as in HTTP.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> queryValue(std::string_view name) const;
  // An entry of the decoded body, when the body is a JSON object holding it.
  const Value* bodyValue(std::string_view key) const;

  const SandboxCheck* check(std::string_view name) const;
  // True when the named check was made and passed.
  bool passed(std::string_view checkName) const;
  // True when the named check was made and failed.
  bool failed(std::string_view checkName) const;
  bool allChecksPassed() const;
};

}  // namespace trakelle
