#pragma once

#include <any>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace trakelle {

// The class registry. Optional companions (a social SDK, ad-network wrappers, an
// interoperability module, engine markers) are found by name at run time, so the host
// or the engine registers the names it brings, and factories for the ones the client
// may instantiate.
class Runtime {
 public:
  using Factory = std::function<std::shared_ptr<void>()>;

  void registerClass(std::string name);
  void unregisterClass(std::string_view name);
  bool hasClass(std::string_view name) const;

  void registerProtocol(std::string name);
  bool hasProtocol(std::string_view name) const;

  // Registering a factory registers the class name too.
  void registerFactory(std::string name, Factory factory);
  std::shared_ptr<void> make(std::string_view name) const;

  // Class methods of registered classes (selector -> implementation), for companions whose
  // class-level calls the client makes; the caller knows the implementation's type.
  void registerClassMethod(std::string className, std::string selector, std::any implementation);
  std::optional<std::any> classMethod(std::string_view className, std::string_view selector) const;

  // Forgets every name and factory (tests start from an empty process).
  void reset();

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> classes_;
  std::set<std::string, std::less<>> protocols_;
  std::unordered_map<std::string, Factory> factories_;
  std::unordered_map<std::string, std::any> classMethods_;  // "class selector"
};

}  // namespace trakelle
