/*
 * Logs a failed check at Fault level with its file and line, then aborts unless NDEBUG is defined,
 * in which case it returns to the caller.
 */
#include "platform/base/Assert.h"

#include <cstdlib>
#include <string>

#include "platform/base/Platform.h"
#include "platform/base/SystemLog.h"

namespace trakelle {

void assertionFailure(std::string_view message, const char* file, int line) {
  std::string text = "Assertion failure: ";
  text.append(message).append(" (").append(file).append(":").append(std::to_string(line)).append(")");
  Platform::systemLog()->write("com.trakelle.lib", "Assert", SystemLogLevel::Fault, text);
#ifndef NDEBUG
  std::abort();
#endif
}

}  // namespace trakelle
