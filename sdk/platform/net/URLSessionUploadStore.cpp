#include "platform/net/URLSessionUploadStore.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include "platform/time/Clock.h"
#include "platform/storage/Container.h"
#include "platform/io/FileSystem.h"
#include "platform/data/Json.h"
#include "platform/base/Platform.h"
#include "platform/base/SystemLog.h"
#include "platform/data/Value.h"

namespace trakelle {

namespace {

constexpr std::string_view kBodyExtension = ".body";
constexpr std::string_view kRequestExtension = ".request";
// requestFrom() refuses any other version and takePending() then removes the entry, so changing
// this number discards the uploads already stored.
constexpr std::int64_t kFormatVersion = 1;
// Pending uploads are log and exception reports (tens of kilobytes) and their short
// descriptions; entries far larger were not written here and are dropped unread.
constexpr FileSystem::ReadPolicy kBodyRead{.maxBytes = 8u << 20};
constexpr FileSystem::ReadPolicy kDescriptionRead{.maxBytes = 64u << 10};

void logError(std::string_view line) {
  if (auto log = Platform::systemLog()) log->write("com.trakelle.lib", "URLSession", SystemLogLevel::Error, line);
}

// The text must be longer than the suffix, so a file called just ".body" does not match and no
// empty entry name arises.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Sorts by creation time; the random tail keeps two processes' uploads of the same
// microsecond apart. Within the process each name sorts after the one before, even when the
// clock stands still or is set back, so the bound drops this process's oldest first.
std::string newEntryName() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static std::atomic<std::uint64_t> lastMicros{0};
  const double now = Platform::clock()->now();
  const auto clockMicros = static_cast<std::uint64_t>(std::max(0.0, std::floor(now * 1e6)));
  std::uint64_t previous = lastMicros.load();
  std::uint64_t micros = 0;
  do {
    micros = std::max(clockMicros, previous + 1);
  } while (!lastMicros.compare_exchange_weak(previous, micros));
  char name[64];
  std::snprintf(name, sizeof name, "%017" PRIu64 "-%016" PRIx64, micros, random());
  return name;
}

// "<17 decimal digits>-<16 hexadecimal digits>", as newEntryName writes them.
bool isEntryName(std::string_view stem) {
  if (stem.size() != 34 || stem[17] != '-') return false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    const char c = stem[i];
    if (i < 17 && !(c >= '0' && c <= '9')) return false;
    if (i > 17 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<URLRequest> requestFrom(const Value& description, std::string body, int& attempts) {
  if (!description.isDictionary()) return std::nullopt;
  const Value* version = description.find("version");
  const Value* url = description.find("url");
  const Value* method = description.find("method");
  const Value* headers = description.find("headers");
  const Value* timeout = description.find("timeout");
  const Value* tried = description.find("attempts");
  if (!version || version->asInt64() != kFormatVersion || !url || !url->isString() || !method || !method->isString() ||
      !headers || !headers->isArray() || !timeout || !tried) {
    return std::nullopt;
  }
  auto parsed = URL::parse(*url->getIf<std::string>());
  auto seconds = timeout->asDouble();
  auto count = tried->asInt64();
  if (!parsed || !seconds || !count) return std::nullopt;

  URLRequest request(std::move(*parsed));
  request.setHTTPMethod(*method->getIf<std::string>());
  for (const Value& field : *headers->getIf<Value::Array>()) {
    const Value* name = field.at(0);
    const Value* value = field.at(1);
    if (!name || !value || !name->isString() || !value->isString()) return std::nullopt;
    request.setValue(*value->getIf<std::string>(), *name->getIf<std::string>());
  }
  request.setTimeoutInterval(*seconds);
  request.setHTTPBody(std::move(body));
  attempts = static_cast<int>(*count);
  return request;
}

}  // namespace

URLSessionUploadStore::URLSessionUploadStore(std::string directory) : directory_(std::move(directory)) {}

// The identifier becomes the last component of the path, so it is checked before any path is
// built. Without a container there is no directory either.
std::optional<std::string> URLSessionUploadStore::directoryFor(std::string_view identifier) {
  if (!Container::isValidGroupIdentifier(identifier)) return std::nullopt;
  auto container = Platform::container();
  if (!container) return std::nullopt;
  return FileSystem::join(FileSystem::join(container->libraryDirectory(), "URLSessions"), identifier);
}

std::string URLSessionUploadStore::path(std::string_view entry, std::string_view extension) const {
  return FileSystem::join(directory_, std::string(entry) + std::string(extension));
}

std::optional<std::string> URLSessionUploadStore::writeDescription(const std::string& entry, const URLRequest& request,
                                                                   int attempts) {
  Value::Array headers;
  for (const auto& [name, value] : request.allHTTPHeaderFields().all()) headers.push_back(Value::Array{name, value});
  const Value description = Value::Dictionary{
      {"version", kFormatVersion},
      {"url", request.url().absoluteString()},
      {"method", request.httpMethod()},
      {"headers", std::move(headers)},
      {"timeout", request.timeoutInterval()},
      {"attempts", static_cast<std::int64_t>(attempts)},
  };
  auto json = toJson(description);
  if (!json) {
    logError("cannot describe a background upload: " + json.error()->message);
    return std::nullopt;
  }
  if (auto error = FileSystem::writeFileAtomically(path(entry, kRequestExtension), *json.text(), 0600)) {
    logError("cannot write a background upload: " + error.message());
    return std::nullopt;
  }
  return entry;
}

std::optional<std::string> URLSessionUploadStore::add(const URLRequest& request) {
  if (auto error = FileSystem::createDirectories(directory_, 0700)) {
    logError("cannot create " + directory_ + ": " + error.message());
    return std::nullopt;
  }
  std::string entry = newEntryName();
  if (auto error = FileSystem::writeFileAtomically(path(entry, kBodyExtension), request.httpBody(), 0600)) {
    logError("cannot write a background upload: " + error.message());
    return std::nullopt;
  }
  if (!writeDescription(entry, request, 1)) {
    FileSystem::removeFile(path(entry, kBodyExtension));
    return std::nullopt;
  }
  dropOldestBeyondLimits(entry);
  return entry;
}

void URLSessionUploadStore::dropOldestBeyondLimits(const std::string& kept) {
  // Entry names sort by creation time; sizes count both files of a pair. Only regular files
  // under names this store writes count: a link (whatever it points to), a FIFO or a
  // stranger's file is not an upload of ours, is never sent, and must not push real ones
  // out. takePending removes ours that are damaged.
  std::map<std::string, std::uintmax_t> entries;
  for (const std::string& name : FileSystem::listDirectory(directory_)) {
    std::string_view stem;
    if (endsWith(name, kRequestExtension)) {
      stem = std::string_view(name).substr(0, name.size() - kRequestExtension.size());
    } else if (endsWith(name, kBodyExtension)) {
      stem = std::string_view(name).substr(0, name.size() - kBodyExtension.size());
    } else {
      continue;
    }
    if (!isEntryName(stem)) continue;
    std::error_code ec;
    const auto path = FileSystem::join(directory_, name);
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) || ec) continue;
    const auto size = std::filesystem::file_size(path, ec);
    entries[std::string(stem)] += ec ? 0 : size;
  }
  std::uintmax_t bytes = 0;
  for (const auto& [entry, size] : entries) bytes += size;
  // The one just added stays even when it alone is over the byte bound: dropping it would
  // lose the report it carries, and it goes once it is answered or out of attempts.
  for (auto it = entries.begin();
       it != entries.end() && (entries.size() > kMaxPendingUploads || bytes > kMaxPendingBytes);) {
    if (it->first == kept) {
      ++it;
      continue;
    }
    logError("too many background uploads waiting; dropping the oldest, " + it->first);
    remove(it->first);
    bytes -= it->second;
    it = entries.erase(it);
  }
}

