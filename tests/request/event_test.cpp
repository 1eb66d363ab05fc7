#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/data/Json.h"
#include "request/TKSDKChecksum.h"
#include "request/TKSDKEvent.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleAES128Crypto.h"
#include "request/TrakelleDictionary.h"
#include "support/RecordingLogClient.h"

namespace trakelle {
namespace {

const std::string kVersion(contract::kSDKVersion);

TKSDKEvent::Parameters body(Value::Dictionary entries) {
  return std::make_shared<Value::Dictionary>(std::move(entries));
}

TEST(TrakelleDictionaryTest, NothingBecomesEmptyStringAndLaterWritesReplace) {
  // A missing value is stored as an empty string so that its key still appears, whereas an
  // explicit null stays null. The second write to "k" replaces "a" with 2, even though the type
  // differs.
  TrakelleDictionary d;
  d.setParameter(std::nullopt, "absent");
  d.setParameter(Value(nullptr), "null");
  d.setParameter(Value("a"), "k");
  d.setParameter(Value(2), "k");
  EXPECT_EQ(d.dict(), (Value::Dictionary{{"absent", ""}, {"null", nullptr}, {"k", 2}}));

  auto moved = std::move(d).dict();
  EXPECT_EQ(moved.size(), 3u);
}

TEST(TKSDKEventTest, ConstructionSharesTheBodyWithItsBuilder) {
  auto parameters = body({{"a", 1}});
  const auto event = TKSDKEvent::eventWithParameters(parameters, "", kVersion, 0x100);
  (*parameters)["b"] = 2;
  // Pointer equality: the event holds the same dictionary as its builder, so the entry added after
  // construction is part of the event too.
  EXPECT_EQ(event.parameters(), parameters);
  EXPECT_FALSE(event.isCopy());
  EXPECT_FALSE(event.filePath());

  // This form starts with an empty body, URL and version, which are present but blank. The file
  // path form below has none of the three, and the validity check treats the two differently.
  const auto single = TKSDKEvent::singleEventWithOptions(0x8000);
  ASSERT_TRUE(single.parameters());
  EXPECT_TRUE(single.parameters()->empty());
  EXPECT_EQ(single.URL(), "");
  EXPECT_EQ(single.SDKVersion(), "");
  EXPECT_EQ(single.options(), 0x8000u);

  const auto cached = TKSDKEvent::fromFilePath("/c/1.plist");
  EXPECT_EQ(cached.filePath(), "/c/1.plist");
  EXPECT_FALSE(cached.parameters());
  EXPECT_FALSE(cached.URL());
  EXPECT_FALSE(cached.SDKVersion());
  EXPECT_EQ(cached.options(), 0u);
}

TEST(TKSDKEventTest, CopyIsMarkedAndOwnsItsBody) {
  auto source = TKSDKEvent::eventWithParameters(body({{"a", 1}, {"deviceData", Value::Dictionary{{"x", 1}}}}), "u",
                                                kVersion, 0x1900);
  source.setFilePath("/c/1.plist");
  auto replay = source.copy();
  EXPECT_TRUE(replay.isCopy());
  EXPECT_FALSE(source.isCopy());
  EXPECT_EQ(replay.options(), 0x1900u);
  EXPECT_EQ(replay.URL(), "u");
  EXPECT_EQ(replay.SDKVersion(), kVersion);
  EXPECT_EQ(replay.filePath(), "/c/1.plist");
  EXPECT_EQ(*replay.parameters(), *source.parameters());
  EXPECT_NE(replay.parameters(), source.parameters());

  (*replay.parameters())["a"] = 2;
  (*replay.parameters())["counter"] = "5";
  EXPECT_EQ((*source.parameters())["a"], Value(1));
  EXPECT_FALSE(source.launchCnt());
}

TEST(TKSDKEventTest, BodyReadersEachReadTheirKey) {
  // Pairs each reader with its key through member function pointers, so a new reader needs just
  // one more row here.
  const std::pair<std::optional<Value> (TKSDKEvent::*)() const, const char*> readers[] = {
      {&TKSDKEvent::key, "dev_key"},
      {&TKSDKEvent::timestamp, "timestamp"},
      {&TKSDKEvent::bundleIdentifier, "bundleIdentifier"},
      {&TKSDKEvent::launchCnt, "counter"},
      {&TKSDKEvent::inAppCnt, "iaecounter"},
      {&TKSDKEvent::tkUID, "uid"},
      {&TKSDKEvent::systemVersion, "systemversion"},
      {&TKSDKEvent::firstLaunchDate, "firstLaunchDate"},
      {&TKSDKEvent::attStatus, "att_status"},
  };
  Value::Dictionary entries;
  // Each key gets a value that contains its own name, so a reader that looks up the wrong key
  // returns a visibly wrong text.
  for (const auto& [reader, key] : readers) entries[key] = std::string("v-") + key;
  const auto event = TKSDKEvent::eventWithParameters(body(entries), "", kVersion, 0x100);
  const auto empty = TKSDKEvent::singleEventWithOptions(0x100);
  const auto noBody = TKSDKEvent::fromFilePath("/x.plist");
  for (const auto& [reader, key] : readers) {
    EXPECT_EQ((event.*reader)(), Value(std::string("v-") + key)) << key;
    EXPECT_FALSE((empty.*reader)()) << key;
    EXPECT_FALSE((noBody.*reader)()) << key;
  }
}

TEST(TKSDKEventTest, UUIDIsSignedOptionsAndTimestampText) {
  EXPECT_EQ(TKSDKEvent::eventWithParameters(body({{"timestamp", "1700000000.123456"}}), "", kVersion, 0x900).UUID(),
            "2304-1700000000.123456");
  EXPECT_EQ(TKSDKEvent::eventWithParameters(body({{"timestamp", 12.5}}), "", kVersion, 0x80).UUID(), "128-12.5");
  EXPECT_EQ(TKSDKEvent::singleEventWithOptions(0x8000).UUID(), "32768-(null)");
  EXPECT_EQ(TKSDKEvent::singleEventWithOptions(std::numeric_limits<std::uint64_t>::max()).UUID(), "-1-(null)");
}

TEST(TKSDKEventTest, OnlyPlistRecordsOfThisVersionWithUrlAndBodyAreValid) {
  struct Case {
    const char* name;
    std::optional<std::string> filePath;
    std::optional<std::string> URL;
    bool hasBody;
    std::optional<std::string> version;
    bool valid;
  };
  // URL and body only have to be present: an empty URL and an empty dictionary both pass. The
  // version must match the current one exactly, so neither an older one nor an empty one does. In
  // "/c/.plist" the whole name is ".plist", which counts as a name without an extension.
  const Case cases[] = {
      {"cached", "/c/757382400.1234.plist", "", true, kVersion, true},
      {"replayMarkedUrl", "/c/1.plist", "https://x?replay", true, kVersion, true},
      {"otherExtension", "/c/1.json", "", true, kVersion, false},
      {"noExtension", "/c/plist", "", true, kVersion, false},
      {"hiddenName", "/c/.plist", "", true, kVersion, false},
      {"neverCached", std::nullopt, "", true, kVersion, false},
      {"noUrl", "/c/1.plist", std::nullopt, true, kVersion, false},
      {"noBody", "/c/1.plist", "", false, kVersion, false},
      {"olderClient", "/c/1.plist", "", true, "6.14.2", false},
      {"internalRequest", "/c/1.plist", "", true, "", false},
      {"noVersion", "/c/1.plist", "", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Starts with no body, URL or version, so each of them is there only if the row sets it.
    auto event = TKSDKEvent::fromFilePath("");
    event.setFilePath(c.filePath);
    event.setURL(c.URL);
    if (c.hasBody) event.setParameters(body({}));
    event.setSDKVersion(c.version);
    EXPECT_EQ(event.isValid(), c.valid) << c.name;
  }
}

TEST(TKSDKEventTest, SigningAddsChecksumAndReferenceAndResigningReplacesThem) {
  const TKSDKChecksum checksum(TKSDKChecksum::Probes{});
  auto event = TKSDKEvent::eventWithParameters(
      body({{"timestamp", "1.000000"}, {"uid", "u"}, {"systemversion", "17.0"}, {"firstLaunchDate", "d"}}), "",
      kVersion, 0x100);
  event.sign(checksum);
  const auto first = (*event.parameters())["cksm_v2"];
  EXPECT_EQ(first, Value(checksum.checksumForParameters(*event.parameters())));
  EXPECT_EQ((*event.parameters())["ref"], Value(contract::kChecksumReference));
  EXPECT_EQ(first.getIf<std::string>()->size(), 44u);

  (*event.parameters())["timestamp"] = "2.000000";
  event.sign(checksum);
  EXPECT_NE((*event.parameters())["cksm_v2"], first);
  EXPECT_EQ((*event.parameters())["cksm_v2"], Value(checksum.checksumForParameters(*event.parameters())));
  EXPECT_EQ(event.parameters()->size(), 6u);

  auto noBody = TKSDKEvent::fromFilePath("/x.plist");
  noBody.sign(checksum);  // nothing to sign, nothing to crash on
  EXPECT_FALSE(noBody.parameters());
}

TEST(TKSDKEventTest, DataIsTheBodyAsJsonAndLeavesTheBodyInPlace) {
  const Value::Dictionary entries = {
      {"dev_key", "k"}, {"counter", "3"}, {"deviceData", Value::Dictionary{{"cpu_type", "ARM64"}}}, {"wifi", false}};
  const auto event = TKSDKEvent::eventWithParameters(body(entries), "", kVersion, 0x100);
  const auto json = event.data();
  ASSERT_TRUE(json);
  const auto parsed = parseJson(std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed.value(), Value(entries));
  EXPECT_EQ(*event.parameters(), entries) << "serialising must not consume the body";
  EXPECT_EQ(event.data(), json);
}

TEST(TKSDKEventTest, BodiesJsonCannotCarryGiveNothingAndOneLogLine) {
  const Value::Dictionary bad[] = {
      {{"date", Value::date(0)}}, {{"data", Value::data("\x01")}},
      {{"nan", std::nan("")}},    {{"inf", std::numeric_limits<double>::infinity()}},
      {{"text", "\xFF\xFE"}},     {{"nested", Value::Dictionary{{"deep", Value::Array{Value::date(1)}}}}},
  };
  for (const auto& entries : bad) {
    auto log = RecordingLogClient::install();
    const auto event = TKSDKEvent::eventWithParameters(body(entries), "", kVersion, 0x100);
    EXPECT_FALSE(event.data());
    // (NaN is never equal to itself, so compare the keys.)
    ASSERT_EQ(event.parameters()->size(), 1u);
    EXPECT_EQ(event.parameters()->begin()->first, entries.begin()->first);
    EXPECT_EQ(log->textsContaining("[HTTP] Event sereliazation failure: -1\n").size(), 1u);
  }
  auto log = RecordingLogClient::install();
  EXPECT_FALSE(TKSDKEvent::fromFilePath("/x.plist").data());
  EXPECT_EQ(log->textsContaining("[HTTP] Event sereliazation failure").size(), 1u);
}

TEST(TKSDKEventTest, EncryptsWithTheBodysDeveloperKey) {
  // The key is taken from the event's own body, so the caller passes only the data to encrypt.
  const auto event = TKSDKEvent::eventWithParameters(body({{"dev_key", "devkey-1"}}), "", kVersion, 0x100);
  const auto plain = event.data();
  const auto sealed = event.encryptWithData(plain);
  ASSERT_TRUE(sealed);
  const auto opened = TrakelleAES128Crypto::decrypt(*sealed, "devkey-1");
  EXPECT_EQ(opened, plain);
  // With the wrong key the padding still checks out about once in 256 tries: what must
  // never come out is the body.
  EXPECT_NE(TrakelleAES128Crypto::decrypt(*sealed, "devkey-2"), plain);

  // A body that could not be serialised goes out as the agreed one-byte marker.
  EXPECT_EQ(event.encryptWithData(std::nullopt), TKSDKEvent::Bytes{0xFF});
}

TEST(TKSDKEventTest, WithoutADeveloperKeyNothingIsEncryptedOrSent) {
  auto log = RecordingLogClient::install();
  // Valid data, so a refusal below can only come from the developer key, which is absent, empty,
  // or has no body to be read from.
  const TKSDKEvent::Bytes data{'{', '}'};
  EXPECT_FALSE(TKSDKEvent::singleEventWithOptions(0x100).encryptWithData(data));
  EXPECT_FALSE(TKSDKEvent::eventWithParameters(body({{"dev_key", ""}}), "", kVersion, 0x100).encryptWithData(data));
  EXPECT_FALSE(TKSDKEvent::fromFilePath("/x.plist").encryptWithData(data));
  for (const auto& entry : log->entries()) EXPECT_EQ(entry.flag, 2u) << entry.text;
  // One line for each of the three attempts and nothing else.
  EXPECT_EQ(log->entries().size(), 3u);
}

}  // namespace
}  // namespace trakelle
