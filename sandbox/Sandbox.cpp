#include "Sandbox.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "SandboxAttribution.h"
#include "SandboxHttpServer.h"
#include "SandboxInspector.h"
#include "SandboxScript.h"
#include "TlsIdentity.h"
#include "platform/io/FileSystem.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kLocalhost = "localhost";
constexpr std::string_view kCAFileName = "sandbox-ca.pem";

// TMPDIR counts only when it is an absolute path; otherwise the directory goes under /tmp. mkdtemp
// replaces the X's in place, so pattern holds the real path afterwards.
std::optional<std::string> makePrivateDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = FileSystem::join(base != nullptr && *base == '/' ? base : "/tmp", "trakelle-sandbox-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return pattern;
}

}  // namespace

struct Sandbox::Impl {
  // The apps and the script are built from the options member, not from startOptions, which has
  // been moved from by then. This relies on options being declared before them.
  explicit Impl(Options startOptions)
      : options(std::move(startOptions)),
        apps(options.apps.begin(), options.apps.end()),
        script(options.eventAnswerBody) {}

  Options options;
  std::optional<TlsIdentity> identity;
  std::unique_ptr<SandboxHttpServer> server;
  std::string caPath;
  // Set only when the sandbox made the directory itself, and stop() then removes it. A CA file at
  // a path the caller chose is left in place.
  std::optional<std::string> privateDirectory;
  std::once_flag stopOnce;

  // Guards everything below it but the observer's members.
  mutable std::mutex mutex;
  // Signalled when a request is recorded and when the sandbox stops.
  mutable std::condition_variable changed;
  std::map<std::string, std::string, std::less<>> apps;
  SandboxScript script;
  // The most recent requests, at most options.maxRecordedRequests of them; the counts
  // below cover every request since the start. Shared and never changed once recorded, so
  // the record, the observer and readers hold one copy between them.
  std::deque<std::shared_ptr<const SandboxRequest>> requests;
  std::size_t recordedBytes = 0;
  // Also the number of the latest request: the first one gets 1, so 0 can mean "before them all".
  std::size_t received = 0;
  Summary totals;
  // One entry for each waiting request, so a gate shared by two requests is listed twice.
  std::vector<std::shared_ptr<SandboxGate>> heldGates;
  bool stopping = false;
  // The counts that waitForRequests() callers wait for; a request wakes them only once the
  // lowest is reached.
  std::multiset<std::size_t> waitTargets;

  // Call with the mutex held. With no waiters the result is the largest count there is, so no
  // request triggers a wake-up.
  std::size_t lowestWaitTarget() const {
    return waitTargets.empty() ? std::numeric_limits<std::size_t>::max() : *waitTargets.begin();
  }

  // The recorded requests numbered above `sequence`; copied out of the lock by the caller.
  std::vector<std::shared_ptr<const SandboxRequest>> recordedAfter(std::uint64_t sequence) const {
    std::lock_guard lock(mutex);
    // The record is sorted by sequence, because numbering and appending happen under one lock, so
    // a binary search works. With 4 to 8 recorded, 5 gives 6, 7 and 8. Only pointers are copied
    // here, not bodies.
    const auto first = std::ranges::upper_bound(requests, sequence, std::less<>{},
                                                [](const auto& request) { return request->sequence; });
    return {first, requests.end()};
  }

  // onRequest sees requests one at a time and in the order of their numbers.
  std::mutex observerMutex;
  std::condition_variable observerTurn;
  // Starts at 1 to match the number of the first request.
  std::uint64_t nextObserved = 1;

  // Returns a copy, because addApp() may replace the stored key as soon as the lock is released.
  std::optional<std::string> devKeyFor(std::string_view appId) const {
    std::lock_guard lock(mutex);
    const auto it = apps.find(appId);
    if (it == apps.end()) return std::nullopt;
    return it->second;
  }

