#include "SandboxHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace trakelle {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Connections let in past the cap while the longest waiting ones are being cut.
constexpr std::size_t kNewcomerRoom = 16;

// A connection's thread parses one request and runs the handler: far less than the default
// stack of 8 MB (of address space) per thread.
constexpr std::size_t kConnectionStackBytes = 512 * 1024;

// How long stopping waits for answers still being made.
constexpr std::chrono::milliseconds kStopGrace{1000};

// What one request has gathered between the access handler's calls.
struct RequestState {
  std::string target;
  bool started = false;
  bool answered = false;
  bool tooLarge = false;
  std::string body;
};

// A connection the deadline watch knows of.
struct TrackedConnection {
  int fd = -1;
  SteadyClock::time_point deadline;
  // Since when it has been waiting for its next request (its start, or its last answer).
  SteadyClock::time_point waitingSince;
  // A handler is working on its request: not on the deadline's clock.
  bool busy = false;
  bool cut = false;
};

MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* pairs = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  pairs->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

// What a streamed answer has given and not yet sent.
struct Streamed {
  std::function<std::optional<std::string>()> next;
  std::string piece;
  std::size_t sent = 0;
};

ssize_t readStreamed(void* cls, std::uint64_t, char* buffer, std::size_t room) {
  auto* streamed = static_cast<Streamed*>(cls);
  while (streamed->sent == streamed->piece.size()) {
    auto piece = streamed->next();
    if (!piece) return MHD_CONTENT_READER_END_OF_STREAM;
    streamed->piece = std::move(*piece);
    streamed->sent = 0;
  }
  const std::size_t n = std::min(room, streamed->piece.size() - streamed->sent);
  // A piece of the body, not a C string: MHD takes exactly the n bytes.
  std::copy_n(streamed->piece.data() + streamed->sent, n, buffer);
  streamed->sent += n;
  return static_cast<ssize_t>(n);
}

MHD_Result queue(MHD_Connection* connection, const SandboxHttpResponse& answer) {
  MHD_Response* response =
      answer.stream ? MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &readStreamed,
                                                        new Streamed{answer.stream, {}, 0},
                                                        [](void* cls) { delete static_cast<Streamed*>(cls); })
                    : MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  if (!answer.contentType.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
  }
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result refuse(MHD_Connection* connection, RequestState& state, int status) {
  state.answered = true;
  SandboxHttpResponse answer;
  answer.status = status;
  answer.contentType = "text/plain";
  answer.body = status == 413 ? "request body too large\n" : "encoded request bodies are not accepted\n";
  return queue(connection, answer);
}

std::optional<std::size_t> parseLength(const char* text) {
  std::size_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

struct SandboxHttpServer::Impl {
  Limits limits;
  Handler handler;
  MHD_Daemon* daemon = nullptr;
  std::uint16_t port = 0;
  std::once_flag stopOnce;

  std::mutex mutex;
  std::condition_variable wake;
  std::map<MHD_Connection*, TrackedConnection> connections;
  bool stopping = false;
  std::thread watch;

  void track(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const auto now = SteadyClock::now();
    std::lock_guard lock(mutex);
    connections[connection] =
        TrackedConnection{info != nullptr ? info->connect_fd : -1, now + limits.requestDeadline, now};
    // Past the cap, the connection that has waited longest for a request makes room: clients
    // that hold connections without finishing a request (or that reconnect whenever cut)
    // cannot keep a newcomer out, and a client that sends its request promptly gets its turn.
    if (connections.size() <= limits.maxConnections) return;
    TrackedConnection* oldest = nullptr;
    for (auto& [other, tracked] : connections) {
      if (other == connection || tracked.busy || tracked.cut) continue;
      if (oldest == nullptr || tracked.waitingSince < oldest->waitingSince) oldest = &tracked;
    }
    if (oldest != nullptr) cut(*oldest);
  }

  void setBusy(MHD_Connection* connection, bool busy) {
    std::lock_guard lock(mutex);
    const auto it = connections.find(connection);
    if (it == connections.end()) return;
    it->second.busy = busy;
    // The next request on a kept-alive connection has its own deadline.
    if (!busy) {
      it->second.waitingSince = SteadyClock::now();
      it->second.deadline = it->second.waitingSince + limits.requestDeadline;
    }
    // While stopping, a connection whose answer is out is closed at once. Only stop() waits
    // for connections to go idle: waking the deadline watch after every answer would cost a
    // system call and a thread switch per request for nothing.
    if (!busy && stopping) {
      cut(it->second);
      wake.notify_all();
    }
  }

  static void cut(TrackedConnection& tracked) {
    if (tracked.fd >= 0 && !tracked.cut) ::shutdown(tracked.fd, SHUT_RDWR);
    tracked.cut = true;
  }

  void forget(MHD_Connection* connection) {
    std::lock_guard lock(mutex);
    connections.erase(connection);
  }

  // Cuts connections whose request did not arrive in time: their thread's read fails and
  // the connection ends. Entries leave the table before their socket closes (under the
  // same lock), so a number reused by a new connection is never cut by mistake.
  void watchDeadlines() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      const auto now = SteadyClock::now();
      for (auto& [connection, tracked] : connections) {
        if (!tracked.busy && now >= tracked.deadline) cut(tracked);
      }
      wake.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  MHD_Result access(MHD_Connection* connection, const char* url, const char* method, const char* upload,
                    std::size_t* uploadSize, RequestState& state) {
    if (state.answered) {
      *uploadSize = 0;
      return MHD_YES;
    }
    if (!state.started) {
      state.started = true;
      if (const char* encoding = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Encoding");
          encoding != nullptr && ::strcasecmp(encoding, "identity") != 0) {
        return refuse(connection, state, 415);
      }
      if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length")) {
        const auto declared = parseLength(length);
        if (declared && *declared > limits.maxBodyBytes) return refuse(connection, state, 413);
      }
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      if (!state.tooLarge && state.body.size() + *uploadSize > limits.maxBodyBytes) {
        state.tooLarge = true;
        std::string().swap(state.body);
      }
      if (!state.tooLarge) state.body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    if (state.tooLarge) return refuse(connection, state, 413);

    SandboxHttpRequest request;
    request.method = method;
    request.target = std::move(state.target);
    request.path = url;
    std::vector<std::pair<std::string, std::string>> arguments;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collect, &arguments);
    for (auto& [name, value] : arguments) request.query.emplace(std::move(name), std::move(value));
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect, &request.headers);
    request.body = std::move(state.body);

    // A held answer may take longer than the idle time-out: the connection's own clock is
    // off while the handler works, and starts afresh when it is done.
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
    setBusy(connection, true);
    const SandboxHttpResponse answer = handler(std::move(request));
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                              static_cast<unsigned>(limits.idleTimeout.count()));
    state.answered = true;
    if (answer.dropConnection) return MHD_NO;
    return queue(connection, answer);
  }

  void stop() {
    std::call_once(stopOnce, [this] {
      {
        // Answers being made go out (their handlers have been let go by the caller);
        // every other connection is closed now, and the rest as soon as they are answered.
        std::unique_lock lock(mutex);
        stopping = true;
        for (auto& [connection, tracked] : connections) {
          if (!tracked.busy) cut(tracked);
        }
        wake.notify_all();
        wake.wait_for(lock, kStopGrace, [this] {
          return std::ranges::none_of(connections, [](const auto& entry) { return entry.second.busy; });
        });
        for (auto& [connection, tracked] : connections) cut(tracked);
      }
      if (watch.joinable()) watch.join();
      if (daemon != nullptr) MHD_stop_daemon(daemon);
      daemon = nullptr;
    });
  }
};

