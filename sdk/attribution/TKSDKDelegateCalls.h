#pragma once

#include <functional>
#include <memory>

#include "facade/api/TKSDKAttributionClient.h"
#include "platform/dispatch/DispatchQueue.h"
#include "trakelle/TrakelleDelegates.h"

namespace trakelle {

// How the client reaches the app's delegates: they are held weakly under the facade's lock,
// and every call goes to the main queue, where the delegate is read again, so a delegate
// replaced or dropped in between is the one that counts.
struct TKSDKDelegateCalls {
  static std::shared_ptr<TrakelleLibDelegate> libDelegate(const TKSDKAttributionClient& client) {
    return client.libDelegate();
  }
  static std::shared_ptr<TrakelleDeepLinkDelegate> deepLinkDelegate(const TKSDKAttributionClient& client) {
    return client.deepLinkDelegate();
  }

  // `call` runs on the main queue with the delegate of that moment, if there still is one.
  static void onMainWithLibDelegate(std::weak_ptr<TKSDKAttributionClient> weakState,
                                    std::function<void(TrakelleLibDelegate&)> call) {
    DispatchQueue::main()->async([weakState = std::move(weakState), call = std::move(call)] {
      const auto state = weakState.lock();
      if (!state) return;
      if (const auto delegate = libDelegate(*state)) call(*delegate);
    });
  }
  static void onMainWithDeepLinkDelegate(std::weak_ptr<TKSDKAttributionClient> weakState,
                                         std::function<void(TrakelleDeepLinkDelegate&)> call) {
    DispatchQueue::main()->async([weakState = std::move(weakState), call = std::move(call)] {
      const auto state = weakState.lock();
      if (!state) return;
      if (const auto delegate = deepLinkDelegate(*state)) call(*delegate);
    });
  }

  TKSDKDelegateCalls() = delete;
};

}  // namespace trakelle
