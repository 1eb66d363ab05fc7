#include "platform/net/URLSessionTransfer.h"

#include <curl/header.h>

#include <algorithm>
#include <cmath>

#include "platform/time/Clock.h"
#include "platform/time/SystemClock.h"

namespace trakelle {

namespace {

// libcurl's own limit on how long a connection may have been idle to be used again.
constexpr long kDefaultMaxIdleSeconds = 118;

long milliseconds(double seconds) { return std::max(1L, static_cast<long>(std::ceil(seconds * 1000))); }

}  // namespace

URLSessionTransfer::URLSessionTransfer(std::shared_ptr<URLSessionCore> core, std::shared_ptr<URLSessionTask> task,
                                       URLSessionCompletion completion, std::shared_ptr<Clock> clock, double deadline)
    : core_(std::move(core)),
      task_(std::move(task)),
      completion_(std::move(completion)),
      clock_(std::move(clock)),
      deadline_(deadline) {}

URLSessionTransfer::~URLSessionTransfer() {
  cancelClockEntries();
  core_->recycleHandle(std::move(handle_));
}

void URLSessionTransfer::cancelClockEntries() {
  cancelToken(deadlineToken_);
  cancelToken(connectToken_);
}

void URLSessionTransfer::cancelToken(std::uint64_t& token) {
  if (token != 0) clock_->cancel(token);
  token = 0;
}

std::optional<URLError> URLSessionTransfer::prepare(const URLRequest& request) {
  cancelToken(connectToken_);
  ++hop_;
  connected_ = false;
  connectionsThisHop_ = 0;
  resendRefused_ = false;
  bodyTooLarge_ = false;
  body_.clear();
  errorBuffer_[0] = '\0';

  const std::string& scheme = request.url().scheme();
  if (scheme != "http" && scheme != "https") {
    return URLError(URLError::Code::unsupportedURL, "no HTTP URL: " + request.url().absoluteString());
  }
  const std::string& method = request.httpMethod();
  if (!URLHeaderFields::isValidName(method)) return URLError(URLError::Code::unknown, "invalid HTTP method");
  mayResend_ = method == "GET" || method == "HEAD";

  core_->recycleHandle(std::move(handle_));
  handle_ = core_->takeHandle();
  CURL* easy = handle_.easy.get();
  if (easy == nullptr) return URLError(URLError::Code::unknown, "out of memory");
  if (handle_.fresh) configureForSession(easy);

  // Every option that may differ between two requests of the session is set here, each
  // time, so nothing of an earlier request reaches this one.
  if (curl_easy_setopt(easy, CURLOPT_URL, request.url().absoluteString().c_str()) != CURLE_OK) {
    return URLError(URLError::Code::badURL, request.url().absoluteString());
  }
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  maximumBody_ = core_->configuration().maximumResponseSize;
  if (request.maximumResponseSize() > 0) maximumBody_ = std::min(maximumBody_, request.maximumResponseSize());
  // A declared length beyond it fails before the body is read; an undeclared or encoded
  // one stops being read there (onData).
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maximumBody_));

  if (!setHeaderLines(request.allHTTPHeaderFields())) return URLError(URLError::Code::unknown, "out of memory");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle_.headers.get());

  // Back to a plain GET first (no body, no HEAD, no custom method), then this request's.
  const std::string& body = request.httpBody();
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    if (method == "POST" || !body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The clock ends transfers on time. libcurl's own limits stay as a backstop only when
  // the clock is real time: under a manual clock they would fire on their own schedule.
  long totalLimit = 0;
  long connectLimit = 0;
  if (dynamic_cast<SystemClock*>(clock_.get()) != nullptr) {
    const double remaining = deadline_ - clock_->uptime();
    totalLimit = milliseconds(remaining);
    connectLimit = milliseconds(std::min(remaining, core_->configuration().timeoutIntervalForConnect));
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, totalLimit);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectLimit);
  // A request that may not go twice takes a kept-alive connection only from a burst (idle
  // under a second): one idle longer may be closed by the service's own keep-alive limit
  // just as the request goes out, and that request would then fail instead of going again.
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, mayResend_ ? kDefaultMaxIdleSeconds : 0L);
  return std::nullopt;
}

namespace {

// "Name: value", or "Name;", libcurl's way of sending a field with an empty value.
std::string headerLine(const std::string& name, const std::string& value) {
  return value.empty() ? name + ";" : name + ": " + value;
}

bool isHeaderLine(const char* line, const std::string& name, const std::string& value) {
  const std::string_view text(line);
  if (!text.starts_with(name)) return false;
  const std::string_view rest = text.substr(name.size());
  if (value.empty()) return rest == ";";
  return rest.starts_with(": ") && rest.substr(2) == value;
}

// The platform never waits for "100 Continue"; neither do we.
constexpr const char* kNoExpect = "Expect:";

}  // namespace

