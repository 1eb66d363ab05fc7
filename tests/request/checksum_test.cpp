#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "request/TKSDKChecksum.h"
#include "request/TKSDKServiceContract.h"

namespace trakelle {
namespace {

using Flags = TKSDKChecksum::SanityFlags;

// Undoes the state-word encoding with the contract's masks, independently of the encoder.
std::string decodeFlagWord(const std::string& hex) {
  // Each pair of hex digits is one byte, and the mask is picked by byte index, not digit index:
  // digits 0-1 use the even mask, 2-3 the odd one, 4-5 the even one again. The bound i + 1 < size
  // drops a lone last digit and stays correct for an empty string, where size - 1 would wrap.
  std::string word;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const unsigned byte = std::stoul(hex.substr(i, 2), nullptr, 16);
    const unsigned mask = (i / 2) % 2 == 0 ? contract::kFlagWordEvenMask : contract::kFlagWordOddMask;
    word.push_back(static_cast<char>(byte ^ mask));
  }
  return word;
}

TEST(TKSDKChecksumFlags, StateWordCarriesEachFlagInItsPlace) {
  struct Case {
    Flags flags;
    const char* word;
  };
  const Case cases[] = {
      {{false, false, false, true, false}, "s0&d0&j0&c1&d0"}, {{false, false, false, false, false}, "s0&d0&j0&c0&d0"},
      {{true, false, false, false, false}, "s1&d0&j0&c0&d0"}, {{false, true, false, false, false}, "s0&d1&j0&c0&d0"},
      {{false, false, true, false, false}, "s0&d0&j1&c0&d0"}, {{false, false, false, false, true}, "s0&d0&j0&c0&d1"},
      {{true, true, true, true, true}, "s1&d1&j1&c1&d1"},
  };
  for (const auto& c : cases) {
    const auto encoded = TKSDKChecksum::calculateV2SanityFlags(c.flags);
    EXPECT_EQ(encoded.size(), 28u);
    EXPECT_EQ(encoded.find_first_not_of("0123456789abcdef"), std::string::npos) << encoded;
    EXPECT_EQ(decodeFlagWord(encoded), c.word);
  }
}

TEST(TKSDKChecksumXor, SeveralStringsXorTogetherUpToTheShortest) {
  // Characters are combined by position: A^A gives 00 and B^C (0x42^0x43) gives 01.
  EXPECT_EQ(TKSDKChecksum::xorStrings({"AB", "AC"}), "0001");
  // The shortest string has one character, so only the first column counts: 0x61 ^ 0x61 ^ 0x7a =
  // 0x7a.
  EXPECT_EQ(TKSDKChecksum::xorStrings({"abc", "a", "zzzz"}), "7a");
  // An empty string makes the shortest length zero, so the result is empty whatever the others
  // hold.
  EXPECT_EQ(TKSDKChecksum::xorStrings({"abc", ""}), "");
  EXPECT_EQ(TKSDKChecksum::xorStrings({}), "");
  // Code units beyond one byte keep their low eight bits.
  EXPECT_EQ(TKSDKChecksum::xorStrings({"\xC4\x80", "\x01"}), "01");  // U+0100 ^ 0x01
}

// Expected digests were computed independently: HMAC-SHA256 keyed with the UID over the
// text with neighbouring UTF-16 code units swapped.
TEST(TKSDKChecksumValue, DigestOfSwappedMessageFollowedByStateWord) {
  const TKSDKChecksum checksum(TKSDKChecksum::Probes{});
  const Flags flags{};
  const auto word = TKSDKChecksum::calculateV2SanityFlags(flags);

  struct Case {
    const char* name;
    std::string timestamp, uid, systemVersion, firstLaunchDate, version, digest16;
  };
  const Case cases[] = {
      {"realistic", "1700000000.123456", "uid-1", "17.0", "2024-01-01_120000+0000", "6.14.3", "f71004c48d696be4"},
      // An odd-length message keeps its last character: "abcde" signs as "badce".
      {"oddLength", "cde", "k", "", "", "ab", "50a78e1dd7868639"},
      // Non-ASCII text swaps by UTF-16 code unit and the key is taken as UTF-8.
      {"nonAscii",
       "\xC3\xA9"
       "1",
       "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87",
       "\xC3\xBC"
       "2",
       "x", "", "49592b62a879791e"},
  };
  for (const auto& c : cases) {
    const auto value =
        checksum.calculateV2Value(c.timestamp, c.uid, c.systemVersion, c.firstLaunchDate, c.version, flags);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(value->size(), 44u) << c.name;
    EXPECT_EQ(*value, c.digest16 + word) << c.name;
  }
}

TEST(TKSDKChecksumValue, ChangesWithEveryBoundValue) {
  const TKSDKChecksum checksum(TKSDKChecksum::Probes{});
  // value() throws when there is no checksum. Comparing bare optionals instead would let the
  // equality check below pass on two failures.
  const auto of = [&](std::string ts, std::string uid, std::string sv, std::string fld) {
    return checksum.calculateV2Value(ts, uid, sv, fld, contract::kSDKVersion, {}).value();
  };
  const auto base = of("1700000000.000001", "uid", "17.0", "2024-01-01_120000+0000");
  // Repeating the same input must give the same value; without this, a checksum that varied at
  // random would pass all the inequality checks.
  EXPECT_EQ(base, of("1700000000.000001", "uid", "17.0", "2024-01-01_120000+0000"));
  EXPECT_NE(base, of("1700000000.000002", "uid", "17.0", "2024-01-01_120000+0000"));
  EXPECT_NE(base, of("1700000000.000001", "uie", "17.0", "2024-01-01_120000+0000"));
  EXPECT_NE(base, of("1700000000.000001", "uid", "17.1", "2024-01-01_120000+0000"));
  EXPECT_NE(base, of("1700000000.000001", "uid", "17.0", "2024-01-01_120001+0000"));
}

TEST(TKSDKChecksumValue, TextThatCannotBeSwappedHasNoChecksum) {
  const TKSDKChecksum checksum(TKSDKChecksum::Probes{});
  // A character outside the basic plane is two code units; the swap splits them.
  EXPECT_FALSE(checksum.calculateV2Value("\xF0\x9F\x98\x80", "u", "", "", "", {}));
  // The leading letter shifts the pairing, so the first half of the character changes places with
  // "a" and the second half is left apart from it. In the case above the two halves trade places
  // with each other.
  EXPECT_FALSE(checksum.calculateV2Value("a\xF0\x9F\x98\x80", "u", "", "", "", {}));
  // Bytes that are not UTF-8 have no code units to swap.
  EXPECT_FALSE(checksum.calculateV2Value("\xFF\xFE", "u", "", "", "", {}));
}

TEST(TKSDKChecksumBody, UsesBodyValuesProbesAndCounterFlag) {
  // Starts as true so that the check below also fails when the probe is never called.
  bool jailbreakAskedWithSkip = true;
  TKSDKChecksum::Probes probes;
  probes.isSimulator = [] { return true; };
  probes.isJailBroken = [&](bool skip) {
    jailbreakAskedWithSkip = skip;
    return true;
  };
  probes.isDebuggerAttached = [] { return true; };
  TKSDKChecksum checksum(probes);

  Value::Dictionary body = {{"timestamp", "1700000000.123456"},
                            {"uid", "uid-1"},
                            {"systemversion", "17.0"},
                            {"firstLaunchDate", "2024-01-01_120000+0000"},
                            {"other", 1}};
  // The second flag stays false since no probe is set for it, and the fourth is true because a
  // fresh checksum treats the counter as valid. The "other" entry of the body is not among the
  // arguments, so it must not affect the signature.
  const Flags expectedFlags{true, false, true, true, true};
  EXPECT_EQ(checksum.checksumForParameters(body),
            *checksum.calculateV2Value("1700000000.123456", "uid-1", "17.0", "2024-01-01_120000+0000",
                                       contract::kSDKVersion, expectedFlags));
  EXPECT_FALSE(jailbreakAskedWithSkip) << "signing never skips the advanced jailbreak checks";

  // Only the c entry may change; the three probe results stay as they were.
  checksum.setIsCounterValid(false);
  EXPECT_EQ(decodeFlagWord(checksum.checksumForParameters(body).substr(16)), "s1&d0&j1&c0&d1");

  // Replacing the probes with an empty set clears their flags, which shows that an unset probe
  // reads as false and that old probes are not kept.
  checksum.setProbes({});
  checksum.setIsCounterValid(true);
  EXPECT_EQ(decodeFlagWord(checksum.checksumForParameters(body).substr(16)), "s0&d0&j0&c1&d0");
}

TEST(TKSDKChecksumBody, MissingValuesCountAsEmptyAndUnswappableTextFallsBack) {
  const TKSDKChecksum checksum(TKSDKChecksum::Probes{});
  // The equality also needs default flags to have the counter marked valid, because that is what a
  // fresh checksum reports.
  EXPECT_EQ(checksum.checksumForParameters({{"uid", "u"}}),
            *checksum.calculateV2Value("", "u", "", "", contract::kSDKVersion, {}));
  EXPECT_EQ(checksum.checksumForParameters({{"uid", "u"}, {"systemversion", "\xF0\x9F\x98\x80"}}),
            contract::kFallbackChecksum);
}

// The device facts install their probes while the transport may be signing on another queue.
TEST(TKSDKChecksumBody, ProbesAndCounterFlagCanChangeWhileSigning) {
  TKSDKChecksum checksum(TKSDKChecksum::Probes{});
  const Value::Dictionary body = {{"timestamp", "1.0"}, {"uid", "u"}};
  std::vector<std::thread> signers;
  for (int t = 0; t < 4; ++t) {
    signers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const auto word = decodeFlagWord(checksum.checksumForParameters(body).substr(16));
        // Probes and counter flag are set by two separate calls, so a signer may see the new
        // probes with the old counter. All four combinations of s and c are therefore legal, while
        // d, j and the last d must stay 0.
        EXPECT_TRUE(word == "s0&d0&j0&c1&d0" || word == "s1&d0&j0&c1&d0" || word == "s0&d0&j0&c0&d0" ||
                    word == "s1&d0&j0&c0&d0")
            << word;
      }
    });
  }
  // The two periods differ so that the combinations mix: i = 0 sets the simulator probe with an
  // invalid counter, i = 2 sets it with a valid one, and i = 3 clears it with an invalid one.
  for (int i = 0; i < 200; ++i) {
    TKSDKChecksum::Probes probes;
    if (i % 2 == 0) probes.isSimulator = [] { return true; };
    checksum.setProbes(std::move(probes));
    checksum.setIsCounterValid(i % 3 != 0);
  }
  // The signers hold references to locals of this test, so they must end before it returns.
  for (auto& signer : signers) signer.join();
}

TEST(TKSDKChecksumContract, FallbackAndReferenceHaveTheAgreedShape) {
  const std::string fallback(contract::kFallbackChecksum);
  EXPECT_EQ(fallback.size(), 32u);
  EXPECT_EQ(fallback.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string reference(contract::kChecksumReference);
  // 64 hex digits, then five entries of two characters each. The length is asserted first because
  // substr throws when its start lies past the end.
  ASSERT_EQ(reference.size(), 64u + 5 * 2);
  EXPECT_EQ(reference.substr(0, 64).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(reference.substr(64), ";0;0;0;0;0");
}

}  // namespace
}  // namespace trakelle