  // Two apps with the same key put it in the list twice.
  std::vector<std::string> knownDevKeys() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> keys;
    for (const auto& [app, key] : apps) keys.push_back(key);
    return keys;
  }

  SandboxRequest describe(SandboxHttpRequest&& incoming) const {
    SandboxRequest request;
    request.method = std::move(incoming.method);
    request.target = std::move(incoming.target);
    request.path = std::move(incoming.path);
    request.query = std::move(incoming.query);
    request.headers = std::move(incoming.headers);
    // Reads the headers moved in just above, so the order matters. A request without a Host header
    // gets an empty host.
    request.host = request.header("Host").value_or("");
    request.body = std::move(incoming.body);
    request.endpoint = endpointForRequest(request.host, request.path, options.baseDomains);
    // The email domains have the last word: a host under one of them is an email click, whatever
    // endpoint was found before.
    if (SandboxAttribution::isUnderDomain(request.host, options.emailServiceDomains)) {
      request.endpoint = SandboxEndpoint::EmailClick;
    }
    return request;
  }

  // Finds the app by the token in the path and answers with its signed document.
  SandboxAnswer configurationAnswer(SandboxRequest& request) {
    const auto token = SandboxRemoteConfig::tokenInPath(request.path);
    if (!token) {
      request.checks.push_back({"app", false, "the path carries no configuration token"});
      return SandboxAnswer::withStatus(404, R"({"error":"no such configuration"})");
    }
    // Held to the end, because document refers to a string inside options that setConfiguration()
    // may replace. The mutex is not recursive, so the caller must not hold it.
    std::lock_guard lock(mutex);
    for (const auto& [appId, devKey] : apps) {
      // The token is recomputed for each app in turn until one matches the path.
      if (SandboxRemoteConfig::cdnToken(appId, devKey) != *token) continue;
      request.appId = appId;
      request.checks.push_back({"app", true, "app " + appId + " by its configuration token"});
      // A document set for this app wins over the default configuration.
      const auto own = options.configurations.find(appId);
      const std::string& document = own != options.configurations.end() ? own->second : options.defaultConfiguration;
      const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      const auto fault = options.configurationFault;
      std::string served = SandboxRemoteConfig::isDefaultDocument(document)
                               ? "a default configuration, signed with the built-in key"
                               : "the app's configuration, signed with its developer key and token";
      if (fault != SandboxRemoteConfig::Fault::None) served += " (with a scripted fault)";
      request.checks.push_back({"configuration", true, served});
      return SandboxRemoteConfig::answer(document, devKey, *token, now, fault);
    }
    request.checks.push_back({"app", false, "the configuration token belongs to no app the sandbox knows"});
    return SandboxAnswer::withStatus(404, R"({"error":"no such configuration"})");
  }

  // What the record keeps of a big body: its first bytes and the digest of the whole.
  void shrinkForRecord(SandboxRequest& request) const {
    const std::size_t limit = options.maxRecordedBodyBytes;
    const auto shrink = [limit](std::string& bytes) {
      if (bytes.size() <= limit) return;
      bytes.resize(limit);
      bytes.shrink_to_fit();
    };
    // The size is taken before the cut. With a limit of 1000, a body of 5000 bytes keeps its first
    // 1000, a bodySize of 5000 and a digest over all 5000. A body of exactly 1000 stays whole.
    request.bodySize = request.body.size();
    if (request.body.size() > limit) {
      request.bodyDigest = TrakelleUtils::sha256(request.body);
      shrink(request.body);
      if (request.plaintext) {
        // The decoded form goes when its plaintext is cut, so the record does not hold the large
        // content in another shape.
        if (request.plaintext->size() > limit) request.decodedBody.reset();
        shrink(*request.plaintext);
      }
    } else if (request.plaintext && request.plaintext->size() > limit) {
      // The body fits here and stays whole; only its plaintext is too long. The digest still
      // covers the body as received, not the plaintext.
      request.bodyDigest = TrakelleUtils::sha256(request.body);
      request.decodedBody.reset();
      shrink(*request.plaintext);
    }
  }

  // About what a recorded request holds: its bytes, and its decoded tree at some multiple
  // of the text it came from.
  static std::size_t footprint(const SandboxRequest& request) {
    std::size_t bytes = sizeof(SandboxRequest) + request.body.size() + request.target.size() + request.host.size();
    for (const auto& [name, value] : request.headers) bytes += name.size() + value.size() + 64;
    for (const auto& [name, value] : request.query) bytes += name.size() + value.size() + 64;
    const std::size_t decodedFrom = request.plaintext ? request.plaintext->size() : request.body.size();
    if (request.plaintext) bytes += request.plaintext->size();
    if (request.decodedBody) bytes += 3 * decodedFrom;
    for (const SandboxCheck& check : request.checks) bytes += check.name.size() + check.detail.size() + 64;
    return bytes;
  }

  // Each recorded request must pass through here once, since a skipped number would leave later
  // ones waiting. The main mutex is not held, so a callback may call readers such as requests().
  void observe(const std::shared_ptr<const SandboxRequest>& request) {
    if (!options.onRequest && !options.onRecorded) return;
    std::unique_lock lock(observerMutex);
    // Handlers can arrive out of order: request 3 waits here until 1 and 2 have been shown.
    observerTurn.wait(lock, [&] { return nextObserved == request->sequence; });
    if (options.onRequest) options.onRequest(*request);
    if (options.onRecorded) options.onRecorded(request);
    ++nextObserved;
    // Wakes all waiters, because only the one holding the next number can go on and notify_one
    // might pick another.
    observerTurn.notify_all();
  }

  SandboxHttpResponse handle(SandboxHttpRequest&& incoming) {
    auto recorded = std::make_shared<SandboxRequest>(describe(std::move(incoming)));
    SandboxRequest& request = *recorded;
    request.receivedAt = std::chrono::system_clock::now();
    SandboxInspector::inspect(request, [this](std::string_view appId) { return devKeyFor(appId); });
    // Only branded links are checked against every known key; other requests skip the copy.
    SandboxAttribution::inspect(
        request, request.appId ? devKeyFor(*request.appId) : std::nullopt,
        request.endpoint == SandboxEndpoint::BrandedLink ? knownDevKeys() : std::vector<std::string>{});
    std::optional<SandboxAnswer> configuration;
    if (request.endpoint == SandboxEndpoint::Configuration) configuration = configurationAnswer(request);
    shrinkForRecord(request);

    SandboxAnswer answer;
    bool hold = false;
    bool wake = false;
    std::vector<std::shared_ptr<const SandboxRequest>> evicted;
    {
      std::lock_guard lock(mutex);
      answer = configuration && !script.hasScript(request.endpoint) ? std::move(*configuration) : script.take(request);
      if (!answer.dropConnection) request.answerStatus = answer.status;
      request.answerHeld = answer.gate != nullptr;
      request.sequence = ++received;
      ++totals.requests;
      for (const SandboxCheck& check : request.checks) ++(check.passed ? totals.checksPassed : totals.checksFailed);
      requests.push_back(recorded);
      recordedBytes += footprint(request);
      while (requests.size() > std::max<std::size_t>(options.maxRecordedRequests, 1) ||
             (requests.size() > 1 && recordedBytes > options.maxRecordedBytes)) {
        // The oldest entry is let go after the lock, where freeing its body costs no one a wait.
        recordedBytes -= footprint(*requests.front());
        evicted.push_back(std::move(requests.front()));
        requests.pop_front();
      }
      hold = answer.gate != nullptr && !stopping;
      if (hold) heldGates.push_back(answer.gate);
      wake = received >= lowestWaitTarget();
    }
    evicted.clear();
    // Waking waiters that are not yet satisfied would cost a system call per request.
    if (wake) changed.notify_all();
    observe(recorded);

    if (hold) {
      answer.gate->waitUntilOpen();
      std::lock_guard lock(mutex);
      heldGates.erase(std::ranges::find(heldGates, answer.gate));
    }
    if (answer.delay.count() > 0) {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, answer.delay, [this] { return stopping; });
    }

    SandboxHttpResponse response;
    response.dropConnection = answer.dropConnection;
    response.status = answer.status;
    response.headers = std::move(answer.headers);
    if (!answer.body.empty()) {
      response.body = std::move(answer.body);
      response.contentType = std::move(answer.contentType);
    }
    return response;
  }

  // Returns the problem as text, or nothing on success. The identity must have been created first.
  std::optional<std::string> writeCACertificate() {
    if (options.caCertificatePath.empty()) {
      privateDirectory = makePrivateDirectory();
      if (!privateDirectory) return std::string("cannot create a directory for the CA certificate");
      caPath = FileSystem::join(*privateDirectory, kCAFileName);
    } else {
      caPath = options.caCertificatePath;
    }
    if (const auto error = identity->writeCaCertificate(caPath)) {
      return "cannot write the CA certificate to " + caPath + ": " + error.message();
    }
    return std::nullopt;
  }

  void stop() {
    // Reached from start()'s failure paths, the public stop() and the destructor. The work runs
    // once, and a second caller arriving meanwhile waits until it is done.
    std::call_once(stopOnce, [this] {
      std::vector<std::shared_ptr<SandboxGate>> gates;
      {
        std::lock_guard lock(mutex);
        stopping = true;
        // Copied because handlers remove their own entries as they wake. The gates are opened
        // outside the lock, which those handlers need to take.
        gates = heldGates;
      }
      changed.notify_all();
      for (const auto& gate : gates) gate->open();
      // Comes after the gates and delays are released, so handlers blocked in them can finish. The
      // server is null when start() failed before creating it.
      if (server) server->stop();
      if (privateDirectory) FileSystem::removeTree(*privateDirectory);
    });
  }
};

