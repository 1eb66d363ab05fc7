#include "request/TKSDKChecksum.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/app/Bundle.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"
#include "platform/data/Utf8.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned byte) {
  // High half first, so 0x5B gives "5b"; bits above the low eight are ignored.
  out.push_back(kHexDigits[(byte >> 4) & 0xF]);
  out.push_back(kHexDigits[byte & 0xF]);
}

// UTF-8 to UTF-16 code units. Malformed input gives nothing, or, when asked to be
// lenient, a U+FFFD per bad byte (as the platform's string type shows undecodable bytes).
std::optional<std::u16string> toUTF16(std::string_view text, bool lenient) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    std::size_t length = 0;
    // The smallest code point that needs this many bytes. It rules out overlong forms such as C0
    // 80, which would decode to 0.
    char32_t minimum = 0;
    if (lead < 0x80) {
      cp = lead, length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, length = 2, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, length = 3, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07, length = 4, minimum = 0x10000;
    }
    // length is still 0 for a stray continuation byte or a lead of F8 and above. The bound keeps a
    // truncated sequence from being read past the end.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    valid = valid && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      if (!lenient) return std::nullopt;
      out.push_back(u'\uFFFD');
      // Steps over one byte, not the announced length, so that good text after a broken lead
      // survives: E2 41 gives U+FFFD and then "A".
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: its upper bits, 0x3D, give D83D and its low ten, 0x200, give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return out;
}

// UTF-16 code units to UTF-8; nothing when a surrogate stands without its partner, since
// such text has no UTF-8 form.
std::optional<std::string> toUTF8(std::u16string_view units) {
  std::string out;
  // A lone unit needs at most three bytes and a surrogate pair four, so this is enough.
  out.reserve(units.size() * 3);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      // ++i consumes the low half, and the loop's own step then moves past the pair.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    appendUtf8(out, cp);
  }
  return out;
}

bool isASCII(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Exchanges characters 0 and 1, 2 and 3, ...; an odd last character stays. The service
// counts characters as UTF-16 code units, so anything beyond ASCII goes through UTF-16.
std::optional<std::string> swapNeighbours(std::string text) {
  // In ASCII, bytes and UTF-16 units coincide, so swapping in place gives the same text without
  // two conversions: "abcde" becomes "badce".
  if (isASCII(text)) {
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) std::swap(text[i], text[i + 1]);
    return text;
  }
  auto units = toUTF16(text, /*lenient=*/false);
  if (!units) return std::nullopt;
  // A swap can tear a surrogate pair. "a" followed by U+1F600 is 0061 D83D DE00 and becomes D83D
  // 0061 DE00, which toUTF8 refuses.
  for (std::size_t i = 0; i + 1 < units->size(); i += 2) std::swap((*units)[i], (*units)[i + 1]);
  return toUTF8(*units);
}

std::string bodyText(const Value::Dictionary& parameters, std::string_view key) {
  const auto it = parameters.find(key);
  // A missing parameter counts as empty text and does not stop the calculation.
  return it == parameters.end() ? std::string() : it->second.description();
}

// Calling an empty std::function would throw, so an unset probe answers false.
bool ask(const std::function<bool()>& probe) { return probe ? probe() : false; }

}  // namespace

TKSDKChecksum::Probes TKSDKChecksum::defaultProbes() {
  Probes probes;
  probes.isSimulator = &TKSDKChecksum::isSimulator;
  probes.isDevelopmentBuild = &TKSDKChecksum::isDevelopmentBuild;
  return probes;
}

TKSDKChecksum::TKSDKChecksum() : TKSDKChecksum(defaultProbes()) {}

TKSDKChecksum::TKSDKChecksum(Probes probes) : probes_(std::make_shared<const Probes>(std::move(probes))) {}

TKSDKChecksum& TKSDKChecksum::sharedManager() {
  static auto* shared = new TKSDKChecksum();  // used until exit, from any thread
  return *shared;
}

void TKSDKChecksum::setProbes(Probes probes) {
  // Built before locking, so that the lock covers only the exchange of pointers.
  auto installed = std::make_shared<const Probes>(std::move(probes));
  std::lock_guard lock(probesMutex_);
  probes_ = std::move(installed);
}

