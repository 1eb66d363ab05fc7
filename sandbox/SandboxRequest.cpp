/*
 * Read-only lookups over a request that has already been filled in. The pointers from bodyValue()
 * and check() point into the request itself, so they hold only while its body and checks stay
 * unchanged. Both passed() and failed() rest on check(), so a check that was not made answers
 * false to each.
 */
#include "SandboxRequest.h"

#include <algorithm>
#include <cctype>

namespace trakelle {

namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::string SandboxRequest::url() const { return "https://" + host + target; }

std::optional<std::string> SandboxRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> SandboxRequest::queryValue(std::string_view name) const {
  // When a parameter is repeated, the multimap may return any one of its values.
  const auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

const Value* SandboxRequest::bodyValue(std::string_view key) const {
  return decodedBody ? decodedBody->find(key) : nullptr;
}

const SandboxCheck* SandboxRequest::check(std::string_view name) const {
  const auto it = std::ranges::find(checks, name, &SandboxCheck::name);
  return it == checks.end() ? nullptr : &*it;
}

bool SandboxRequest::passed(std::string_view checkName) const {
  const SandboxCheck* found = check(checkName);
  return found != nullptr && found->passed;
}

bool SandboxRequest::failed(std::string_view checkName) const {
  const SandboxCheck* found = check(checkName);
  return found != nullptr && !found->passed;
}

// True as well for a request without checks.
bool SandboxRequest::allChecksPassed() const { return std::ranges::all_of(checks, &SandboxCheck::passed); }

}  // namespace trakelle