namespace {

SandboxHttpServer::Impl& implOf(void* cls) { return *static_cast<SandboxHttpServer::Impl*>(cls); }

void* onUri(void*, const char* uri, MHD_Connection*) {
  auto state = std::make_unique<RequestState>();
  state->target = uri != nullptr ? uri : "";
  return state.release();
}

MHD_Result onAccess(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                    const char* upload, std::size_t* uploadSize, void** context) {
  if (*context == nullptr) return MHD_NO;
  return implOf(cls).access(connection, url, method, upload, uploadSize, *static_cast<RequestState*>(*context));
}

void onCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
  std::unique_ptr<RequestState>(static_cast<RequestState*>(*context)).reset();
  *context = nullptr;
  implOf(cls).setBusy(connection, false);
}

void onConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    implOf(cls).track(connection);
  } else {
    implOf(cls).forget(connection);
  }
}

// The listening socket is made here rather than by the library: a port in use must fail
// (no SO_REUSEPORT sharing), and port 0 must tell which port it got.
int listenOn(std::uint16_t port, std::uint16_t* bound, std::string* error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = "cannot open a socket";
    return -1;
  }
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int cause = errno;
    ::close(fd);
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port);
    if (cause == EADDRINUSE) {
      *error += ": address in use (another sandbox may be running); pick another port with --port, or 0 for any";
    }
    return -1;
  }
  if (::listen(fd, 128) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port);
    return -1;
  }
  *bound = ntohs(address.sin_port);
  return fd;
}

}  // namespace

SandboxHttpServer::SandboxHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SandboxHttpServer::~SandboxHttpServer() { stop(); }

std::unique_ptr<SandboxHttpServer> SandboxHttpServer::start(std::uint16_t port, std::optional<Tls> tls, Limits limits,
                                                            Handler handler, std::string* error) {
  std::string reason;
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->handler = std::move(handler);
  const int listening = listenOn(port, &impl->port, &reason);
  if (listening < 0) {
    if (error != nullptr) *error = reason;
    return nullptr;
  }

  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  if (tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, listening, nullptr},
      // A few over the cap are let in, so that the longest waiting can be cut in their favour.
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits.maxConnections + kNewcomerRoom), nullptr},
      {MHD_OPTION_THREAD_STACK_SIZE, static_cast<intptr_t>(kConnectionStackBytes), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.idleTimeout.count()), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.maxHeaderBytes), nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&onUri), impl.get()},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), impl.get()},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection), impl.get()},
  };
  if (tls) {
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls->privateKeyPem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls->certificatePem.c_str())});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});

  // The library's threads start from this one and inherit its signal mask: a client that
  // goes away mid-answer must not end the process with SIGPIPE.
  sigset_t pipe;
  sigset_t previous;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  impl->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &onAccess, impl.get(), MHD_OPTION_ARRAY, options.data(),
                                  MHD_OPTION_END);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (impl->daemon == nullptr) {
    ::close(listening);
    if (error != nullptr) *error = tls ? "cannot set up TLS" : "cannot start the HTTP server";
    return nullptr;
  }
  impl->watch = std::thread([raw = impl.get()] { raw->watchDeadlines(); });
  return std::unique_ptr<SandboxHttpServer>(new SandboxHttpServer(std::move(impl)));
}

std::uint16_t SandboxHttpServer::port() const { return impl_->port; }

void SandboxHttpServer::stop() { impl_->stop(); }

}  // namespace trakelle
