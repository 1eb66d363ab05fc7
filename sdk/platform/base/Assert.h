#pragma once

#include <string_view>

namespace trakelle {

// A broken internal invariant ("must run on this queue" and the like). Debug builds
// stop at once with the message, so the fault is found where it happens; release
// builds log it and let the caller take its safe way out instead of hanging the app.
void assertionFailure(std::string_view message, const char* file, int line);

}  // namespace trakelle

#define TKSDK_ASSERT(condition, message)                                           \
  do {                                                                             \
    if (!(condition)) ::trakelle::assertionFailure((message), __FILE__, __LINE__); \
  } while (0)