Sandbox::Sandbox(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must happen before the members go: the mutex and the record are declared after the server and so
// would be destroyed before it, while a handler might still use them.
Sandbox::~Sandbox() { stop(); }

std::unique_ptr<Sandbox> Sandbox::start(Options options, std::string* error) {
  const auto fail = [error](std::string reason) -> std::unique_ptr<Sandbox> {
    if (error != nullptr) *error = std::move(reason);
    return nullptr;
  };

  auto impl = std::make_unique<Impl>(std::move(options));

  std::vector<std::string> names;
  std::vector<std::string> certifiedDomains = impl->options.baseDomains;
  certifiedDomains.insert(certifiedDomains.end(), impl->options.emailServiceDomains.begin(),
                          impl->options.emailServiceDomains.end());
  for (const std::string& domain : certifiedDomains) {
    if (domain.empty()) continue;
    names.push_back("*." + domain);
    names.push_back(domain);
  }
  // OpenSSL's clients do not let a wildcard stand for the whole left of a one-label domain,
  // so "*.localhost" names nothing for them: the service hosts under it are named one by
  // one, without a prefix and on the tracking domain.
  for (const std::string_view label : contract::kAllHostLabels) {
    names.push_back(std::string(label) + "." + kLocalhost);
    names.push_back(std::string(contract::kTrackingDomainPrefix) + std::string(label) + "." + kLocalhost);
  }
  impl->identity = TlsIdentity::create(names);
  if (!impl->identity) return fail("cannot create the certificates");

  SandboxHttpServer::Limits limits = impl->options.limits;
  limits.idleTimeout = impl->options.keepAliveTimeout;
  std::string problem;
  impl->server = SandboxHttpServer::start(
      impl->options.port, SandboxHttpServer::Tls{impl->identity->certificatePem(), impl->identity->privateKeyPem()},
      limits, [raw = impl.get()](SandboxHttpRequest&& request) { return raw->handle(std::move(request)); }, &problem);
  if (!impl->server) {
    impl->stop();
    return fail(std::move(problem));
  }
  // Only a sandbox that holds its port writes the CA: one that cannot bind must not replace
  // the certificate a running sandbox's games already trust.
  if (auto caProblem = impl->writeCACertificate()) {
    impl->stop();
    return fail(std::move(*caProblem));
  }
  return std::unique_ptr<Sandbox>(new Sandbox(std::move(impl)));
}

// The server is never null here: start() returns no Sandbox without one, and stop() does not reset
// it.
std::uint16_t Sandbox::port() const { return impl_->server->port(); }

const std::string& Sandbox::caCertificatePath() const { return impl_->caPath; }

std::string Sandbox::connectTo() const { return std::string("::") + kLoopback + ":" + std::to_string(port()); }

// Replaces the key of an app already known. Its configuration token is computed from the key, so
// the old token stops matching.
void Sandbox::addApp(std::string appId, std::string devKey) {
  std::lock_guard lock(impl_->mutex);
  impl_->apps.insert_or_assign(std::move(appId), std::move(devKey));
}

void Sandbox::setConfiguration(std::string appId, std::string document) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.configurations.insert_or_assign(std::move(appId), std::move(document));
}

