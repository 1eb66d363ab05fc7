// What the benchmarks that send to the sandbox share: the sandbox service as a process of
// its own, a scratch root with it serving, and the readings they take.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"
#include "platform/app/Application.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/io/FileSystem.h"
#include "platform/net/URLSessionConfiguration.h"
#include "request/TKSDKError.h"
#include "trakelle/TrakelleLib.h"

extern char** environ;

namespace trakelle::bench {

// A file descriptor closed when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The sandbox service as a process of its own (the trakelle-sandbox command), so that what
// it records of every request (~5 KB each) stays out of the client's resident memory. It
// listens on a free loopback port and writes its CA certificate and the port into
// `directory`; SIGTERM stops it.
class SandboxProcess {
 public:
  SandboxProcess(const std::string& directory, const std::string& appId, const std::string& devKey)
      : caPath_(FileSystem::join(directory, "sandbox-ca.pem")) {
    const std::string readyPath = FileSystem::join(directory, "sandbox-port");
    // Watched before the process exists, so the port file cannot appear unseen.
    const ScopedFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch.get() < 0 || ::inotify_add_watch(watch.get(), directory.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      error_ = "cannot watch " + directory;
      return;
    }
    std::vector<std::string> arguments{
        TRAKELLE_SANDBOX_EXECUTABLE, "--port", "0", "--ca-out", caPath_, "--ready-file", readyPath, "--app",
        appId + ":" + devKey};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // It prints a block per request: 10,000 of them are not worth reading.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      error_ = std::string("cannot run ") + argv[0];
      return;
    }
    waitUntilListening(watch, readyPath);
  }

  ~SandboxProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  // Empty once the sandbox listens.
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  const std::string& caCertificatePath() const { return caPath_; }
  pid_t pid() const { return pid_; }

 private:
  // Until the port file appears, the process ends, or 30 s pass.
  void waitUntilListening(const ScopedFd& watch, const std::string& readyPath) {
    // Through syscall(): the C++ declaration of pidfd_open in glibc 2.36 does not link.
    const ScopedFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      if (const auto text = FileSystem::readFile(readyPath)) {
        port_ = static_cast<std::uint16_t>(std::strtoul(text->c_str(), nullptr, 10));
        if (port_ != 0) return;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        error_ = "the sandbox did not start in time";
        return;
      }
      pollfd fds[2] = {{watch.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
      ::poll(fds, exited.get() >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (fds[1].revents != 0) {
        error_ = "the sandbox exited before listening";
        return;
      }
      char events[4096];
      while (::read(watch.get(), events, sizeof events) > 0) {}
    }
  }

  std::string caPath_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
};

// A scratch directory under $TMPDIR named after the benchmark, the sandbox process serving
// from it for one app, the transport pointed at it (nothing leaves the machine), and the
// main loop running. A sandbox that does not start ends the program.
struct SandboxedRoot {
  SandboxedRoot(const char* program, const std::string& appId, const std::string& devKey) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/trakelle-" + program + "-XXXXXX";
    root = ::mkdtemp(pattern.data()) ? pattern : std::string();
    sandbox = std::make_unique<SandboxProcess>(root, appId, devKey);
    if (!sandbox->error().empty()) {
      std::fprintf(stderr, "%s: %s\n", program, sandbox->error().c_str());
      sandbox.reset();  // exit() would leave a half-started process running
      std::exit(2);
    }
    URLSessionConfiguration::setHostSettings(
        {sandbox->caCertificatePath(), URLSessionConfiguration::ConnectTo{"127.0.0.1", sandbox->port()}});
    std::thread([] { Application::run(); }).detach();
  }
  ~SandboxedRoot() {
    sandbox.reset();
    FileSystem::removeTree(root);
  }
  SandboxedRoot(const SandboxedRoot&) = delete;
  SandboxedRoot& operator=(const SandboxedRoot&) = delete;

  std::string root;
  std::unique_ptr<SandboxProcess> sandbox;
};

// Until the facade's serial queue has run what it holds.
inline void drain(const std::shared_ptr<TrakelleLib>& lib) {
  TKSDKFacadeAccess::state(*lib)->serial->sync([] {});
}

inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// A "<field> <n> kB" line of /proc/self/status ("VmRSS:", "VmHWM:", "Threads:"); -1 when absent.
inline std::int64_t statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + std::string_view(field).size(), nullptr, 10);
  }
  return -1;
}

// Counts the completions of requests: answered by the service (status 200) or not. The
// count outlives the benchmark, as a completion may still come after it gave up waiting.
class Completions {
 public:
  TrakelleLib::Completion completion() {
    return [count = count_](const std::optional<Value>& result, const std::optional<TKSDKError>& error) {
      const Value* status = result ? result->find("statusCode") : nullptr;
      const bool ok = !error && status && status->asInt64() == 200;
      std::lock_guard guard(count->mutex);
      const auto now = std::chrono::steady_clock::now();
      if (ok) {
        if (count->answered++ == 0) count->firstAnswer = now;
        count->lastAnswer = now;
      } else {
        ++count->failed;
      }
      // Only the completion a waiter waits for wakes it: a wake-up per completion would be
      // the harness's cost, paid on the thread that runs the client's completions.
      if (count->answered + count->failed == count->awaited) count->changed.notify_all();
    };
  }
  // False when `total` completions have not come within `limit`.
  bool waitFor(std::size_t total, std::chrono::seconds limit) {
    std::unique_lock lock(count_->mutex);
    count_->awaited = total;
    return count_->changed.wait_for(lock, limit, [&] { return count_->answered + count_->failed >= total; });
  }
  // Every one of `total` answered by the service within `limit`.
  bool allAnswered(std::size_t total, std::chrono::seconds limit) { return waitFor(total, limit) && failed() == 0; }
  std::size_t answered() const {
    std::lock_guard guard(count_->mutex);
    return count_->answered;
  }
  std::size_t failed() const {
    std::lock_guard guard(count_->mutex);
    return count_->failed;
  }
  // Seconds from the first answer to the last.
  double answerSpan() const {
    std::lock_guard guard(count_->mutex);
    return std::chrono::duration<double>(count_->lastAnswer - count_->firstAnswer).count();
  }

 private:
  struct Count {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t answered = 0;
    std::size_t failed = 0;
    // The total that waitFor() waits for.
    std::size_t awaited = 0;
    std::chrono::steady_clock::time_point firstAnswer;
    std::chrono::steady_clock::time_point lastAnswer;
  };
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace trakelle::bench
