/*
 * Collects hub messages as plain entries that a test can query. The handle from install adds the
 * client to the hub and removes it when destroyed; in between, the hub calls logMessage, which
 * appends under the mutex. Readers work on copies, so messages that arrive later do not disturb a
 * result.
 */
#include "support/RecordingLogClient.h"

#include <utility>

#include "diagnostics/TKSDKException.h"
#include "diagnostics/TKSDKLog.h"

namespace trakelle {

RecordingLogClient::Installation::Installation(std::shared_ptr<RecordingLogClient> client)
    : client_(std::move(client)) {
  TKSDKLog::addClient(client_);
}

RecordingLogClient::Installation::~Installation() {
  // Leaves the hub first and flushes afterwards, while client_ still keeps the recorder alive.
  TKSDKLog::removeClient(client_);
  TKSDKLog::flush();
}

RecordingLogClient::Installation RecordingLogClient::install() {
  return Installation(std::make_shared<RecordingLogClient>());
}

void RecordingLogClient::logMessage(const std::shared_ptr<const TKSDKLogMessage>& message) {
  Entry entry{message->message(), message->flag(), {}};
  // Exception records come through the same call as plain messages, so the dynamic type tells them
  // apart.
  if (auto* exception = dynamic_cast<const TKSDKException*>(message.get())) {
    entry.exceptionLabel = exception->exceptionLabel();
  }
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<RecordingLogClient::Entry> RecordingLogClient::entries() const {
  // Flushed before locking: delivery runs logMessage, which needs the same mutex. clear keeps this
  // order too.
  TKSDKLog::flush();
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> RecordingLogClient::textsContaining(const std::string& needle) const {
  std::vector<std::string> texts;
  for (const Entry& entry : entries()) {
    if (entry.text.find(needle) != std::string::npos) texts.push_back(entry.text);
  }
  return texts;
}

std::vector<RecordingLogClient::Entry> RecordingLogClient::exceptions() const {
  std::vector<Entry> found;
  for (const Entry& entry : entries()) {
    if (!entry.exceptionLabel.empty()) found.push_back(entry);
  }
  return found;
}

void RecordingLogClient::clear() {
  // Lets messages logged earlier arrive first, so they are cleared as well and do not turn up
  // later.
  TKSDKLog::flush();
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace trakelle
