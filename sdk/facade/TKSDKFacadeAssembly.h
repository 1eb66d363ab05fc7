#pragma once

#include <cstdint>
#include <memory>

#include "platform/storage/Keychain.h"

namespace trakelle {

class TKSDKFacadeState;

// How the facade's collaborators are built and wired at start, and the few things the
// facade does with them that need the store's, the transport's and privacy's own types:
// kept apart from the entry points so that those read only the facade's state and seams.
namespace TKSDKFacadeAssembly {

// The HTTP client, the tracking client, the keychain, the timing marks, the store, the
// identity and the network buffer, with the bundle's settings for them. Answers the status
// of the store's move to the app group (0 when there was nothing to move).
std::int8_t buildCollaborators(const std::shared_ptr<TKSDKFacadeState>& state);

// The features through their seams and the uninstall registration; after the buffer has
// its delegate.
void buildComponents(const std::shared_ptr<TKSDKFacadeState>& state);

// Serial queue, once at start: the keychain's migration, the first launch's timing marks,
// the identity read once and the install date the keychain kept. Answers the migration's
// status.
KeychainStatus readyFirstLaunch(TKSDKFacadeState& state);

// The session ends as the app goes to the background: its count and length, and the
// "user_closed_app" report when the app asked for background requests.
void didEnterBackground(TKSDKFacadeState& state);

}  // namespace TKSDKFacadeAssembly

}  // namespace trakelle
