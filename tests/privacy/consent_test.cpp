#include <gtest/gtest.h>

#include <string>

#include "platform/storage/UserDefaults.h"
#include "privacy/TKDMAService.h"
#include "privacy/TKSDKPartnerData.h"
#include "privacy/TKSDKSharingFilter.h"
#include "storage/TKSDKUserDefaultsStorage.h"
#include "support/RecordingLogClient.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

// A TC string built field by field with the TCF v2 core-segment encoding (version 2, CMP
// 300 version 2, consent language EN, vendor list 150, policy version 4, purposes 1-4, 7,
// 9, 10, publisher country DE, a few vendors), base64url without padding, as a consent
// platform stores it.
constexpr const char* kTCString = "CPXegUAPXegUAEsACBENCWEgAPLAAELAAAYgAGMEQAIAIAA";

// The consent platform's defaults and the client's store, each its own file.
class ConsentTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the directory must exist before the
  // stores open their files in it and outlast them, and the service needs both stores ready.
  ScopedTempContainer container;
  std::shared_ptr<UserDefaults> platform = UserDefaults::open(container.directory().join("platform.plist"));
  std::shared_ptr<TKSDKUserDefaultsStorage> storage =
      std::make_shared<TKSDKUserDefaultsStorage>(UserDefaults::open(container.directory().join("client.plist")));
  TKDMAService service{storage, platform};

  // Gives a null Value when there is no fragment or no "tcf" entry, so a comparison with the
  // expected dictionary fails cleanly instead of dereferencing nothing.
  Value tcf() {
    const auto fragment = service.getDMAData();
    if (!fragment || !fragment->isDictionary()) return Value();
    const auto& entries = *fragment->getIf<Value::Dictionary>();
    const auto it = entries.find("tcf");
    return it == entries.end() ? Value() : it->second;
  }
};

// The platform's values alone are not enough, even with the GDPR flag at 1 and a TC string
// present: neither collection nor manual consent has been switched on.
TEST_F(ConsentTest, NoFragmentUntilCollectionIsOnOrConsentIsGiven) {
  platform->setInteger(1, TKDMAService::kGdprAppliesKey);
  platform->setString(kTCString, TKDMAService::kTCStringKey);
  EXPECT_FALSE(service.getDMAData());
  EXPECT_FALSE(service.getDMAAutomaticData());
}

TEST_F(ConsentTest, TCFValuesAsThePlatformStoredThem) {
  service.setShouldCollectConsentData(true);
  // Nothing stored: every number -1 and no TC string.
  EXPECT_EQ(tcf(), Value(Value::Dictionary{{"cmp_sdk_id", -1},
                                           {"cmp_sdk_version", -1},
                                           {"policy_version", -1},
                                           {"gdpr_applies", -1},
                                           {"tcstring", ""}}));

  platform->setInteger(300, TKDMAService::kCmpSdkIDKey);
  platform->setInteger(2, TKDMAService::kCmpSdkVersionKey);
  platform->setInteger(4, TKDMAService::kPolicyVersionKey);
  platform->setString(kTCString, TKDMAService::kTCStringKey);
  struct Case {
    const char* name;
    Value gdprApplies;
    const char* tcString;
  };
  // The TC string speaks only where the GDPR applies, said as the number 1.
  for (const Case& c : {Case{"applies", Value(1), kTCString}, Case{"does not apply", Value(0), ""},
                        Case{"stored as true", Value(true), kTCString}, Case{"1 as text", Value("1"), ""}}) {
    SCOPED_TRACE(c.name);
    // Stored with its own type, because the type decides: true counts as 1 and lets the TC string
    // through, while the text "1" does not. The flag itself is passed on as stored in each case,
    // whether 0, true or "1".
    platform->setObject(c.gdprApplies, TKDMAService::kGdprAppliesKey);
    EXPECT_EQ(tcf(), Value(Value::Dictionary{{"cmp_sdk_id", 300},
                                             {"cmp_sdk_version", 2},
                                             {"policy_version", 4},
                                             {"gdpr_applies", c.gdprApplies},
                                             {"tcstring", c.tcString}}));
  }
}

TEST_F(ConsentTest, MisfiledTCFValuesNeverBreakTheRequest) {
  service.setShouldCollectConsentData(true);
  platform->setInteger(1, TKDMAService::kGdprAppliesKey);
  platform->setString("300", TKDMAService::kCmpSdkIDKey);                          // text: passed on as stored
  platform->setObject(Value(Value::Data{1, 2}), TKDMAService::kCmpSdkVersionKey);  // no JSON form: absent
  platform->setObject(Value(Value::Array{Value(4)}), TKDMAService::kPolicyVersionKey);
  platform->setInteger(12345, TKDMAService::kTCStringKey);  // a number where text belongs
  EXPECT_EQ(tcf(), Value(Value::Dictionary{{"cmp_sdk_id", "300"},
                                           {"cmp_sdk_version", -1},
                                           {"policy_version", -1},
                                           {"gdpr_applies", 1},
                                           {"tcstring", ""}}));

  auto log = RecordingLogClient::install();
  platform->setString(std::string(1024 * 1024, 'C'), TKDMAService::kTCStringKey);
  EXPECT_EQ(tcf().getIf<Value::Dictionary>()->at("tcstring"), Value(""));
  EXPECT_EQ(log->textsContaining("`IABTCF_TCString` ignored: 1048576 bytes").size(), 1u);
}

