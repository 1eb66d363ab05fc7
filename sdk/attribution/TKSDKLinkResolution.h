#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attribution/TKSDKLinkUtils.h"
#include "platform/data/Value.h"
#include "platform/net/URL.h"
#include "request/TKSDKError.h"

namespace trakelle {

class TKSDKAttributionClient;

// Turns a link that opened the app into its parameters, for the next launch (through the
// completion) and for the app (through its delegates): an e-mail service's click-tracking
// link is followed to where it leads, a branded short link is expanded by the service, and
// the app's extra parameters are appended to links that ask for them.
class TKSDKLinkResolution : public std::enable_shared_from_this<TKSDKLinkResolution> {
 public:
  // Receives the link parameters for the launch request, once.
  using Completion = std::function<void(Value::Dictionary parameters)>;

  static constexpr double kESPTimeoutSeconds = 2;
  static constexpr const char* kESPUserAgent =
      "Mozilla/5.0 (iPhone; CPU iPhone OS 12_1_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Version/12.0 Mobile/15E148 Safari/604.1";

  explicit TKSDKLinkResolution(std::weak_ptr<TKSDKAttributionClient> state);

  // Nothing for `link` is a link that did not parse as a URL: the app hears of the error
  // and the completion still gets an empty dictionary.
  void resolve(std::optional<URL> link, Completion completion);

  // The text work of a resolution, without its requests: plain functions of their arguments.
  struct Appended {
    URL link;                               // the link with the app's parameters
    std::optional<std::string> addedQuery;  // what they added to its query
  };
  // The app's extra parameters on a link that contains `containsString`.
  static Appended appendParameters(const URL& link, std::string_view containsString,
                                   const std::map<std::string, std::string>& parameters);
  // Where an e-mail service's click-tracking link leads, from its answer's information: its
  // "Location" when that makes a link (escapes it already has are kept), the link itself
  // otherwise; the last https hop when the Location would have left https for one of the
  // e-mail service's own hosts.
  struct Redirect {
    std::optional<std::string> location;
    URL resolved;
  };
  static Redirect redirectTarget(const URL& incoming, const Value::Dictionary& info,
                                 const std::vector<std::string>& espDomains = {});
  // What a link says for the app (its query, path, scheme and host, and the link it came
  // from after a redirect), and the short-link lookup it needs, if any.
  struct Description {
    Value::Dictionary link;
    std::optional<TKSDKLinkUtils::WaypathPath> shortLink;
    bool branded = false;
  };
  static Description describe(const URL& url, const std::optional<std::string>& espOriginal,
                              const std::vector<std::string>& customDomains);
  // A short-link lookup's answer fills in the link's parameters, its values winning.
  static void mergeShortLinkAnswer(Value::Dictionary& link, Value::Dictionary answer);

  // "Tk-Signature" of a short-link lookup.
  static std::string shortLinkSignature(std::string_view devKey, std::string_view uuid, std::string_view templateId,
                                        std::string_view linkId);

 private:
  struct Resolving;

  void resolveESP(const std::shared_ptr<Resolving>& resolving);
  void continueWith(const std::shared_ptr<Resolving>& resolving, const URL& url);
  void requestShortLink(Value::Dictionary link, std::string path, std::string templateId, std::string linkId);
  void offerLink(const Value::Dictionary& link);
  void offerFailure(const TKSDKError& error);

  std::weak_ptr<TKSDKAttributionClient> state_;
};

}  // namespace trakelle
