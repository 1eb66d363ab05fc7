#pragma once

#include <deque>
#include <map>
#include <string>

#include "SandboxAnswer.h"
#include "SandboxRequest.h"

namespace trakelle {

// Which answer each request gets: the next one-off answer scripted for its endpoint, else
// the standing one, else the service's own. Not thread-safe; the sandbox guards it.
class SandboxScript {
 public:
  explicit SandboxScript(std::string eventAnswerBody);

  void setStanding(SandboxEndpoint endpoint, SandboxAnswer answer);
  void addNext(SandboxEndpoint endpoint, SandboxAnswer answer);
  void clear();
  // A one-off or standing answer is waiting for the endpoint.
  bool hasScript(SandboxEndpoint endpoint) const;

  // Uses up a one-off answer when there is one. Every request is seen first, so the
  // service's memory (installations it has heard of) grows whatever the answer.
  SandboxAnswer take(const SandboxRequest& request);

  // What the service answers to a request it has inspected.
  SandboxAnswer serviceAnswer(const SandboxRequest& request) const;

 private:
  std::string eventAnswerBody_;
  std::map<SandboxEndpoint, SandboxAnswer> standing_;
  std::map<SandboxEndpoint, std::deque<SandboxAnswer>> next_;
  // "<app id> <UID>" -> when that installation's first launch was sent (seconds since 1970).
  std::map<std::string, double> installDates_;
};

}  // namespace trakelle
