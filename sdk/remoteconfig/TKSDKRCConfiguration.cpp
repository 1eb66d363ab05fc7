/*
 * Turns the text of a configuration document into a version label, a type and the remote-debug
 * feature, and moves the result to and from a keyed archive. A document that cannot be used leaves
 * internal_ empty, which the lookups take as having no features. The archive holds the original
 * text and the feature's own archive; reading it back parses the text again through the same
 * constructor, then puts the stored feature in place of the rebuilt one.
 */
#include "remoteconfig/TKSDKRCConfiguration.h"

#include "platform/data/Format.h"
#include "platform/data/Json.h"
#include "platform/data/KeyedArchive.h"
#include "remoteconfig/TKSDKRCValueReading.h"
#include "remoteconfig/TKSDKRemoteDebugFeatureConfig.h"

namespace trakelle {

namespace {

constexpr std::string_view kParserErrorDomain = "NSCocoaErrorDomain";
constexpr std::int64_t kParserErrorCode = 3840;

TKSDKError serializeError(std::int64_t code, std::string_view message) {
  return TKSDKError::errorWithDomain(TKSDKError::kSerializeDomain, code, std::nullopt, std::string(message), nullptr);
}

}  // namespace

TKSDKRCConfiguration::TKSDKRCConfiguration(std::optional<std::string> data, double cdnConfigDate,
                                           std::optional<TKSDKError>* error) {
  // The caller's error is written only on failure; on success it keeps whatever it held before.
  const auto fail = [&](TKSDKError reason) {
    if (error != nullptr) *error = std::move(reason);
  };
  if (!data) {
    fail(serializeError(TKSDKError::Code::NilData, TKSDKError::Message::NilData));
  } else {
    auto parsed = parseJson(*data);
    if (!parsed) {
      fail(TKSDKError::errorWithDomain(
          kParserErrorDomain, kParserErrorCode, std::nullopt,
          "The data couldn't be read because it isn't in the correct format: " + parsed.error()->message, nullptr));
    } else if (parsed.value()->isArray()) {
      fail(serializeError(TKSDKError::Code::RootObjectIsArray, TKSDKError::Message::RootObjectIsArray));
    } else {
      internal_ = std::move(*parsed.value());
    }
  }

  if (internal_) {
    if (const Value* ver = internal_->find("ver"); ver != nullptr && ver->isString())
      version_ = *ver->getIf<std::string>();
  }
  // Only the prefix counts: "default-7" gives Default, while "7", a missing label or one that is
  // not a string gives Custom.
  configType_ = version_ && version_->starts_with("default") ? Default : Custom;

  if (internal_) {
    if (const Value* settings = featureSettings("r_debugger")) {
      remoteDebug_ = TKSDKRemoteDebugFeatureConfig::instantiate(*settings, cdnConfigDate);
    }
  }
  // Moved last because the parser reads it above. It is kept even when parsing failed, so
  // archived() can still store it.
  originalData_ = std::move(data);
}

const Value* TKSDKRCConfiguration::featureSettings(std::string_view name) const {
  if (!internal_) return nullptr;
  return rcvalue::featureSettings(internal_->find("features"), name);
}

// The limit is inclusive: with a maxCount of 5, launch 5 reports and launch 6 does not. Without
// the feature the answer is false.
bool TKSDKRCConfiguration::remoteDebugShouldReportFor(std::int64_t launchCount) const {
  return remoteDebug_ && remoteDebug_->maxCount() >= launchCount;
}

void TKSDKRCConfiguration::switchRCFeature(std::string_view name, bool isActive) {
  if (name == "r_debugger" && remoteDebug_) remoteDebug_->setIsActive(isActive);
}

std::string TKSDKRCConfiguration::description() const {
  const Value* features = internal_ ? internal_->find("features") : nullptr;
  return formatString("\nVersion: %@\nData: %@", version_, features ? std::optional<Value>(*features) : std::nullopt);
}

std::optional<Value::Data> TKSDKRCConfiguration::archived() const {
  KeyedArchive::Object object{std::string(kArchiveClassName), {}};
  if (originalData_) object.fields["originalData"] = Value::data(*originalData_);
  if (remoteDebug_) {
    const auto nested = remoteDebug_->archived();
    // A feature that cannot be archived fails the whole archive, so a document is not stored with
    // its feature silently dropped.
    if (!nested) return std::nullopt;
    object.fields["remoteDebugFeatureConfig"] = Value(*nested);
  }
  return KeyedArchive::archivedData(object);
}

std::shared_ptr<TKSDKRCConfiguration> TKSDKRCConfiguration::unarchived(const Value::Data& data) {
  const auto object = KeyedArchive::unarchivedObject(data, kArchiveClassName);
  if (!object) return nullptr;
  const auto original = object->fields.find("originalData");
  // The text is required, so an archive made from a configuration without data gives null here.
  if (original == object->fields.end() || !original->second.isData()) return nullptr;
  const auto& bytes = *original->second.getIf<Value::Data>();
  // The stored draw and values win over what rebuilding the document would decide now.
  auto configuration = std::make_shared<TKSDKRCConfiguration>(std::string(bytes.begin(), bytes.end()), 1, nullptr);
  // Drops the feature just rebuilt, and with it the only use of the placeholder date 1. If the
  // archive holds no feature, the configuration ends up without one, even where the document
  // describes it.
  configuration->remoteDebug_.reset();
  if (const auto nested = object->fields.find("remoteDebugFeatureConfig");
      nested != object->fields.end() && nested->second.isData()) {
    configuration->remoteDebug_ = TKSDKRemoteDebugFeatureConfig::unarchived(*nested->second.getIf<Value::Data>());
  }
  return configuration;
}

}  // namespace trakelle
