#pragma once

#include <optional>
#include <string>

#include "platform/data/Value.h"

namespace trakelle {

// The builder the common request body is assembled in. Every field set through it is
// present in the body even when its source had nothing to give (it then carries the empty
// string), which is what the service expects of the fixed part of a body; fields added to
// a record's parameters directly are simply left out when absent.
class TrakelleDictionary {
 public:
  TrakelleDictionary() = default;

  void setParameter(std::optional<Value> value, std::string key);

  const Value::Dictionary& dict() const& noexcept { return dict_; }
  Value::Dictionary& dict() & noexcept { return dict_; }
  // Lets the finished body move into a record without copying every entry.
  Value::Dictionary dict() && noexcept { return std::move(dict_); }
  void setDict(Value::Dictionary dict) noexcept { dict_ = std::move(dict); }

 private:
  Value::Dictionary dict_;
};

}  // namespace trakelle