std::optional<std::string> TKSDKChecksum::calculateV2Value(std::string_view timestamp, std::string_view uid,
                                                           std::string_view systemVersion,
                                                           std::string_view firstLaunchDate,
                                                           std::string_view TKSDKVersion, const SanityFlags& flags) {
  std::string message;
  message.reserve(TKSDKVersion.size() + timestamp.size() + systemVersion.size() + firstLaunchDate.size());
  message.append(TKSDKVersion).append(timestamp).append(systemVersion).append(firstLaunchDate);

  const auto swapped = swapNeighbours(std::move(message));
  if (!swapped) return std::nullopt;
  const auto digest = TrakelleUtils::hmacSHA256(*swapped, uid);
  if (digest.size() < 16) return std::nullopt;

  std::string checksum = digest.substr(0, 16);
  checksum += calculateV2SanityFlags(flags);
  return checksum;
}

std::string TKSDKChecksum::calculateV2SanityFlags(const SanityFlags& flags) {
  const auto digit = [](bool flag) { return flag ? '1' : '0'; };
  const char word[] = {'s', digit(flags.isSimulator),       '&', 'd', digit(flags.isDevBuild),     '&',
                       'j', digit(flags.isJailBroken),      '&', 'c', digit(flags.isCounterValid), '&',
                       'd', digit(flags.isDebuggerAttached)};
  return xorStrings({std::string_view(word, sizeof word)});
}

std::string TKSDKChecksum::xorStrings(std::initializer_list<std::string_view> strings) {
  std::string out;
  if (strings.size() == 0) return out;

  // A single text has no partner to combine with, so two constants alternate as its mask. XOR
  // undoes itself: the same masks applied to the bytes give the word back.
  if (strings.size() == 1) {
    const auto units = toUTF16(*strings.begin(), /*lenient=*/true).value_or(std::u16string());
    out.reserve(units.size() * 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
      const unsigned mask = i % 2 == 0 ? contract::kFlagWordEvenMask : contract::kFlagWordOddMask;
      appendHexByte(out, (units[i] ^ mask) & 0xFF);
    }
    return out;
  }

  std::vector<std::u16string> all;
  all.reserve(strings.size());
  std::size_t shortest = SIZE_MAX;
  for (const auto text : strings) {
    all.push_back(toUTF16(text, /*lenient=*/true).value_or(std::u16string()));
    // The shortest text sets the length, and the tails of longer ones are ignored. "AB" with "a"
    // gives 0x41 ^ 0x61, so "20"; one empty text makes the result empty.
    shortest = std::min(shortest, all.back().size());
  }
  out.reserve(shortest * 2);
  for (std::size_t i = 0; i < shortest; ++i) {
    unsigned code = 0;
    for (const auto& units : all) code ^= units[i];
    appendHexByte(out, code & 0xFF);
  }
  return out;
}

bool TKSDKChecksum::isSimulator() {
  // A simulated device announces itself to every process it starts.
  static const bool simulator = std::getenv("SIMULATOR_DEVICE_NAME") != nullptr;
  // The environment is read on the first call only; later changes to it go unnoticed.
  return simulator;
}

bool TKSDKChecksum::isDevelopmentBuild() {
  // Store builds are re-signed without a provisioning profile; development and ad-hoc
  // builds keep theirs inside the bundle.
  static const bool development = [] {
    const auto bundle = Platform::mainBundle();
    // No bundle counts as no development build, and the static keeps that answer for the life of
    // the process.
    if (!bundle) return false;
    return FileSystem::fileExists(FileSystem::join(bundle->bundlePath(), "embedded.mobileprovision"));
  }();
  return development;
}

TKSDKChecksum::SanityFlags TKSDKChecksum::currentFlags() const {
  std::shared_ptr<const Probes> probes;
  {
    std::lock_guard lock(probesMutex_);
    probes = probes_;
  }
  SanityFlags flags;
  flags.isSimulator = ask(probes->isSimulator);
  flags.isDevBuild = ask(probes->isDevelopmentBuild);
  flags.isJailBroken = probes->isJailBroken ? probes->isJailBroken(/*skipAdvancedJailbreakValidation=*/false) : false;
  flags.isCounterValid = isCounterValid();
  flags.isDebuggerAttached = ask(probes->isDebuggerAttached);
  return flags;
}

std::optional<std::string> TKSDKChecksum::calculateV2ValueForParameters(const Value::Dictionary& parameters,
                                                                        std::string_view TKSDKVersion,
                                                                        const SanityFlags& flags) {
  return calculateV2Value(bodyText(parameters, "timestamp"), bodyText(parameters, "uid"),
                          bodyText(parameters, "systemversion"), bodyText(parameters, "firstLaunchDate"), TKSDKVersion,
                          flags);
}

std::string TKSDKChecksum::checksumForParameters(const Value::Dictionary& parameters) const {
  const auto checksum = calculateV2ValueForParameters(parameters, contract::kSDKVersion, currentFlags());
  return checksum ? *checksum : std::string(contract::kFallbackChecksum);
}

}  // namespace trakelle