bool URLSessionTransfer::setHeaderLines(const URLHeaderFields& fields) {
  const auto& all = fields.all();
  const bool expectSet = std::any_of(all.begin(), all.end(), [](const URLHeaderFields::Field& field) {
    return URLHeaderFields::namesMatch(field.first, "Expect");
  });

  // Most requests of a session carry the same fields as the one before.
  auto linesAreTheFields = [&] {
    const curl_slist* line = handle_.headers.get();
    if (line == nullptr) return false;
    for (const auto& [name, value] : all) {
      if (line == nullptr || !isHeaderLine(line->data, name, value)) return false;
      line = line->next;
    }
    if (!expectSet) {
      if (line == nullptr || std::string_view(line->data) != kNoExpect) return false;
      line = line->next;
    }
    return line == nullptr;
  };
  if (linesAreTheFields()) return true;

  curl::Slist lines;
  for (const auto& [name, value] : all) {
    if (!curl::append(lines, headerLine(name, value).c_str())) return false;
  }
  if (!expectSet && !curl::append(lines, kNoExpect)) return false;
  handle_.headers = std::move(lines);
  return true;
}

void URLSessionTransfer::configureForSession(CURL* easy) {
  const URLSessionConfiguration& configuration = core_->configuration();
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are the session's business: it asks the hook or follows them itself.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &URLSessionTransfer::onData);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &URLSessionTransfer::onConnectionReady);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // Verification stays on whatever else is configured; these are libcurl's defaults, set
  // anyway so no later change of default can weaken them.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (core_->sharesTrustStore()) {
    // The session's store comes in through the callback, so libcurl loads no CA file or
    // directory of its own for the connection. Connections are matched for reuse on the CA
    // settings: these leave nothing to compare, where a blob of the whole bundle would be
    // compared byte by byte on every request.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &URLSessionCore::installTrustStore);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, core_.get());
    // Without a CA file or directory libcurl would cache the first store it saw (this
    // session's or another's) and hand it to every later connection of the process.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  } else if (const std::string* bundle = core_->caBundle()) {
    // libcurl keeps its own copy of the blob's description; the bytes stay the session's.
    curl_blob blob{const_cast<char*>(bundle->data()), bundle->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (curl_slist* connectTo = core_->connectTo()) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
  if (CURLSH* share = core_->share()) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  if (configuration.usesCookies) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
}

URLError URLSessionTransfer::errorFor(CURLcode code) const {
  if (code == CURLE_ABORTED_BY_CALLBACK && resendRefused_) {
    return URLError(URLError::Code::networkConnectionLost,
                    "the connection closed after the request went out; it is not sent again");
  }
  if (code == CURLE_WRITE_ERROR && bodyTooLarge_) {
    return URLError(URLError::Code::dataLengthExceedsMaximum, "the response body is larger than allowed");
  }
  return URLError::fromCurl(code, errorBuffer_);
}

URLResponse URLSessionTransfer::response(const URL& url) const {
  long status = 0;
  curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &status);
  URLHeaderFields fields;
  curl_header* previous = nullptr;
  while (curl_header* header = curl_easy_nextheader(easy(), CURLH_HEADER, -1, previous)) {
    fields.add(header->name, header->value);
    previous = header;
  }
  return URLResponse(url, static_cast<int>(status), std::move(fields));
}

std::size_t URLSessionTransfer::onData(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<URLSessionTransfer*>(self);
  const std::size_t bytes = size * count;
  if (transfer->body_.size() + bytes > transfer->maximumBody_) {
    transfer->bodyTooLarge_ = true;
    return 0;
  }
  transfer->body_.append(data, bytes);
  return bytes;
}

int URLSessionTransfer::onConnectionReady(void* self, char*, char*, int, int) {
  auto* transfer = static_cast<URLSessionTransfer*>(self);
  // A second connection in one hop is libcurl's own resend (redirects are hops of ours).
  if (++transfer->connectionsThisHop_ > 1 && !transfer->mayResend_) {
    transfer->resendRefused_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
  transfer->connected_ = true;
  transfer->requestWentOut_ = true;
  transfer->cancelToken(transfer->connectToken_);
  return CURL_PREREQFUNC_OK;
}

}  // namespace trakelle
