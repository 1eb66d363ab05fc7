/*
 * Answers are built in one chained expression: a static factory fills a default answer, then
 * modifiers callable only on a temporary change it and move it out.
 */
#include "SandboxAnswer.h"

namespace trakelle {

SandboxAnswer SandboxAnswer::withStatus(int status, std::string body, std::string contentType) {
  SandboxAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.contentType = std::move(contentType);
  return answer;
}

SandboxAnswer SandboxAnswer::redirect(std::string location, int status) {
  SandboxAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("Location", std::move(location));
  return answer;
}

SandboxAnswer SandboxAnswer::dropped() {
  SandboxAnswer answer;
  answer.dropConnection = true;
  return answer;
}

SandboxAnswer SandboxAnswer::heldBy(std::shared_ptr<SandboxGate> gate) && {
  // The parameter hides the member of the same name, so only this-> reaches the field.
  this->gate = std::move(gate);
  return std::move(*this);
}

SandboxAnswer SandboxAnswer::delayedBy(std::chrono::milliseconds delay) && {
  this->delay = delay;
  return std::move(*this);
}

SandboxAnswer SandboxAnswer::withHeader(std::string name, std::string value) && {
  // Appends without replacing, so repeating a name gives two entries.
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

}  // namespace trakelle
