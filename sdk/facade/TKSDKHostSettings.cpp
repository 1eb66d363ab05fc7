#include "facade/TKSDKHostSettings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "diagnostics/TKSDKLog.h"
#include "platform/io/FileSystem.h"
#include "platform/net/URLSessionConfiguration.h"

namespace trakelle {

namespace {

constexpr const char* kCAFileVariable = "TRAKELLE_CA_FILE";
constexpr const char* kConnectToVariable = "TRAKELLE_CONNECT_TO";

struct Stored {
  std::mutex mutex;
  TrakelleHostSettings fromHost;
};

Stored& stored() {
  static auto* value = new Stored();
  return *value;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<TKSDKHostSettings::Endpoint> TKSDKHostSettings::parseConnectTo(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  // IPv6 only in brackets, IPv4 only without: "face:443" or "[1.2.3.4]:443" is no address.
  const bool bracketed = address.size() > 2 && address.front() == '[' && address.back() == ']';
  if (bracketed) address = address.substr(1, address.size() - 2);
  const std::string literal(address);
  unsigned char parsed[sizeof(in6_addr)];
  if (inet_pton(bracketed ? AF_INET6 : AF_INET, literal.c_str(), parsed) != 1) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const unsigned long number = std::strtoul(std::string(digits).c_str(), nullptr, 10);
  if (number == 0 || number > 65535) return std::nullopt;
  return Endpoint{std::string(address), static_cast<std::uint16_t>(number)};
}

bool TKSDKHostSettings::set(const TrakelleHostSettings& settings) {
  if (settings.connectTo && !parseConnectTo(*settings.connectTo)) {
    tklogFlag(TKSDKLogFlag::Error | TKSDKLogFlag::AlwaysShow,
              "[HOST] connect-to must be HOST:PORT with HOST an address, not \"%@\"; settings unchanged",
              *settings.connectTo);
    return false;
  }
  // Refused now rather than at the first connection, where it would only be a log line
  // while every request fails.
  // Readable is not enough: a directory or /dev/null passes access() and holds no
  // certificate, and every connection would then fail on it.
  if (settings.extraCAFile) {
    std::error_code ec;
    const auto text = FileSystem::readFile(*settings.extraCAFile, &ec);
    if (!text) {
      tklogFlag(TKSDKLogFlag::Error | TKSDKLogFlag::AlwaysShow,
                "[HOST] the CA file \"%@\" cannot be read (%@); settings unchanged", *settings.extraCAFile,
                ec.message());
      return false;
    }
    if (text->find("CERTIFICATE-----") == std::string::npos) {
      tklogFlag(TKSDKLogFlag::Error | TKSDKLogFlag::AlwaysShow,
                "[HOST] the CA file \"%@\" holds no PEM certificate; settings unchanged", *settings.extraCAFile);
      return false;
    }
  }
  std::lock_guard guard(stored().mutex);
  stored().fromHost = settings;
  return true;
}

TrakelleHostSettings TKSDKHostSettings::effective() {
  TrakelleHostSettings settings;
  {
    std::lock_guard guard(stored().mutex);
    settings = stored().fromHost;
  }
  if (!settings.extraCAFile) settings.extraCAFile = environment(kCAFileVariable);
  if (!settings.connectTo) settings.connectTo = environment(kConnectToVariable);
  return settings;
}

void TKSDKHostSettings::applyToTransport() {
  const auto settings = effective();
  if (!settings.extraCAFile && !settings.connectTo) return;
  // What is not set here stays as the transport has it.
  auto transport = URLSessionConfiguration::hostSettings();
  if (settings.extraCAFile) transport.extraCAFile = settings.extraCAFile;
  if (settings.connectTo) {
    if (const auto endpoint = parseConnectTo(*settings.connectTo)) {
      transport.connectTo = URLSessionConfiguration::ConnectTo{endpoint->address, endpoint->port};
    } else {
      tklogFlag(TKSDKLogFlag::Error | TKSDKLogFlag::AlwaysShow,
                "[HOST] %@ must be HOST:PORT with HOST an address, not \"%@\"; ignored", kConnectToVariable,
                *settings.connectTo);
    }
  }
  URLSessionConfiguration::setHostSettings(std::move(transport));
}

void TKSDKHostSettings::reset() {
  std::lock_guard guard(stored().mutex);
  stored().fromHost = {};
}

}  // namespace trakelle