// Applies to the configurations of all apps, from the next configuration request on.
void Sandbox::setConfigurationFault(SandboxRemoteConfig::Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.configurationFault = fault;
}

void Sandbox::script(SandboxEndpoint endpoint, SandboxAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.setStanding(endpoint, std::move(answer));
}

void Sandbox::scriptNext(SandboxEndpoint endpoint, SandboxAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.addNext(endpoint, std::move(answer));
}

// A request that has already taken its answer keeps it, gate and delay included.
void Sandbox::clearScripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->script.clear();
}

std::vector<SandboxRequest> Sandbox::requests() const {
  std::vector<SandboxRequest> copies;
  // Numbers start at 1, so 0 selects all that is still recorded. The bodies are copied after the
  // lock has been released.
  for (const auto& request : impl_->recordedAfter(0)) copies.push_back(*request);
  return copies;
}

std::vector<SandboxRequest> Sandbox::requests(SandboxEndpoint endpoint) const {
  std::vector<SandboxRequest> matching;
  for (const auto& request : impl_->recordedAfter(0)) {
    if (request->endpoint == endpoint) matching.push_back(*request);
  }
  return matching;
}

// The given number itself is excluded, so a caller can pass the last one it saw. Evicted requests
// are missing: if the record starts at 10, asking after 3 begins with 10.
std::vector<SandboxRequest> Sandbox::requestsAfter(std::uint64_t sequence) const {
  std::vector<SandboxRequest> copies;
  for (const auto& request : impl_->recordedAfter(sequence)) copies.push_back(*request);
  return copies;
}

// Includes evicted requests, so it can exceed the size of requests().
std::size_t Sandbox::requestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// The count is a total since the start, not a number of new requests: with 3 received, waiting for
// 5 needs two more. A total already reached returns at once.
bool Sandbox::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  const auto target = impl_->waitTargets.insert(count);
  impl_->changed.wait_for(lock, timeout, [&] { return impl_->received >= count || impl_->stopping; });
  // Erases by iterator, so another caller waiting for the same count keeps its entry.
  impl_->waitTargets.erase(target);
  // Tested again because the wait also ends on a timeout or a stop, which give false unless the
  // count was reached.
  return impl_->received >= count;
}

Sandbox::Summary Sandbox::summary() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->totals;
}

void Sandbox::stop() { impl_->stop(); }

}  // namespace trakelle
