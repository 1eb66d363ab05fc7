#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trakelle {

// The rule the engine counts by, rebuilt whole whenever a configuration is applied.
struct SKAdRule {
  static constexpr std::uint8_t kModeNone = 0;
  static constexpr std::uint8_t kModeEngagement = 1;
  static constexpr std::uint8_t kModeRevenue = 2;
  static constexpr std::uint8_t kModeEvents = 3;
  static constexpr std::uint8_t kModeS2S = 4;
  static constexpr std::uint8_t kMsAbsent = 255;

  std::int16_t wi = 24;
  bool s2s = false;
  std::string en;
  double ex = 0;
  double di = 0;
  std::vector<std::string> ev;
  std::uint8_t ms = kMsAbsent;
  std::uint8_t mode = kModeNone;
  std::int32_t sk_conversion_val = 0;
  double sk_exp = 0;
  double freq = 0;
  double shouldSleepUntil = 0;

  // The highest value the rule may reach: 31 while the rule keeps the top bit for itself.
  std::int32_t cap() const { return (ms & 1) != 0 ? 63 : 31; }
  std::int64_t IncrementFunc(std::int64_t value) const { return value < cap() ? value : cap(); }

  // The bit an event name sets in events mode: the first place it holds in `ev`. Events run
  // on every in-app event, so the lookup is a hash, not a scan of the list.
  void indexEvents();
  std::int64_t indexOfEvent(std::string_view name) const;

  static std::string_view modeName(std::uint8_t mode);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>> eventIndex_;
};

}  // namespace trakelle
