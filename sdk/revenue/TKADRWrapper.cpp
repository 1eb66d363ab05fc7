/*
 * Makes ad-network wrappers by type number and forwards selectors from a wrapper to the objects
 * listening behind it. A class must be registered with its factory before
 * wrapperWithAdNetworkType() can build it. Set the owner and the underlying delegates first, then
 * call setup(), which turns them into the target list that respondsToSelector() and
 * performSelector() walk; later changes take effect at the next setup(). Factories and adopted
 * protocols are shared by the whole process under one mutex, while each wrapper guards its own
 * owner and lists with another.
 */
#include "trakelle/TKADRWrapper.h"

#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <typeindex>

#include "platform/app/Runtime.h"
#include "platform/base/Platform.h"
#include "platform/data/Value.h"
#include "request/TKSDKError.h"
#include "trakelle/TKADRDelegate.h"
#include "trakelle/TKADREvent.h"
#include "trakelle/TrakelleAdRevenue.h"

namespace trakelle {

namespace {

// The position is the network type number, so reordering the names changes which class a stored or
// passed number picks.
constexpr std::array<const char*, 3> kWrapperClassNames = {"TKADRFacebookAudience", "TKUnityAdsWrapper",
                                                           "TrakelleAdRevenueAdMob"};

// The class registry hands out untyped objects; wrappers are made only by the factories
// registered here, so what comes back is known to be a wrapper.
struct WrapperClasses {
  std::mutex mutex;
  std::map<std::string, TKADRWrapper::Factory, std::less<>> factories;
  // Protocols adopted at run time, per wrapper class.
  std::map<std::type_index, std::set<std::string, std::less<>>> protocols;
};

WrapperClasses& wrapperClasses() {
  static auto* classes = new WrapperClasses();  // used until exit, from any thread
  return *classes;
}

}  // namespace

// Type 0 gives the first name and 2 the last; -1 and 3 give nothing.
std::optional<std::string> TKADRWrapper::classNameForAdNetworkType(std::int64_t type) {
  if (type < 0 || static_cast<std::size_t>(type) >= kWrapperClassNames.size()) return std::nullopt;
  return kWrapperClassNames[static_cast<std::size_t>(type)];
}

// The factory is stored before the runtime learns the name, so a thread that sees the class there
// also finds its factory. Registering a name again replaces the earlier factory.
void TKADRWrapper::registerWrapperClass(const std::string& className, Factory factory) {
  {
    auto& classes = wrapperClasses();
    std::lock_guard lock(classes.mutex);
    classes.factories.insert_or_assign(className, std::move(factory));
  }
  Platform::runtime().registerClass(className);
}

std::shared_ptr<TKADRWrapper> TKADRWrapper::wrapperWithAdNetworkType(std::int64_t type) {
  const auto name = classNameForAdNetworkType(type);
  if (!name || !Platform::runtime().hasClass(*name)) return nullptr;
  // The factory is copied out and run after the lock is released, because the mutex is not
  // recursive and a factory may itself register a class or adopt a protocol.
  Factory factory;
  {
    auto& classes = wrapperClasses();
    std::lock_guard lock(classes.mutex);
    const auto it = classes.factories.find(*name);
    if (it == classes.factories.end()) return nullptr;
    factory = it->second;
  }
  return factory ? factory() : nullptr;
}

std::shared_ptr<TKADRCallbackReceiver> TKADRWrapper::owner() const {
  std::lock_guard lock(mutex_);
  return owner_.lock();
}

void TKADRWrapper::setOwner(std::weak_ptr<TKADRCallbackReceiver> owner) {
  std::lock_guard lock(mutex_);
  owner_ = std::move(owner);
}

std::vector<std::shared_ptr<TKADRDelegate>> TKADRWrapper::underlyingDelegates() const {
  std::lock_guard lock(mutex_);
  return underlyingDelegates_;
}

void TKADRWrapper::setUnderlyingDelegates(std::vector<std::shared_ptr<TKADRDelegate>> delegates) {
  std::lock_guard lock(mutex_);
  underlyingDelegates_ = std::move(delegates);
}

// Works on copies so that interceptors and owner are called without the lock held. An interceptor
// becomes a target only if the owner conforms to the protocol it intercepts; with no living owner,
// none does.
void TKADRWrapper::setup() {
  std::vector<std::shared_ptr<TKADRDelegate>> interceptors;
  std::weak_ptr<TKADRCallbackReceiver> weakOwner;
  {
    std::lock_guard lock(mutex_);
    interceptors = underlyingDelegates_;
    weakOwner = owner_;
  }
  const auto owner = weakOwner.lock();
  std::vector<std::weak_ptr<TKADRCallbackReceiver>> targets;
  for (const auto& interceptor : interceptors) {
    if (!interceptor || !owner) continue;
    const std::string protocol = interceptor->interceptedProtocol();
    if (!owner->conformsToProtocol(protocol)) continue;
    std::printf("Found the right protocol: %s\n", protocol.c_str());
    targets.push_back(interceptor);
    std::printf("Protocol was added: %i\n", adoptProtocol(protocol) ? 1 : 0);
  }
  // The owner goes last, so interceptors hear a call before it and its answer is the one
  // performSelector() returns.
  targets.push_back(weakOwner);
  std::lock_guard lock(mutex_);
  // The whole list is replaced, so repeating setup() doesn't add a target twice. The entries are
  // weak: underlyingDelegates_ is what keeps the interceptors alive.
  delegates_ = std::move(targets);
}

// Keyed by the dynamic type, so wrappers of one class share their protocols. True only for the
// first adoption: a second wrapper of that class gets false.
bool TKADRWrapper::adoptProtocol(const std::string& protocol) {
  auto& classes = wrapperClasses();
  std::lock_guard lock(classes.mutex);
  return classes.protocols[std::type_index(typeid(*this))].insert(protocol).second;
}

bool TKADRWrapper::conformsToProtocol(std::string_view protocol) const {
  auto& classes = wrapperClasses();
  std::lock_guard lock(classes.mutex);
  const auto it = classes.protocols.find(std::type_index(typeid(*this)));
  return it != classes.protocols.end() && it->second.contains(protocol);
}

std::vector<std::weak_ptr<TKADRCallbackReceiver>> TKADRWrapper::targets() const {
  std::lock_guard lock(mutex_);
  return delegates_;
}

bool TKADRWrapper::handlesSelectorItself(std::string_view selector) const {
  (void)selector;
  return false;
}

// Reached from performSelector() only for selectors that handlesSelectorItself() claims, so the
// two must agree on which those are.
std::optional<Value> TKADRWrapper::performOwnSelector(std::string_view selector, const TKADRArguments& arguments) {
  (void)selector;
  (void)arguments;
  return std::nullopt;
}

bool TKADRWrapper::respondsToSelector(std::string_view selector) const {
  if (handlesSelectorItself(selector)) return true;
  for (const auto& weak : targets()) {
    if (const auto target = weak.lock(); target && target->respondsToSelector(selector)) return true;
  }
  return false;
}

// A selector the wrapper claims is not forwarded. Otherwise each living target that responds is
// called, and the last one's result stands even if empty: 1 from an interceptor and nothing from
// the owner gives nothing.
std::optional<Value> TKADRWrapper::performSelector(std::string_view selector, const TKADRArguments& arguments) {
  if (handlesSelectorItself(selector)) return performOwnSelector(selector, arguments);
  // Outside the lock: a target may call back into the wrapper.
  std::optional<Value> result;
  for (const auto& weak : targets()) {
    const auto target = weak.lock();
    if (!target || !target->respondsToSelector(selector)) continue;
    result = target->performSelector(selector, arguments);
  }
  return result;
}

void TKADRWrapper::logEventWithName(const std::optional<std::string>& actionName,
                                    const std::optional<std::string>& type, const std::optional<Value>& parameters,
                                    const std::optional<TKSDKError>& error) {
  const auto module = TrakelleAdRevenue::shared();
  // Before TrakelleAdRevenue::start() there is no module, and the event is dropped.
  if (!module) return;
  module->trackEvent(TKADREvent::eventWithName(AdReveueWrapperType(), actionName, type, parameters, error));
}

}  // namespace trakelle
