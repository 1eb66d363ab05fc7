// The per-request cost every launch and event pays before it reaches the network: sign the
// record, serialise its body to JSON and encrypt it with the developer key.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/data/Value.h"
#include "request/TKSDKEvent.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleAES128Crypto.h"

namespace trakelle {
namespace {

// A launch body as the pipeline hands it to the transport: the common fields, the launch
// fields, counters, identifiers, "deviceData" and "meta".
Value::Dictionary launchBody() {
  const Value::Dictionary deviceData = {
      {"device_model", "iPhone15,2"},
      {"osVersion", "99.9 (Build 99999)"},
      {"ram_size", "999"},
      {"cpu_type", "ARM64"},
      {"cpu_speed", "-1"},
      {"cpu_count", "9"},
      {"cpu_64bits", "true"},
      {"brightness", "0.500000"},
      {"dim", Value::Dictionary{{"x_px", 1179.0}, {"y_px", 2556.0}}},
  };
  const Value::Dictionary meta = {
      {"rc", Value::Dictionary{{"c_ver", "ios.6.14.3"}, {"latency", 112}, {"delay", 0}, {"res_code", 200}}},
      {"skad", Value::Dictionary{{"ver", 4}, {"rules", "1"}, {"cv", 0}}},
      {"host", Value::Dictionary{{"name", std::string(contract::kDefaultBaseDomain)}, {"prefix", "fekw08-"}}},
      {"first_launch", Value::Dictionary{{"init_to_fg", 21}, {"start_with_fg", 1}, {"net", Value::Array{104, 0}}}},
      {"gcd", Value::Dictionary{{"retries", 0}, {"timeout", 0}}},
      {"ddl", Value::Dictionary{{"status", "NOT_FOUND"}, {"timeout_value", 3000}}},
      {"payloadKeys", Value::Array{"deviceData", "meta", "cell"}},
      {"att", Value::Dictionary{{"status", "authorized"}}},
  };
  return {
      {"uid", "1700000000123-1234567890123456789"},
      {"serverApiVersion", "6.14"},
      {"prev_session_dur", 42},
      {"systemname", "iOS"},
      {"systemversion", "17.4.1"},
      {"model", "iPhone"},
      {"localizedmodel", "iPhone"},
      {"sc_o", "p"},
      {"reinstallCounter", "0"},
      {"originalTrakelleId", "1700000000123-1234567890123456789"},
      {"JBDevice", false},
      {"tk_events_api", "1"},
      {"cell", Value::Dictionary{{"mcc", "999"}, {"mnc", "99"}, {"ra", "tk_restricted"}}},
      {"platform", "iPhone15,2"},
      {"platformextension", "ios_unity"},
      {"sessioncounter", "12"},
      {"dev_key", "Xa8kP2vQm9LrT4wZ"},
      {"deviceData", deviceData},
      {"disk", "999/9999"},
      {"platform_extension_v2", Value::Dictionary{{"platform", "ios_unity"}, {"version", "2022.3.10f1"}}},
      {"timepassedsincelastlaunch", "3600"},
      {"open_referrer", ""},
      {"bundleIdentifier", "com.example.game"},
      {"vendorId", "5D8C8B9E-1F0A-4B7C-9E3D-2A6F4C8B1E7D"},
      {"currency", "USD"},
      {"bundleversion", "1042"},
      {"bundlename", "Example Game"},
      {"shortbundleversion", "3.2.1"},
      {"date1", "2024-01-01_120000+0000"},
      {"date2", "2024-01-01_115950+0000"},
      {"date3", "2024-01-01_120000+0000"},
      {"firstLaunchDate", "2024-01-01_120005+0000"},
      {"date1_2", "2024-01-01_120000+0000"},
      {"currentLanguage", "en-US"},
      {"currentCountrycode", "US"},
      {"timestamp", "1717171717.123456"},
      {"tk_timestamp", "1717171717123"},
      {"appUID", "player-8812"},
      {"wifi", false},
      {"eventvalue", ""},
      {"event", "Launched"},
      {"eventName", "Launched"},
      {"consent_data", Value::Dictionary{{"gdpr_applies", true}, {"ad_user_data", 1}, {"ad_personalization", 1}}},
      {"load_framework_result", 1},
      {"advertiserId", "6D92078A-8246-4BA4-AE5B-76104861E7DC"},
      {"advertiserIdEnabled", true},
      {"att_status", 3},
      {"meta", meta},
      {"partner_data", Value::Dictionary{}},
      {"counter", "12"},
      {"iaecounter", "37"},
      {"asa_data", "eyJhdHRyaWJ1dGlvbiI6dHJ1ZX0"},
      {"last_install_date", "2024-01-01_120000+0000"},
      {"brightness_set", true},
      {"tk_iad_data", Value::Dictionary{{"iad-attribution", "false"}}},
      {"sk_upcv", 7},
  };
}

// A first launch, the biggest body the client sends.
TKSDKEvent launchEvent() {
  // Each call allocates a dictionary of its own, so signing the event in one benchmark does not
  // alter the record another one starts from.
  return TKSDKEvent::eventWithParameters(std::make_shared<Value::Dictionary>(launchBody()), "",
                                         std::string(contract::kSDKVersion), 0x1900);
}

// One request's construction: sign, serialise, encrypt. The record is reused across
// iterations as a retried request would be: signing replaces the previous checksum.
void constructRequest(benchmark::State& state, bool cachedKey) {
  // The event is built outside the timed loop, so the cost of filling the dictionary is left out
  // of the result.
  auto event = launchEvent();
  // Both variants start from an empty key cache, whatever an earlier benchmark left in it. With
  // cachedKey true this is the only clearing, so just the first iteration starts without a cached
  // key.
  TrakelleAES128Crypto::clearKeyCache();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // This runs inside the timed loop, so the uncached figure includes the clearing itself as well
    // as the work of obtaining the key again.
    if (!cachedKey) TrakelleAES128Crypto::clearKeyCache();
    // Signing must come before data(), because the checksum is part of the record that is
    // serialised and then encrypted.
    event.sign();
    const auto json = event.data();
    const auto sealed = event.encryptWithData(json);
    if (!sealed) {
      // SkipWithError only marks the run as failed and does not leave the loop, so the break is
      // needed to keep the empty result from being dereferenced below.
      state.SkipWithError("encryption failed");
      break;
    }
    // Overwritten on each pass, so the counter reports the encrypted size from the last iteration,
    // or 0 if the first encryption failed.
    bytes = sealed->size();
    benchmark::DoNotOptimize(sealed->data());
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  // Counts top-level keys only, so "meta" with all its nested fields adds one. It is read after
  // the loop, when the record has already been signed.
  state.counters["body_keys"] = static_cast<double>(event.parameters()->size());
}

// The three stages on their own, to see where the time of the whole step goes.
void BM_RequestStage_Sign(benchmark::State& state) {
  auto event = launchEvent();
  for (auto _ : state) {
    event.sign();
    // Signing changes the event in place and returns nothing that is used here, so this makes the
    // compiler treat its memory writes as observable and keep them.
    benchmark::ClobberMemory();
  }
}

void BM_RequestStage_Serialize(benchmark::State& state) {
  auto event = launchEvent();
  // Signed once up front, so the serialised body carries its checksum as it does in
  // constructRequest, without the cost of signing being measured.
  event.sign();
  for (auto _ : state) {
    const auto json = event.data();
    benchmark::DoNotOptimize(json->data());
  }
}

void BM_RequestStage_EncryptCachedKey(benchmark::State& state) {
  auto event = launchEvent();
  event.sign();
  // The JSON is produced once and reused, which leaves encryption as the only stage in the loop.
  // The key cache is not cleared here, so later iterations can use the key from the first.
  const auto json = event.data();
  for (auto _ : state) {
    const auto sealed = event.encryptWithData(json);
    benchmark::DoNotOptimize(sealed->data());
  }
}

void BM_RequestConstruction_CachedKey(benchmark::State& state) { constructRequest(state, true); }
// Set against the cached variant, the extra time is what a request pays when its key is not in the
// cache.
void BM_RequestConstruction_UncachedKey(benchmark::State& state) { constructRequest(state, false); }

BENCHMARK(BM_RequestStage_Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestStage_Serialize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestStage_EncryptCachedKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestConstruction_CachedKey)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_RequestConstruction_UncachedKey)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace trakelle
