/*
 * Holds one ad event as an unchanging record and renders it as a dictionary or as JSON text. The
 * fields are moved once into a shared const block, so copying an event copies a pointer and not
 * the payload. toString builds on toDictionary, so both show the same keys.
 */
#include "trakelle/TKADREvent.h"

#include "platform/data/Json.h"
#include "platform/data/Value.h"
#include "request/TKSDKError.h"

namespace trakelle {

struct TKADREvent::Fields {
  std::optional<std::string> name;
  std::optional<std::string> actionName;
  std::optional<std::string> eventType;
  std::optional<Value> parameters;
  std::optional<TKSDKError> error;
};

TKADREvent TKADREvent::eventWithName(std::optional<std::string> name, std::optional<std::string> actionName,
                                     std::optional<std::string> eventType, std::optional<Value> parameters,
                                     std::optional<TKSDKError> error) {
  return TKADREvent(std::move(name), std::move(actionName), std::move(eventType), std::move(parameters),
                    std::move(error));
}

TKADREvent::TKADREvent(std::optional<std::string> name, std::optional<std::string> actionName,
                       std::optional<std::string> eventType, std::optional<Value> parameters,
                       std::optional<TKSDKError> error)
    : fields_(std::make_shared<const Fields>(Fields{std::move(name), std::move(actionName), std::move(eventType),
                                                    std::move(parameters), std::move(error)})) {}

TKADREvent::~TKADREvent() = default;
TKADREvent::TKADREvent(const TKADREvent&) = default;
TKADREvent& TKADREvent::operator=(const TKADREvent&) = default;

// The three text accessors return references into the shared block, valid while some copy of the
// event lives; parameters and error return copies.
const std::optional<std::string>& TKADREvent::name() const { return fields_->name; }
const std::optional<std::string>& TKADREvent::actionName() const { return fields_->actionName; }
const std::optional<std::string>& TKADREvent::eventType() const { return fields_->eventType; }
std::optional<Value> TKADREvent::parameters() const { return fields_->parameters; }
std::optional<TKSDKError> TKADREvent::error() const { return fields_->error; }

Value TKADREvent::toDictionary() const {
  Value::Dictionary dictionary;
  // An absent field leaves its key out instead of writing a null, while a present but empty string
  // is kept.
  if (fields_->name) dictionary["name"] = *fields_->name;
  if (fields_->actionName) dictionary["action_name"] = *fields_->actionName;
  if (fields_->eventType) dictionary["event_type"] = *fields_->eventType;
  if (fields_->parameters) dictionary["payload"] = *fields_->parameters;
  // The error goes as what JSON can carry of it.
  if (const auto& error = fields_->error) {
    dictionary["error"] = Value::Dictionary{
        {"domain", error->domain()},
        {"code", error->code()},
        {"description", error->localizedDescription().value_or(error->description())},
    };
  }
  return Value(std::move(dictionary));
}

std::string TKADREvent::toString() const {
  auto json = toJson(toDictionary());
  // An empty string means the payload held something JSON cannot carry; an event with no fields
  // still gives an empty object.
  return json ? *json.text() : std::string();
}

}  // namespace trakelle
