#include "platform/net/URLSessionCore.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/time/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Immortal.h"
#include "platform/base/Platform.h"
#include "platform/base/SystemLog.h"
#include "platform/net/URLSessionLoop.h"
#include "platform/net/URLSessionUploadStore.h"

namespace trakelle {

namespace {

constexpr std::string_view kLogSubsystem = "com.trakelle.lib";
constexpr std::string_view kLogCategory = "URLSession";

void logLine(SystemLogLevel level, std::string_view line) {
  if (auto log = Platform::systemLog()) log->write(kLogSubsystem, kLogCategory, level, line);
}

std::atomic<std::uint64_t> nextTaskIdentifier{1};

// The CA bundle libcurl would use on its own, read once: an extra CA is added to it rather
// than put in its place.
const std::string& systemCABundle() {
  static const auto* bundle = new std::string([] {
    curl::ensureGlobalInit();
    curl::Easy easy(curl_easy_init());
    char* path = nullptr;
    if (easy && curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
      if (auto text = FileSystem::readFile(path)) return *text;
    }
    return std::string();
  }());
  return *bundle;
}

// Whether libcurl's TLS is OpenSSL, whose contexts take extra trust anchors directly.
bool tlsIsOpenSSL() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && info->ssl_version != nullptr && std::string_view(info->ssl_version).starts_with("OpenSSL");
}

// What libcurl would load for a connection by itself (its CA file and CA directory, with its
// flags) plus the extra certificates. A parsed system bundle is over a megabyte, and
// libcurl's own cache of it stays off while a CA directory is configured (Debian's build
// names one), so without a shared store every connection would parse and keep its own copy.
std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> makeTrustStore(
    const std::vector<std::unique_ptr<X509, void (*)(X509*)>>& extraCertificates) {
  std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return store;
  curl::Easy easy(curl_easy_init());
  char* file = nullptr;
  char* directory = nullptr;
  if (easy) {
    curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &file);
    curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &directory);
  }
  if (file != nullptr) X509_STORE_load_file(store.get(), file);
  if (directory != nullptr) X509_STORE_load_path(store.get(), directory);
  for (const auto& certificate : extraCertificates) {
    // A certificate the system already trusts is refused as a duplicate; that is no failure.
    X509_STORE_add_cert(store.get(), certificate.get());
  }
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  return store;
}

// Sessions that trust the same certificates share one store, for as long as any of them
// holds it: a process has several sessions (shared, private, background, the remote
// configuration's), and each would otherwise parse the system bundle again, tens of
// milliseconds and over a megabyte, on its first connection.
std::shared_ptr<X509_STORE> sharedTrustStore(const std::vector<std::unique_ptr<X509, void (*)(X509*)>>& extra) {
  std::string key;
  for (const auto& certificate : extra) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    if (length > 0) key.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
  }
  static Immortal<std::mutex> mutex;
  static Immortal<std::map<std::string, std::weak_ptr<X509_STORE>>> stores;
  std::lock_guard lock(*mutex);
  std::erase_if(*stores, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = (*stores)[key];
  if (auto store = slot.lock()) return store;
  auto made = makeTrustStore(extra);
  if (!made) return nullptr;
  std::shared_ptr<X509_STORE> store(made.release(), &X509_STORE_free);
  slot = store;
  return store;
}

std::vector<std::unique_ptr<X509, void (*)(X509*)>> certificatesIn(const std::string& pem) {
  std::vector<std::unique_ptr<X509, void (*)(X509*)>> certificates;
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return certificates;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate, &X509_free);
  }
  ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
  return certificates;
}

// Failures that say nothing about the upload itself, only that the service could not be
// reached this time: a background upload that never got to a connection stays on disk for
// a later attempt.
bool isWorthRetryingLater(URLError::Code code) {
  switch (code) {
    case URLError::Code::timedOut:
    case URLError::Code::cannotFindHost:
    case URLError::Code::cannotConnectToHost:
    case URLError::Code::networkConnectionLost:
    case URLError::Code::secureConnectionFailed:
    case URLError::Code::serverCertificateUntrusted:
    case URLError::Code::unknown: return true;
    default: return false;
  }
}

