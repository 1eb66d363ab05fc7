#pragma once

#include <string>

namespace trakelle {

// A random (version 4) UUID in the platform's upper-case text form. For ids that must be
// unique among the client's own requests and operations, not unguessable.
std::string randomUuidString();

}  // namespace trakelle
