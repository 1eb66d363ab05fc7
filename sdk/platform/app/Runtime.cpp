/*
 * A registry, looked up by name, of classes, protocols, factories and class methods. One mutex
 * guards all four tables. Registering a factory or a class method also registers its class, and
 * unregistering a class removes its factory and methods too, so the tables stay in step.
 */
#include "platform/app/Runtime.h"

#include "platform/base/Platform.h"

namespace trakelle {

void Runtime::registerClass(std::string name) {
  std::lock_guard lock(mutex_);
  classes_.insert(std::move(name));
}

void Runtime::unregisterClass(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = classes_.find(name); it != classes_.end()) classes_.erase(it);
  factories_.erase(std::string(name));
  // Method keys are the class name, a space and the selector. Removing "Foo" drops "Foo start" but
  // keeps "FooBar start", whose next character is not a space. The size test keeps the index in
  // range.
  std::erase_if(classMethods_, [&](const auto& entry) {
    return entry.first.size() > name.size() && entry.first.starts_with(name) && entry.first[name.size()] == ' ';
  });
}

bool Runtime::hasClass(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return classes_.contains(name);
}

void Runtime::registerProtocol(std::string name) {
  std::lock_guard lock(mutex_);
  protocols_.insert(std::move(name));
}

bool Runtime::hasProtocol(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return protocols_.contains(name);
}

void Runtime::registerFactory(std::string name, Factory factory) {
  std::lock_guard lock(mutex_);
  // Copies the name, since the next line moves it away.
  classes_.insert(name);
  factories_[std::move(name)] = std::move(factory);
}

std::shared_ptr<void> Runtime::make(std::string_view name) const {
  Factory factory;
  {
    std::lock_guard lock(mutex_);
    auto it = factories_.find(std::string(name));
    if (it == factories_.end()) return nullptr;
    // A copy, so the factory stays usable if another thread unregisters or replaces it once the
    // lock is gone.
    factory = it->second;
  }
  // Outside the lock: a factory may itself consult the registry.
  return factory ? factory() : nullptr;
}

void Runtime::registerClassMethod(std::string className, std::string selector, std::any implementation) {
  std::lock_guard lock(mutex_);
  // The key must be built before className is moved into classes_. Registering the same pair again
  // replaces the implementation.
  classMethods_[className + " " + selector] = std::move(implementation);
  classes_.insert(std::move(className));
}

std::optional<std::any> Runtime::classMethod(std::string_view className, std::string_view selector) const {
  std::lock_guard lock(mutex_);
  // An unknown class and an unknown selector both give nullopt.
  if (!classes_.contains(className)) return std::nullopt;
  const auto it = classMethods_.find(std::string(className) + " " + std::string(selector));
  if (it == classMethods_.end()) return std::nullopt;
  return it->second;
}

void Runtime::reset() {
  std::lock_guard lock(mutex_);
  classMethods_.clear();
  classes_.clear();
  protocols_.clear();
  factories_.clear();
}

Runtime& Platform::runtime() {
  static auto* runtime = new Runtime();  // immortal: engines register from static initialisers
  return *runtime;
}

}  // namespace trakelle
