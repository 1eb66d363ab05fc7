#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/Value.h"

namespace trakelle {

// The request checksum ("cksm_v2"): binds the body's timestamp, system version and first
// launch date and this client's version to the client's UID, so the service can tell a
// request this client built from one pieced together elsewhere, and appends an encoded
// word of five device-state flags.
class TKSDKChecksum {
 public:
  // The device-state flags that go into the state word, in the order the word holds them.
  struct SanityFlags {
    bool isSimulator = false;
    bool isDevBuild = false;
    bool isJailBroken = false;
    bool isCounterValid = true;
    bool isDebuggerAttached = false;
  };

  // Where the flags come from at signing time. The simulator and development-build probes
  // are this class's own; the jailbreak and debugger probes belong to the device facts,
  // which install theirs with setProbes(). A probe left empty answers false.
  struct Probes {
    std::function<bool()> isSimulator;
    std::function<bool()> isDevelopmentBuild;
    std::function<bool(bool skipAdvancedJailbreakValidation)> isJailBroken;
    std::function<bool()> isDebuggerAttached;
  };
  static Probes defaultProbes();

  TKSDKChecksum();
  explicit TKSDKChecksum(Probes probes);
  TKSDKChecksum(const TKSDKChecksum&) = delete;
  TKSDKChecksum& operator=(const TKSDKChecksum&) = delete;

  static TKSDKChecksum& sharedManager();

  void setProbes(Probes probes);

  bool isCounterValid() const noexcept { return isCounterValid_.load(std::memory_order_relaxed); }
  void setIsCounterValid(bool valid) noexcept { isCounterValid_.store(valid, std::memory_order_relaxed); }

  // The 44-character checksum: 16 hex digits of the keyed digest, then the 28-digit state
  // word. Nothing when it cannot be computed: the swapped text would not be valid Unicode
  // (a character outside the basic plane split from its other half) or the digest failed.
  static std::optional<std::string> calculateV2Value(std::string_view timestamp, std::string_view uid,
                                                     std::string_view systemVersion, std::string_view firstLaunchDate,
                                                     std::string_view TKSDKVersion, const SanityFlags& flags);

  // The checksum of a request body for the given client version and flags: its
  // "timestamp", "uid", "systemversion" and "firstLaunchDate", absent ones as empty text.
  // Asks no probe, so the receiving side can recompute what a sender signed.
  static std::optional<std::string> calculateV2ValueForParameters(const Value::Dictionary& parameters,
                                                                  std::string_view TKSDKVersion,
                                                                  const SanityFlags& flags);

  // The encoded state word: 28 lowercase hex digits.
  static std::string calculateV2SanityFlags(const SanityFlags& flags);

  // One text: each UTF-16 code unit XORed with the even- or odd-position mask. Several
  // texts: the code units of all of them XORed together, up to the shortest length.
  // Either way two lowercase hex digits per position. (Named for what it does: `xor` is
  // reserved in C++.)
  static std::string xorStrings(std::initializer_list<std::string_view> strings);

  static bool isSimulator();
  static bool isDevelopmentBuild();

  // The "cksm_v2" value of a request body: the checksum of its "timestamp", "uid",
  // "systemversion" and "firstLaunchDate" (absent ones count as empty text) with this
  // client's version and the probes' current answers, or the agreed fallback when the
  // checksum cannot be computed. Never fails: a request is never held back for its checksum.
  std::string checksumForParameters(const Value::Dictionary& parameters) const;

 private:
  SanityFlags currentFlags() const;

  mutable std::mutex probesMutex_;
  std::shared_ptr<const Probes> probes_;
  std::atomic<bool> isCounterValid_{true};
};

}  // namespace trakelle
