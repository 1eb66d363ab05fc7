#include "Sandbox.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <openssl/ssl.h>

#include "SandboxInspector.h"
#include "SandboxScript.h"
#include "TlsIdentity.h"
#include "platform/io/FileSystem.h"

namespace trakelle {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kLocalhost = "localhost";
constexpr std::string_view kCAFileName = "sandbox-ca.pem";
// Far beyond any request of the client; a bigger one is refused before it is read.
constexpr std::size_t kMaxBodyLength = 16 * 1024 * 1024;
// Connections are reused for as long as the client keeps them: a benchmark of many
// sequential requests must not pay a handshake for each.
constexpr std::size_t kKeepAliveMaxCount = 1'000'000;
constexpr std::size_t kWorkerThreads = 32;

std::optional<std::string> makePrivateDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = FileSystem::join(base != nullptr && *base == '/' ? base : "/tmp", "trakelle-sandbox-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return pattern;
}

// Closes the client's connection under the server: the client sees it end without a byte
// of an answer, and the server's own attempt to answer afterwards fails quietly (SIGPIPE is
// blocked on its threads).
void dropConnection(const httplib::Request& request) {
  if (request.ssl == nullptr) return;
  const int fd = SSL_get_fd(request.ssl);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

struct Sandbox::Impl {
  explicit Impl(Options startOptions)
      : options(std::move(startOptions)),
        apps(options.apps.begin(), options.apps.end()),
        script(options.eventAnswerBody) {}

  Options options;
  std::optional<TlsIdentity> identity;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread listener;
  std::atomic<bool> listenerDone{false};
  std::uint16_t port = 0;
  std::string caPath;
  std::optional<std::string> privateDirectory;
  std::once_flag stopOnce;

  // Guards everything below it but the observer's mutex.
  mutable std::mutex mutex;
  // Signalled when a request is recorded and when the sandbox stops.
  mutable std::condition_variable changed;
  std::map<std::string, std::string, std::less<>> apps;
  SandboxScript script;
  std::vector<SandboxRequest> requests;
  std::vector<std::shared_ptr<SandboxGate>> heldGates;
  bool stopping = false;

  // Keeps onRequest calls one at a time without holding up the recording of others.
  std::mutex observerMutex;

  std::optional<std::string> devKeyFor(std::string_view appId) const {
    std::lock_guard lock(mutex);
    const auto it = apps.find(appId);
    if (it == apps.end()) return std::nullopt;
    return it->second;
  }

  SandboxRequest describe(const httplib::Request& received) const {
    SandboxRequest request;
    request.method = received.method;
    request.host = received.get_header_value("Host");
    request.target = received.target;
    request.path = received.path;
    for (const auto& [name, value] : received.params) request.query.emplace(name, value);
    for (const auto& [name, value] : received.headers) request.headers.emplace_back(name, value);
    request.body = received.body;
    request.endpoint = endpointForRequest(request.host, request.path, options.baseDomains);
    return request;
  }

  // Finds the app by the token in the path and answers with its signed document.
  SandboxAnswer configurationAnswer(SandboxRequest& request) {
    const auto token = SandboxRemoteConfig::tokenInPath(request.path);
    if (!token) {
      request.checks.push_back({"app", false, "the path carries no configuration token"});
      return SandboxAnswer::withStatus(404, R"({"error":"no such configuration"})");
    }
    std::lock_guard lock(mutex);
    for (const auto& [appId, devKey] : apps) {
      if (SandboxRemoteConfig::cdnToken(appId, devKey) != *token) continue;
      request.appId = appId;
      request.checks.push_back({"app", true, "app " + appId + " by its configuration token"});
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

  void handle(const httplib::Request& received, httplib::Response& response) {
    SandboxRequest request = describe(received);
    SandboxInspector::inspect(request, [this](std::string_view appId) { return devKeyFor(appId); });
    std::optional<SandboxAnswer> configuration;
    if (request.endpoint == SandboxEndpoint::Configuration) configuration = configurationAnswer(request);

    SandboxAnswer answer;
    bool hold = false;
    {
      std::lock_guard lock(mutex);
      answer = configuration && !script.hasScript(request.endpoint) ? std::move(*configuration) : script.take(request);
      if (!answer.dropConnection) request.answerStatus = answer.status;
      request.answerHeld = answer.gate != nullptr;
      request.sequence = requests.size() + 1;
      requests.push_back(request);
      hold = answer.gate != nullptr && !stopping;
      if (hold) heldGates.push_back(answer.gate);
    }
    changed.notify_all();

    if (options.onRequest) {
      std::lock_guard lock(observerMutex);
      options.onRequest(request);
    }

    if (hold) {
      answer.gate->waitUntilOpen();
      std::lock_guard lock(mutex);
      heldGates.erase(std::ranges::find(heldGates, answer.gate));
    }
    if (answer.delay.count() > 0) {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, answer.delay, [this] { return stopping; });
    }

    if (answer.dropConnection) {
      dropConnection(received);
      return;
    }
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    if (!answer.body.empty()) response.set_content(answer.body, answer.contentType);
  }

  std::optional<std::string> listen() {
    const int bound = options.port == 0 ? server->bind_to_any_port(kLoopback)
                                        : (server->bind_to_port(kLoopback, options.port) ? options.port : -1);
    if (bound <= 0) return "cannot listen on 127.0.0.1:" + std::to_string(options.port);
    port = static_cast<std::uint16_t>(bound);

    listener = std::thread([this] {
      // The server's worker threads start from this one and inherit the mask.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      server->listen_after_bind();
      listenerDone = true;
    });
    // The socket already accepts connections; what is awaited is the accept loop, since a
    // server that is not yet running ignores stop().
    while (!server->is_running() && !listenerDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (listenerDone) {
      listener.join();
      return std::string("the server stopped as it started");
    }
    return std::nullopt;
  }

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
    std::call_once(stopOnce, [this] {
      std::vector<std::shared_ptr<SandboxGate>> gates;
      {
        std::lock_guard lock(mutex);
        stopping = true;
        gates = heldGates;
      }
      changed.notify_all();
      for (const auto& gate : gates) gate->open();
      if (server) server->stop();
      if (listener.joinable()) listener.join();
      if (privateDirectory) FileSystem::removeTree(*privateDirectory);
    });
  }
};

Sandbox::Sandbox(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Sandbox::~Sandbox() { stop(); }

std::unique_ptr<Sandbox> Sandbox::start(Options options, std::string* error) {
  const auto fail = [error](std::string reason) -> std::unique_ptr<Sandbox> {
    if (error != nullptr) *error = std::move(reason);
    return nullptr;
  };

  auto impl = std::make_unique<Impl>(std::move(options));

  std::vector<std::string> names;
  for (const std::string& domain : impl->options.baseDomains) {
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

  impl->server = std::make_unique<httplib::SSLServer>(impl->identity->certificate(), impl->identity->privateKey());
  if (!impl->server->is_valid()) return fail("cannot set up TLS");
  httplib::SSLServer& server = *impl->server;
  server.set_keep_alive_max_count(kKeepAliveMaxCount);
  server.set_keep_alive_timeout(impl->options.keepAliveTimeout.count());
  server.set_payload_max_length(kMaxBodyLength);
  // An answer goes out in more than one write; without this, each one after the first
  // waits for the client's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  // A worker serves one connection at a time, idle keep-alive ones and held answers
  // included; the library's default of about one per core is soon used up by a test that
  // holds answers while its client keeps several connections open. The server takes
  // ownership of the pool it is handed.
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // The library's default also sets SO_REUSEPORT, which would let a second server share the
  // port and take some of the connections; a port in use must fail instead.
  server.set_socket_options([](socket_t socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const httplib::Server::Handler handler = [raw = impl.get()](const httplib::Request& request,
                                                               httplib::Response& response) {
    raw->handle(request, response);
  };
  server.Get(".*", handler)
      .Post(".*", handler)
      .Put(".*", handler)
      .Patch(".*", handler)
      .Delete(".*", handler)
      .Options(".*", handler);

  if (auto problem = impl->writeCACertificate()) {
    impl->stop();
    return fail(std::move(*problem));
  }
  if (auto problem = impl->listen()) {
    impl->stop();
    return fail(std::move(*problem));
  }
  return std::unique_ptr<Sandbox>(new Sandbox(std::move(impl)));
}

std::uint16_t Sandbox::port() const { return impl_->port; }

const std::string& Sandbox::caCertificatePath() const { return impl_->caPath; }

std::string Sandbox::connectTo() const { return std::string("::") + kLoopback + ":" + std::to_string(impl_->port); }

void Sandbox::addApp(std::string appId, std::string devKey) {
  std::lock_guard lock(impl_->mutex);
  impl_->apps.insert_or_assign(std::move(appId), std::move(devKey));
}

void Sandbox::setConfiguration(std::string appId, std::string document) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.configurations.insert_or_assign(std::move(appId), std::move(document));
}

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

void Sandbox::clearScripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->script.clear();
}

std::vector<SandboxRequest> Sandbox::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<SandboxRequest> Sandbox::requests(SandboxEndpoint endpoint) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<SandboxRequest> matching;
  std::ranges::copy_if(impl_->requests, std::back_inserter(matching),
                       [endpoint](const SandboxRequest& request) { return request.endpoint == endpoint; });
  return matching;
}

std::size_t Sandbox::requestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

bool Sandbox::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count || impl_->stopping; });
  return impl_->requests.size() >= count;
}

Sandbox::Summary Sandbox::summary() const {
  std::lock_guard lock(impl_->mutex);
  Summary summary;
  summary.requests = impl_->requests.size();
  for (const SandboxRequest& request : impl_->requests) {
    for (const SandboxCheck& check : request.checks) ++(check.passed ? summary.checksPassed : summary.checksFailed);
  }
  return summary;
}

void Sandbox::stop() { impl_->stop(); }

}  // namespace trakelle