TEST_F(ConsentTest, ManualConsentBesideTheTCFValuesAndAcrossLaunches) {
  struct Case {
    TKSDKManualConsent consent;
    Value::Dictionary manual;
  };
  for (const Case& c :
       {Case{{false, true, true}, {{"gdpr_applies", false}}},
        Case{{true, true, false},
             {{"gdpr_applies", true}, {"ad_user_data_enabled", true}, {"ad_personalization_enabled", false}}}}) {
    service.setManualConsentData(c.consent);
    EXPECT_EQ(service.getDMAData(), Value(Value::Dictionary{{"manual", c.manual}}));
  }
  service.setShouldCollectConsentData(true);
  const auto both = service.getDMAData();
  ASSERT_TRUE(both && both->isDictionary());
  EXPECT_EQ(both->getIf<Value::Dictionary>()->size(), 2u);

  // Another launch: a new service over the same store still has the consent.
  TKDMAService relaunched(storage, platform);
  EXPECT_EQ(relaunched.getDMAManualData(), (TKSDKManualConsent{true, true, false}));
}

TEST(SharingFilterTest, KeepsValidIdentifiersLowerCased) {
  using Filter = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    Filter given;
    Filter expected;
  };
  const std::string longest(45, 'p');
  const std::string tooLong(46, 'p');
  std::string accented45;
  for (int i = 0; i < 45; ++i) accented45 += "\u00e9";
  std::string astral45;  // MATHEMATICAL BOLD SMALL A, two UTF-16 units each
  for (int i = 0; i < 45; ++i) astral45 += "\U0001D41A";
  std::string dottedCapitals45, dottedLower45;  // each lower-cases to "i" and a combining dot
  for (int i = 0; i < 45; ++i) dottedCapitals45 += "\u0130", dottedLower45 += "i\u0307";
  for (const Case& c : {
           Case{"valid, hyphenated dropped", Filter({"partner_1", "partner-2"}), Filter({"partner_1"})},
           Case{"ALL wins over the rest", Filter({"network_a", "ALL", "bad-one"}), Filter({"all"})},
           Case{"duplicates kept, both lower case", Filter({"Network", "network"}), Filter({"network", "network"})},
           Case{"45 characters kept", Filter({longest}), Filter({longest})},
           Case{"46 characters only: cleared", Filter({tooLong}), std::nullopt},
           // Letters and digits of every script count, lower-cased; an emoji is no letter.
           Case{"letters and digits of any script kept", Filter({"CAFÉ", "网络", "\u0661\u0662", "Δelta_\u0967"}),
                Filter({"café", "网络", "\u0661\u0662", "δelta_\u0967"})},
           Case{"a combining accent is part of the word", Filter({"cafe\u0301"}), Filter({"cafe\u0301"})},
           // Marks of every script are word characters: a virama, a tone mark, a selector.
           Case{"marks of any script kept", Filter({"\u0939\u093F\u0928\u094D\u0926\u0940", "\u0E01\u0E48", "a\uFE0F"}),
                Filter({"\u0939\u093F\u0928\u094D\u0926\u0940", "\u0E01\u0E48", "a\uFE0F"})},
           Case{"symbols dropped", Filter({"net\xF0\x9F\x98\x80", "a b", "x\xFFy", "ok"}), Filter({"ok"})},
           Case{"not UTF-8 or a line end dropped", Filter({"a\xED\xA0\x80", "\xC1\x81", "net\n", "ok"}),
                Filter({"ok"})},
           // Lower case as the platform's strings make it: whole words, not letter by letter.
           Case{"dotted capital I and a final sigma", Filter({"\u0130stanbul", "\u03A3\u0391\u03A3"}),
                Filter({"i\u0307stanbul", "\u03C3\u03B1\u03C2"})},
           Case{"45 dotted capitals kept though lower case is longer", Filter({dottedCapitals45}),
                Filter({dottedLower45})},
           Case{"45 accented letters kept", Filter({accented45}), Filter({accented45})},
           Case{"46 accented letters cleared", Filter({accented45 + "\u00e9"}), std::nullopt},
           // The platform's pattern counts characters, even for letters beyond the basic
           // plane that its strings hold as two UTF-16 units.
           Case{"45 letters beyond the basic plane kept", Filter({astral45}), Filter({astral45})},
           Case{"46 letters beyond the basic plane cleared", Filter({astral45 + "a"}), std::nullopt},
           Case{"empty identifier dropped", Filter({"", "a"}), Filter({"a"})},
           Case{"empty list clears", Filter(std::vector<std::string>{}), std::nullopt},
           Case{"nothing clears", std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TKSDKSharingFilter::filtered(c.given), c.expected);
  }
}

