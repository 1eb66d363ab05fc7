#include "facade/TKSDKRequestHandOver.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "request/TKSDKEvent.h"
#include "transport/TKSDKHTTPAnswer.h"

namespace trakelle {

namespace {

struct Waiting {
  std::string requestId;
  TKSDKRequestHandOver::Completion completion;
};

class Registry {
 public:
  static Registry& shared() {
    static auto* registry = new Registry();  // reached from destructors until exit
    return *registry;
  }
  std::mutex mutex;
  std::map<std::string, Waiting> byPath;
};

}  // namespace

bool TKSDKRequestHandOver::handOver(const TKSDKEvent& record, Completion& completion) {
  if (!completion || !record.filePath()) return false;
  auto& registry = Registry::shared();
  Completion displaced;
  {
    std::lock_guard guard(registry.mutex);
    auto& waiting = registry.byPath[*record.filePath()];
    displaced = std::exchange(waiting.completion, std::move(completion));
    waiting.requestId = record.UUID();
  }
  // Only a file that was gone and named again can be waited for twice.
  if (displaced) displaced(std::nullopt, TKSDKHTTPAnswer::requestFailed());
  completion = nullptr;
  return true;
}

TKSDKRequestHandOver::Completion TKSDKRequestHandOver::take(const TKSDKEvent& replayed) {
  if (!replayed.filePath()) return nullptr;
  auto& registry = Registry::shared();
  std::lock_guard guard(registry.mutex);
  const auto it = registry.byPath.find(*replayed.filePath());
  if (it == registry.byPath.end() || it->second.requestId != replayed.UUID()) return nullptr;
  auto completion = std::move(it->second.completion);
  registry.byPath.erase(it);
  return completion;
}

void TKSDKRequestHandOver::failThoseWithoutAFile() {
  auto& registry = Registry::shared();
  std::vector<Completion> gone;
  {
    std::lock_guard guard(registry.mutex);
    for (auto it = registry.byPath.begin(); it != registry.byPath.end();) {
      std::error_code error;
      if (std::filesystem::exists(it->first, error) || error) {
        ++it;
        continue;
      }
      gone.push_back(std::move(it->second.completion));
      it = registry.byPath.erase(it);
    }
  }
  for (auto& completion : gone) {
    if (completion) completion(std::nullopt, TKSDKHTTPAnswer::requestFailed());
  }
}

}  // namespace trakelle
