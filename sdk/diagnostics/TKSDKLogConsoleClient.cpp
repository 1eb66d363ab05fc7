/*
 * Turns hub messages into system log lines. The hub calls logMessage on the client's own queue,
 * where the option and the flag decide whether the line is written; the stored key is then swapped
 * for its mask and the line goes out once per matching level. The key and its mask are set from
 * outside through the hub, so they change between messages and need no lock.
 */
#include "diagnostics/TKSDKLogConsoleClient.h"

#include <algorithm>
#include <vector>

#include "diagnostics/TKSDKLogMessage.h"
#include "platform/base/Platform.h"
#include "platform/base/SystemLog.h"

namespace trakelle {

namespace {
constexpr std::string_view kMask = "*****";

// Characters, not bytes: a key with non-ASCII text must not be cut inside a character.
std::vector<std::string_view> utf8Characters(std::string_view text) {
  // The lead byte gives the length: 0xC3 starts a two-byte character, 0xE2 a three-byte one. A
  // stray continuation byte counts as one character, so the loop moves on even through malformed
  // text.
  std::vector<std::string_view> characters;
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0)
      length = 4;
    else if (lead >= 0xE0)
      length = 3;
    else if (lead >= 0xC0)
      length = 2;
    // A sequence cut off by the end of the text becomes one shorter character.
    length = std::min(length, text.size() - i);
    characters.push_back(text.substr(i, length));
    i += length;
  }
  return characters;
}
}  // namespace

std::shared_ptr<TKSDKLogConsoleClient> TKSDKLogConsoleClient::sharedInstance() {
  // The pointer is never deleted, so the client outlives static destruction. It has to be owned by
  // a shared_ptr because setOnClientQueue calls shared_from_this.
  static auto* instance = new std::shared_ptr<TKSDKLogConsoleClient>(std::make_shared<TKSDKLogConsoleClient>());
  return *instance;
}

TKSDKLogConsoleClient::TKSDKLogConsoleClient() : TKSDKLogBaseClient("[Trakelle OSLog]") {}

std::string TKSDKLogConsoleClient::exceptionalString() const {
  std::string value;
  readOnClientQueue([&] { value = exceptionalString_; });
  return value;
}

void TKSDKLogConsoleClient::setExceptionalString(std::string exceptional) {
  // The string and its mask change together, so no line is ever masked with a stale pair.
  auto mask = hiddenStringWithExceptionalString(exceptional);
  setOnClientQueue([this, exceptional = std::move(exceptional), mask = std::move(mask)]() mutable {
    exceptionalString_ = std::move(exceptional);
    exceptionalStringToReplace_ = std::move(mask);
  });
}

std::string TKSDKLogConsoleClient::replaceInMessage(std::string message, const std::optional<std::string>& target,
                                                    const std::optional<std::string>& replacement) {
  // An empty target would be found at every position, and the loop below would never end.
  if (!target || !replacement || target->empty()) return message;
  // The search resumes behind the inserted text, because a mask can contain its own key: "**"
  // becomes "*****", and searching from the same position again would never finish.
  for (size_t at = message.find(*target); at != std::string::npos;
       at = message.find(*target, at + replacement->size())) {
    message.replace(at, target->size(), *replacement);
  }
  return message;
}

std::string TKSDKLogConsoleClient::hiddenStringWithExceptionalString(std::string_view exceptional) {
  const auto characters = utf8Characters(exceptional);
  if (characters.size() < 4) return std::string(kMask);
  std::string hidden;
  // For example, "abcdefgh" becomes "ab*****gh".
  hidden.append(characters[0]).append(characters[1]).append(kMask);
  hidden.append(characters[characters.size() - 2]).append(characters[characters.size() - 1]);
  return hidden;
}

void TKSDKLogConsoleClient::logMessage(const std::shared_ptr<const TKSDKLogMessage>& message) {
  if (loggerOptionOnQueue() != 1 && !(message->flag() & TKSDKLogFlag::AlwaysShow)) return;
  // "Always show" only lifts the debug mode condition. With option 0, flag 5 (Ordinary and
  // AlwaysShow) is written, while flag 4 alone passes the first check and stops here.
  if (!(message->flag() & (TKSDKLogFlag::Ordinary | TKSDKLogFlag::Error))) return;
  const std::optional<std::string> target =
      exceptionalStringToReplace_ ? std::optional<std::string>(exceptionalString_) : std::nullopt;
  logMessageWithQueueLabel(message->queueLabel(), message->flag(),
                           replaceInMessage(message->message(), target, exceptionalStringToReplace_));
}

void TKSDKLogConsoleClient::logMessageWithQueueLabel(const std::string& queueLabel, std::uint64_t flag,
                                                     const std::string& message) {
  auto log = Platform::systemLog();
  std::string line;
  line.reserve(queueLabel.size() + message.size() + 3);
  line.append("[").append(queueLabel).append("] ").append(message);
  // The two levels are tested independently, so a message with flag 3 is written twice, once as
  // info and once as error.
  if ((flag & TKSDKLogFlag::Ordinary) && log->isEnabled(SystemLogLevel::Info)) {
    log->write(subsystem_, category_, SystemLogLevel::Info, line);
  }
  if ((flag & TKSDKLogFlag::Error) && log->isEnabled(SystemLogLevel::Error)) {
    log->write(subsystem_, category_, SystemLogLevel::Error, line);
  }
}

}  // namespace trakelle
