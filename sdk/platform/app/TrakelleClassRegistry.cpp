/*
 * Passes each call on to the single Runtime that Platform hands out and keeps no state of its own,
 * so a name registered here is seen by any code that asks Platform::runtime().
 */
#include "trakelle/TrakelleClassRegistry.h"

#include "platform/app/Runtime.h"
#include "platform/base/Platform.h"

namespace trakelle {

void TrakelleClassRegistry::registerClass(std::string name) { Platform::runtime().registerClass(std::move(name)); }

void TrakelleClassRegistry::unregisterClass(std::string_view name) { Platform::runtime().unregisterClass(name); }

bool TrakelleClassRegistry::hasClass(std::string_view name) { return Platform::runtime().hasClass(name); }

void TrakelleClassRegistry::registerClassMethod(std::string className, std::string selector, std::any implementation) {
  Platform::runtime().registerClassMethod(std::move(className), std::move(selector), std::move(implementation));
}

}  // namespace trakelle
