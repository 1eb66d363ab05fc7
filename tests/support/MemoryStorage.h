#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/Value.h"
#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

// A store that keeps its values in memory, for code that needs only the plain reads and
// writes (the archive helpers are the protocol's own). It counts its writes.
class MemoryStorage : public TKSDKStorageProtocol {
 public:
  std::optional<std::string> stringForKey(std::string_view key) override {
    auto v = find(key);
    return v ? v->asString() : std::nullopt;
  }
  double doubleForKey(std::string_view key) override {
    auto v = find(key);
    // A missing key and a value that does not convert both read as 0; objectForKey tells them
    // apart.
    return v ? v->asDouble().value_or(0) : 0;
  }
  std::int64_t integerForKey(std::string_view key) override {
    auto v = find(key);
    return v ? v->asInt64().value_or(0) : 0;
  }
  std::optional<Value::Dictionary> dictionaryForKey(std::string_view key) override {
    auto v = find(key);
    // Checked first because getIf is dereferenced on the next line.
    if (!v || !v->isDictionary()) return std::nullopt;
    return *v->getIf<Value::Dictionary>();
  }
  bool boolForKey(std::string_view key) override {
    auto v = find(key);
    return v && v->asBool().value_or(false);
  }
  std::optional<Value> objectForKey(std::string_view key) override { return find(key); }
  void setString(std::optional<std::string> value, std::string_view key) override {
    // No value means removal, so setting nothing and calling removeKey have the same effect.
    put(key, value ? std::optional<Value>(Value(*value)) : std::nullopt);
  }
  void setDouble(double value, std::string_view key) override { put(key, Value(value)); }
  void setInteger(std::int64_t value, std::string_view key) override { put(key, Value(value)); }
  void setDictionary(std::optional<Value::Dictionary> value, std::string_view key) override {
    put(key, value ? std::optional<Value>(Value(*value)) : std::nullopt);
  }
  void setBool(bool value, std::string_view key) override { put(key, Value(value)); }
  void setObject(std::optional<Value> value, std::string_view key) override { put(key, std::move(value)); }
  void removeKey(std::string_view key) override { put(key, std::nullopt); }
  std::string description() const override { return "<MemoryStorage>"; }

  std::size_t writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  // Returns a copy, so the caller's value stays valid when another thread replaces or erases the
  // entry.
  std::optional<Value> find(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void put(std::string_view key, std::optional<Value> value) {
    std::lock_guard lock(mutex_);
    // Counts calls, not changes: storing an equal value or removing an absent key adds one too.
    // Setting a key twice and then removing it twice makes four writes.
    ++writes_;
    if (value) {
      values_[std::string(key)] = std::move(*value);
    } else if (auto it = values_.find(key); it != values_.end()) {
      values_.erase(it);
    }
  }
  // Mutable so that the const writes() can lock it.
  mutable std::mutex mutex_;
  Value::Dictionary values_;
  std::size_t writes_ = 0;
};

}  // namespace trakelle