// {"k": "xx…"} whose JSON text is `length` characters long.
Value partnerInfoOfLength(std::size_t length) {
  // The framing {"k":""} takes 8 characters, so a length of 1000 leaves 992 for the x's. The
  // length must be at least 8, since the unsigned subtraction would wrap round below that.
  const std::size_t overhead = std::string(R"({"k":""})").size();
  return Value(Value::Dictionary{{"k", std::string(length - overhead, 'x')}});
}

TEST(PartnerDataTest, LimitIsOneThousandCharactersOfJSON) {
  auto log = RecordingLogClient::install();
  // Starts without a value; the first accepted call creates the table with its "partnerData" and
  // "error" dictionaries.
  std::optional<Value::Dictionary> table;
  TKSDKPartnerData::set(table, "at_limit", partnerInfoOfLength(1000));
  TKSDKPartnerData::set(table, "over_limit", partnerInfoOfLength(1001));
  ASSERT_TRUE(table);
  const auto& data = *table->at("partnerData").getIf<Value::Dictionary>();
  const auto& errors = *table->at("error").getIf<Value::Dictionary>();
  EXPECT_EQ(data.at("at_limit"), partnerInfoOfLength(1000));
  EXPECT_FALSE(data.contains("over_limit"));
  // The entry over the limit goes into the error dictionary under the same partner, with its
  // measured length of 1001.
  EXPECT_EQ(errors.at("over_limit"), Value(Value::Dictionary{{"error", "limit_exceeded: 1001"}}));
  EXPECT_EQ(log->textsContaining("Partner info should not contain more than 1000 characters").size(), 1u);

  // Characters, not bytes: 998 two-byte letters fit.
  std::string wide;
  // The loop adds 992 letters, which with the 8 characters of framing make exactly 1000
  // characters. Counted as UTF-8 bytes it would be 1984 + 8 = 1992 and would be refused.
  for (int i = 0; i < 1000 - 8; ++i) wide += "é";
  TKSDKPartnerData::set(table, "wide", Value(Value::Dictionary{{"k", wide}}));
  EXPECT_TRUE(table->at("partnerData").getIf<Value::Dictionary>()->contains("wide"));
}

TEST(PartnerDataTest, SettingAgainReplacesAndNothingRemoves) {
  std::optional<Value::Dictionary> table;
  TKSDKPartnerData::set(table, "p", partnerInfoOfLength(1001));
  TKSDKPartnerData::set(table, "q", Value(Value::Dictionary{{"id", 7}}));
  // Passing nothing for "p" clears the error left by its oversized data and leaves "q" alone. The
  // emptied error dictionary stays in the table.
  TKSDKPartnerData::set(table, "p", std::nullopt);
  EXPECT_EQ(table, (Value::Dictionary{{"partnerData", Value::Dictionary{{"q", Value::Dictionary{{"id", 7}}}}},
                                      {"error", Value::Dictionary{}}}));
  // An empty dictionary removes the partner's data as well, so no empty entry is stored for it.
  TKSDKPartnerData::set(table, "q", Value(Value::Dictionary{}));
  EXPECT_EQ(table, (Value::Dictionary{{"partnerData", Value::Dictionary{}}, {"error", Value::Dictionary{}}}));
}

TEST(PartnerDataTest, RefusedInputIsLoggedAndLeavesTheTableUsable) {
  auto log = RecordingLogClient::install();
  std::optional<Value::Dictionary> table;
  TKSDKPartnerData::set(table, std::nullopt, Value(Value::Dictionary{{"a", 1}}));
  TKSDKPartnerData::set(table, "", Value(Value::Dictionary{{"a", 1}}));
  // A call without a usable partner identifier is turned away before the table is created.
  EXPECT_FALSE(table);
  EXPECT_EQ(log->textsContaining("`partnerId` is empty or `nil`").size(), 2u);

  // No JSON form (bytes, a date) or not a dictionary at all: nothing stored, no error entry.
  TKSDKPartnerData::set(table, "bytes", Value(Value::Dictionary{{"blob", Value::Data{0xFF}}}));
  TKSDKPartnerData::set(table, "text", Value("not a dictionary"));
  // Here the table does come into being, with both dictionaries empty: the partner identifiers
  // were fine and only the data was refused. Unlike exceeding the limit, these refusals show only
  // in the log.
  EXPECT_EQ(table, (Value::Dictionary{{"partnerData", Value::Dictionary{}}, {"error", Value::Dictionary{}}}));
  EXPECT_EQ(log->textsContaining("Partner info cannot be written as JSON").size(), 1u);
  EXPECT_EQ(log->textsContaining("Partner info should be a dictionary").size(), 1u);
}

}  // namespace
}  // namespace trakelle
