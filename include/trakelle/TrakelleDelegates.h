#pragma once

#include "trakelle/Export.h"

#include <functional>
#include <map>
#include <string>

namespace trakelle {

class Value;
class TKSDKError;
class TrakelleDeepLinkResult;

// The app's delegates. Each is a table of optional callbacks: leave a member empty and the
// client treats the method as not implemented (and, for the conversion data, does not even
// ask the service). The facade holds a delegate weakly, so the app keeps it alive for as long
// as it wants to hear from it; every callback but the header-field one arrives on the main
// queue, and a delegate that has gone by then hears nothing.

struct TRAKELLE_API TrakelleLibDelegate {
  // Shown in the client's log lines in place of a class name.
  std::string name = "TrakelleLibDelegate";

  // The install's conversion data (a dictionary), fresh or cached.
  std::function<void(const Value& conversionInfo)> onConversionDataSuccess;
  std::function<void(const TKSDKError& error)> onConversionDataFail;
  // A link that opened the app, resolved, when no deep-link delegate took it: its
  // parameters (a dictionary).
  std::function<void(const Value& attributionData)> onAppOpenAttribution;
  std::function<void(const TKSDKError& error)> onAppOpenAttributionFailure;
  // Header fields for following an e-mail service's click-tracking link; called on the
  // resolving thread, synchronously, before the link is followed.
  std::function<std::map<std::string, std::string>(const std::string& url)> allHTTPHeaderFieldsForResolveDeepLinkURL;
};

struct TRAKELLE_API TrakelleDeepLinkDelegate {
  std::string name = "TrakelleDeepLinkDelegate";

  // Every deep link the client resolves: the deferred one of a new install and the direct
  // ones of links that open the app.
  std::function<void(const TrakelleDeepLinkResult& result)> didResolveDeepLink;
};

}  // namespace trakelle