// Deliveries may still run on pool threads while the process exits.
std::mutex& handlersMutex() {
  static Immortal<std::mutex> mutex;
  return *mutex;
}

std::map<std::string, URLSessionBackgroundHandler>& handlers() {
  static Immortal<std::map<std::string, URLSessionBackgroundHandler>> map;
  return *map;
}

}  // namespace

URLSessionCore::URLSessionCore(URLSessionConfiguration configuration, std::shared_ptr<DispatchQueue> delegateQueue,
                               URLSessionRedirectHook redirectHook, std::shared_ptr<URLSessionUploadStore> store)
    : configuration_(std::move(configuration)),
      delegateQueue_(std::move(delegateQueue)),
      redirectHook_(std::move(redirectHook)),
      store_(std::move(store)) {
  curl::ensureGlobalInit();
  sharesTrustStore_ = tlsIsOpenSSL();
  if (configuration_.extraCAFile) {
    std::error_code error;
    if (auto extra = FileSystem::readFile(*configuration_.extraCAFile, &error)) {
      if (sharesTrustStore_) {
        extraCertificates_ = certificatesIn(*extra);
        if (extraCertificates_.empty()) {
          logLine(SystemLogLevel::Error, "no certificate in the extra CA file " + *configuration_.extraCAFile);
        }
      } else {
        std::string bundle = systemCABundle();
        bundle += '\n';
        bundle += *extra;
        caBundle_ = std::move(bundle);
      }
    } else {
      logLine(SystemLogLevel::Error,
              "cannot read the extra CA file " + *configuration_.extraCAFile + ": " + error.message());
    }
  }
  if (const auto& target = configuration_.connectTo) {
    const bool ipv6 = target->address.find(':') != std::string::npos;
    const std::string line =
        "::" + (ipv6 ? "[" + target->address + "]" : target->address) + ":" + std::to_string(target->port);
    curl::append(connectTo_, line.c_str());
  }
  share_.reset(curl_share_init());
  if (share_) {
    // Each session keeps its own connections (closed with it) and resumes TLS sessions
    // across them; cookies only where wanted.
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (configuration_.usesCookies) curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
}

URLSessionCore::~URLSessionCore() = default;

std::shared_ptr<URLSessionTask> URLSessionCore::makeTask(URLRequest request, URLSessionCompletion completion,
                                                         std::string storeEntry,
                                                         std::shared_ptr<DispatchQueue> completionQueue) {
  return URLSessionTask::make(nextTaskIdentifier.fetch_add(1, std::memory_order_relaxed), std::move(request),
                              weak_from_this(), completionQueue ? completionQueue : delegateQueue_,
                              std::move(completion), std::move(storeEntry));
}

void URLSessionCore::start(const std::shared_ptr<URLSessionTask>& task, URLSessionCompletion completion) {
  if (!isValid()) {
    complete(task, std::move(completion), {std::nullopt, std::nullopt, URLError(URLError::Code::cancelled), true});
    return;
  }
  if (store_ && task->storeEntry().empty()) {
    if (auto entry = store_->add(task->originalRequest())) {
      task->setStoreEntry(std::move(*entry));
    } else {
      logLine(SystemLogLevel::Error, "cannot keep a background upload on disk; sending it once without a copy");
    }
  }
  if (configuration_.bodyForSending) {
    URLRequest sending = task->originalRequest();
    sending.setHTTPBody(configuration_.bodyForSending(sending));
    task->setCurrentRequest(std::move(sending));
  }
  auto clock = Platform::clock();
  const double deadline = clock->uptime() + task->originalRequest().timeoutInterval();
  URLSessionLoop::instance().start(shared_from_this(), task, std::move(completion), std::move(clock), deadline);
}

void URLSessionCore::complete(const std::shared_ptr<URLSessionTask>& task, URLSessionCompletion completion,
                              URLSessionOutcome outcome, bool runHereIfIdle) {
  if (outcome.response) task->setResponse(*outcome.response);
  if (!task->markCompleted()) return;

  if (!configuration_.isBackground()) {
    if (!completion) return;
    auto work = [completion = std::move(completion), outcome = std::move(outcome)]() mutable {
      completion(std::move(outcome.data), std::move(outcome.response), std::move(outcome.error));
    };
    const bool ahead = task->priority() > URLSessionTask::kPriorityDefault;
    task->completionQueue()->place(std::move(work), ahead, runHereIfIdle);
    return;
  }

  const bool cancelledByCaller =
      outcome.error && outcome.error->code() == URLError::Code::cancelled && !outcome.sessionInvalidated;
  // A lost connection or a time-out once the request was out may come after the service
  // read and acted on it (an uninstall registration, a statistics call): sending it again
  // would count it twice, so only an upload that never reached a connection waits.
  const bool unreachable = outcome.error && !cancelledByCaller && !outcome.requestMayHaveArrived &&
                           isWorthRetryingLater(outcome.error->code());
  const bool keepForLater = outcome.sessionInvalidated || unreachable;
  if (keepForLater) {
    if (outcome.error && !outcome.sessionInvalidated) {
      logLine(SystemLogLevel::Info, "background upload kept for a later attempt: " + outcome.error->description());
    }
    return;
  }
  // Removed before the session can be destroyed (this runs under the loop's mutex, which
  // its destruction waits for), so a session made next never sends an answered upload
  // again.
  if (store_ && !task->storeEntry().empty()) store_->remove(task->storeEntry());
  delegateQueue_->async([identifier = *configuration_.identifier, task, completion = std::move(completion),
                         outcome = std::move(outcome)]() mutable {
    if (auto handler = backgroundHandler(identifier)) handler(*task, outcome.response, outcome.error);
    if (completion) completion(std::move(outcome.data), std::move(outcome.response), std::move(outcome.error));
  });
}

void URLSessionCore::invalidate() {
  valid_.store(false, std::memory_order_release);
  URLSessionLoop::instance().invalidate(this);
}

void URLSessionCore::releaseShare() {
  // An idle handle still attached would keep the share, and its connections, alive.
  idleHandles_.clear();
  share_.reset();
}

URLSessionCore::Handle URLSessionCore::takeHandle() {
  if (idleHandles_.empty()) return {nullptr, curl::Easy(curl_easy_init()), true};
  Handle handle = std::move(idleHandles_.back());
  idleHandles_.pop_back();
  return handle;
}

void URLSessionCore::recycleHandle(Handle handle) {
  // As many as a session runs at once in practice; more would only hold memory.
  constexpr std::size_t kMaxIdleHandles = 4;
  if (!handle.easy || !isValid() || idleHandles_.size() >= kMaxIdleHandles) return;
  // Nothing of the finished transfer stays reachable from the idle handle: its pointers
  // into the transfer (and the request body) are dropped here, and the next transfer sets
  // every per-request option again before the handle is used.
  CURL* easy = handle.easy.get();
  curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  handle.fresh = false;
  idleHandles_.push_back(std::move(handle));
}

CURLcode URLSessionCore::installTrustStore(CURL*, void* sslContext, void* data) {
  auto* core = static_cast<URLSessionCore*>(data);
  std::call_once(core->trustStoreOnce_, [core] { core->trustStore_ = sharedTrustStore(core->extraCertificates_); });
  if (!core->trustStore_) return CURLE_SSL_CACERT_BADFILE;
  auto* context = static_cast<SSL_CTX*>(sslContext);
  // The context takes a reference of its own: the store outlives the session while a
  // connection still uses it.
  SSL_CTX_set1_cert_store(context, core->trustStore_.get());
  // libcurl has OpenSSL free a connection's record buffers whenever they run empty. A
  // connection kept alive for request after request would free and make again two buffers
  // of some 17 KB for every request (each one sending the allocator through its free
  // lists); it keeps them instead.
  SSL_CTX_clear_mode(context, SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

void URLSessionCore::setBackgroundHandler(const std::string& identifier, URLSessionBackgroundHandler handler) {
  std::lock_guard lock(handlersMutex());
  if (handler) {
    handlers()[identifier] = std::move(handler);
  } else {
    handlers().erase(identifier);
  }
}

URLSessionBackgroundHandler URLSessionCore::backgroundHandler(const std::string& identifier) {
  std::lock_guard lock(handlersMutex());
  auto found = handlers().find(identifier);
  return found == handlers().end() ? nullptr : found->second;
}

}  // namespace trakelle
