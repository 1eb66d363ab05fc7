#pragma once

#include <string>
#include <vector>

#include "SandboxRecord.h"
#include "SandboxRequest.h"
#include "platform/data/Value.h"

namespace trakelle {

// One request as the console page shows it and the record keeps it: what it is about (its
// subject), who sent it (app, install, session), what it proves of an integration, which
// personal or device identifiers it carried under which consent, and the whole decoded
// request with every check. Developer keys are hidden and controls written out, as in the
// transcript.
namespace SandboxConsoleEntry {

// The integration steps a game is expected to prove, in the order the checklist shows them.
const std::vector<std::string>& checklistSteps();

// A line naming the request's event or its own subject: "purchase: com.app.coins 0.99 USD".
std::string subjectOf(const SandboxRequest& request);
// The checklist steps this request proves (passed or not: its checks say which).
std::vector<std::string> stepsOf(const SandboxRequest& request);

Value of(const SandboxRequest& request, const std::vector<std::string>& knownKeys);
SandboxRecord::Entry forRecord(const SandboxRequest& request, const std::vector<std::string>& knownKeys);

}  // namespace SandboxConsoleEntry

}  // namespace trakelle