std::vector<URLSessionUploadStore::Pending> URLSessionUploadStore::takePending() {
  std::vector<Pending> pending;
  if (!FileSystem::isDirectory(directory_)) return pending;

  std::map<std::string, bool> entries;  // entry -> has a description; sorted = oldest first
  for (const std::string& name : FileSystem::listDirectory(directory_)) {
    if (endsWith(name, kRequestExtension)) {
      entries[name.substr(0, name.size() - kRequestExtension.size())] = true;
    } else if (endsWith(name, kBodyExtension)) {
      // try_emplace leaves an existing true alone, so the result is the same whichever file of the
      // pair is listed first.
      entries.try_emplace(name.substr(0, name.size() - kBodyExtension.size()), false);
    }
  }

  for (const auto& [entry, described] : entries) {
    auto body = FileSystem::readFile(path(entry, kBodyExtension), kBodyRead);
    auto text = described ? FileSystem::readFile(path(entry, kRequestExtension), kDescriptionRead) : std::nullopt;
    auto description = text ? parseJson(*text) : JsonValueResult{JsonError{"missing"}};
    int attempts = 0;
    std::optional<URLRequest> request;
    if (body && description) request = requestFrom(*description.value(), std::move(*body), attempts);
    if (!request) {
      // Half of a pair (a crash between the two writes) or damaged: nothing to send.
      remove(entry);
      continue;
    }
    // The stored count covers attempts already handed out, so an entry that has reached
    // kMaxAttempts is dropped without another try.
    if (attempts >= kMaxAttempts) {
      logError("dropping a background upload to " + request->url().absoluteString() + " after " +
               std::to_string(attempts) + " attempts");
      remove(entry);
      continue;
    }
    // The new count is stored before the request is returned, so an attempt cut short by a crash
    // still counts: a fresh entry read as 1 is on disk as 2 before it is sent. If the write fails,
    // the upload is left out of this result but not removed here.
    if (!writeDescription(entry, *request, attempts + 1)) continue;
    pending.push_back({entry, std::move(*request)});
  }
  return pending;
}

void URLSessionUploadStore::remove(const std::string& entry) {
  // The description goes first: without it the pair no longer counts as pending.
  FileSystem::removeFile(path(entry, kRequestExtension));
  // If the process stops before this line, the lone body is found by the next takePending() and
  // removed there.
  FileSystem::removeFile(path(entry, kBodyExtension));
}

}  // namespace trakelle
