// trakelle-sandbox: the local attribution service, for seeing what an app sends.
//
// Prints one block per request (endpoint, URL, answer, every check, the decoded body with
// developer keys hidden) and, on exit, one summary line. Exits with 1 when any check
// failed, 2 when it could not start, 0 otherwise.

#include <atomic>
#include <malloc.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <pthread.h>
#include <signal.h>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Sandbox.h"
#include "SandboxConsole.h"
#include "SandboxConsoleEntry.h"
#include "SandboxRecord.h"
#include "SandboxTranscript.h"
#include "platform/io/FileSystem.h"

namespace {

using trakelle::Sandbox;
using trakelle::SandboxTranscript;

constexpr std::string_view kUsage =
    "usage: trakelle-sandbox [--port N] [--ca-out PATH] [--apps-file PATH] [--app APPID:DEVKEY]...\n"
    "                        [--ready-file PATH] [--expect N] [--quit-after-idle SECONDS]\n"
    "                        [--console-port N] [--console-ready-file PATH]\n"
    "                        [--configuration PATH] [--db PATH]\n"
    "\n"
    "  --port N                 listen on 127.0.0.1:N (0, the default, picks a free port)\n"
    "  --ca-out PATH            write the CA certificate clients must trust to PATH\n"
    "  --apps-file PATH         apps the sandbox knows, one APPID:DEVKEY a line (keeps the\n"
    "                           developer keys out of the process list); the app id in\n"
    "                           digits, each once; empty lines are skipped\n"
    "  --app APPID:DEVKEY       an app the sandbox knows (repeatable)\n"
    "  --ready-file PATH        once listening, write the port to PATH\n"
    "  --expect N               exit after N requests have been answered\n"
    "  --quit-after-idle SECS   exit after SECS seconds without a request\n"
    "  --console-port N         serve the console page, every request decoded as it\n"
    "                           arrives, on http://127.0.0.1:N/ (0 picks a free port)\n"
    "  --console-ready-file PATH  once the console listens, write its address to PATH\n"
    "  --configuration PATH     the remote configuration (JSON) served to every known app;\n"
    "                           signed as a default one when its \"ver\" begins with \"default\"\n"
    "  --db PATH                keep every request, its checks and its answer in the SQLite\n"
    "                           file PATH (the last 100,000 requests or 512 MB); the console\n"
    "                           shows earlier runs from it\n";

struct Arguments {
  Sandbox::Options options;
  std::string readyFile;
  std::optional<std::size_t> expect;
  std::optional<std::chrono::seconds> idleLimit;
  std::optional<std::uint16_t> consolePort;
  std::string consoleReadyFile;
  std::string database;
};

template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What is wrong with an "APPID:DEVKEY" text, or nothing when it has that shape. A space, an
// "id" prefix or a second colon would otherwise start the sandbox with an app the game never
// reaches: its requests would fail later as "decryption: …" or "app: …".
std::optional<std::string> appProblem(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return "it is not APPID:DEVKEY";
  const std::string_view appId = text.substr(0, colon);
  const std::string_view devKey = text.substr(colon + 1);
  if (appId.empty() || appId.find_first_not_of("0123456789") != std::string_view::npos) {
    return "the app id before the colon must be digits only (no \"id\" prefix, no spaces)";
  }
  if (devKey.empty()) return "the developer key after the colon is empty";
  for (const char c : devKey) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == ':') {
      return "the developer key holds a space, a control character or a second colon";
    }
  }
  return std::nullopt;
}

void addApp(std::string_view text, Sandbox::Options& options) {
  const auto colon = text.find(':');
  options.apps.insert_or_assign(std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)));
}

// The apps of an apps file, or what is wrong with it, naming the line. A line may end in
// CR LF (a file written on another system); empty lines are skipped; anything else must be
// one APPID:DEVKEY, each app id once.
std::optional<std::string> addAppsFromFile(const std::string& path, Sandbox::Options& options) {
  std::ifstream in(path);
  if (!in) return "--apps-file needs a readable file of APPID:DEVKEY lines";
  std::map<std::string, std::size_t, std::less<>> lineOf;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::string where = "--apps-file " + path + ", line " + std::to_string(number) + ": ";
    if (const auto problem = appProblem(line)) return where + *problem;
    const std::string appId = line.substr(0, line.find(':'));
    if (const auto [at, added] = lineOf.emplace(appId, number); !added) {
      return where + "app id " + appId + " is already on line " + std::to_string(at->second);
    }
    addApp(line, options);
  }
  if (in.bad()) return "--apps-file " + path + " could not be read to its end";
  if (lineOf.empty()) return "--apps-file " + path + " lists no app: give one APPID:DEVKEY a line";
  return std::nullopt;
}

// Nothing (after saying why on standard error) when the arguments make no sense.
std::optional<Arguments> parseArguments(int argc, char** argv) {
  Arguments arguments;
  const auto complain = [](const std::string& problem) -> std::optional<Arguments> {
    std::cerr << "trakelle-sandbox: " << problem << "\n" << kUsage;
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (i + 1 >= argc) return complain(std::string(flag) + " needs a value");
    const std::string_view value = argv[++i];
    if (flag == "--port") {
      const auto port = parseNumber<std::uint16_t>(value);
      if (!port) return complain("--port takes a number from 0 to 65535");
      arguments.options.port = *port;
    } else if (flag == "--ca-out") {
      arguments.options.caCertificatePath = value;
    } else if (flag == "--app") {
      if (const auto problem = appProblem(value)) return complain("--app takes APPID:DEVKEY: " + *problem);
      addApp(value, arguments.options);
    } else if (flag == "--apps-file") {
      if (const auto problem = addAppsFromFile(std::string(value), arguments.options)) return complain(*problem);
    } else if (flag == "--configuration") {
      std::ifstream in{std::string(value)};
      std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) return complain("--configuration needs a readable file");
      if (document.empty()) return complain("--configuration needs a readable, non-empty file");
      arguments.options.defaultConfiguration = std::move(document);
    } else if (flag == "--ready-file") {
      arguments.readyFile = value;
    } else if (flag == "--expect") {
      const auto count = parseNumber<std::size_t>(value);
      if (!count || *count == 0) return complain("--expect takes a positive number");
      arguments.expect = *count;
    } else if (flag == "--console-port") {
      const auto port = parseNumber<std::uint16_t>(value);
      if (!port) return complain("--console-port takes a number from 0 to 65535");
      arguments.consolePort = *port;
    } else if (flag == "--db") {
      if (value.empty()) return complain("--db needs a file path");
      arguments.database = value;
    } else if (flag == "--console-ready-file") {
      arguments.consoleReadyFile = value;
    } else if (flag == "--quit-after-idle") {
      const auto seconds = parseNumber<unsigned>(value);
      if (!seconds || *seconds == 0) return complain("--quit-after-idle takes a positive number of seconds");
      arguments.idleLimit = std::chrono::seconds(*seconds);
    } else {
      return complain("unknown option " + std::string(flag));
    }
  }
  return arguments;
}

// Writes the transcript on a thread of its own, in the order of the requests: a block is
// made and printed while the client already has its answer, so neither formatting a big
// body nor a slow terminal holds up the next request.
class TranscriptPrinter {
 public:
  explicit TranscriptPrinter(std::vector<std::string> knownKeys)
      : keys_(std::move(knownKeys)), thread_([this] { run(); }) {}
  ~TranscriptPrinter() { finish(); }
  TranscriptPrinter(const TranscriptPrinter&) = delete;
  TranscriptPrinter& operator=(const TranscriptPrinter&) = delete;

  void add(std::shared_ptr<const trakelle::SandboxRequest> request) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = pending_.empty();
      pending_.push_back(std::move(request));
    }
    // Blocks that arrive while the printer gathers need no wake-up (a system call each).
    if (first) wake_.notify_one();
  }

  // Prints every block still waiting, then ends the thread. Later calls do nothing.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::vector<std::shared_ptr<const trakelle::SandboxRequest>> batch;
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return !pending_.empty() || done_; });
      if (pending_.empty()) return;
      // Under a burst, the blocks of the next millisecond go out with this one.
      if (!done_) {
        lock.unlock();
        std::this_thread::sleep_for(kGather);
        lock.lock();
      }
      batch.swap(pending_);
      lock.unlock();
      for (const auto& request : batch) std::cout << SandboxTranscript::block(*request, keys_) << '\n';
      std::cout.flush();
      batch.clear();
      lock.lock();
    }
  }

  static constexpr std::chrono::milliseconds kGather{1};
  const std::vector<std::string> keys_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<const trakelle::SandboxRequest>> pending_;
  bool done_ = false;
  std::thread thread_;
};

// Runs until the expected requests have come, the sandbox has been idle long enough, or a
// signal asks it to stop. Checks for the signal a few times a second; it is woken early only
// by the request it waits for, not by every one.
void serve(const Sandbox& sandbox, const Arguments& arguments) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::milliseconds(100);
  std::size_t seen = 0;
  auto lastActivity = Clock::now();
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  const timespec noWait{};
  while (::sigtimedwait(&stopping, nullptr, &noWait) < 0) {
    if (arguments.expect && seen >= *arguments.expect) return;
    if (arguments.idleLimit && Clock::now() - lastActivity >= *arguments.idleLimit) return;
    sandbox.waitForRequests(arguments.expect ? *arguments.expect : std::numeric_limits<std::size_t>::max(), kTick);
    if (const std::size_t count = sandbox.requestCount(); count != seen) {
      seen = count;
      lastActivity = Clock::now();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto arguments = parseArguments(argc, argv);
  if (!arguments) return 2;

  // Bodies of megabytes come and go on many threads: above a fixed size they get pages of
  // their own, given back when freed, rather than growing the heaps of the threads' arenas
  // (which glibc keeps once grown, and whose threshold it would otherwise raise on its own).
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so every thread inherits the mask and the signal stays
  // pending until serve() takes it: a handler could otherwise run on a thread that is parked
  // for good, and the loop would never hear of it.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

  std::vector<std::string> knownKeys;
  for (const auto& [appId, devKey] : arguments->options.apps) knownKeys.push_back(devKey);
  // Made before the sandbox and so ended after it: every recorded request gets its block.
  TranscriptPrinter printer(knownKeys);
  std::string error;
  std::unique_ptr<trakelle::SandboxRecord> record;
  // Set once the port is bound; a request before then (there can be none the banner led to)
  // is not recorded.
  std::atomic<trakelle::SandboxRecord*> recording{nullptr};
  arguments->options.onRecorded = [&printer, &recording,
                                   &knownKeys](std::shared_ptr<const trakelle::SandboxRequest> request) {
    if (auto* record = recording.load(std::memory_order_acquire)) {
      const std::size_t bytes = request->body.size() + (request->plaintext ? request->plaintext->size() : 0) + 4096;
      record->add(bytes,
                  [request, &knownKeys] { return trakelle::SandboxConsoleEntry::forRecord(*request, knownKeys); });
    }
    printer.add(std::move(request));
  };
  auto sandbox = Sandbox::start(arguments->options, &error);
  if (!sandbox) {
    std::cerr << "trakelle-sandbox: " << error << "\n";
    return 2;
  }
  // Opened only once the port is ours: a second sandbox that cannot listen adds no run to the
  // record of the one that is running.
  if (!arguments->database.empty()) {
    record = trakelle::SandboxRecord::open(arguments->database, {}, &error);
    if (!record) {
      sandbox->stop();
      std::cerr << "trakelle-sandbox: " << error << "\n";
      return 2;
    }
    recording.store(record.get(), std::memory_order_release);
  }
  if (!arguments->readyFile.empty()) {
    if (const auto failure =
            trakelle::FileSystem::writeFileAtomically(arguments->readyFile, std::to_string(sandbox->port()) + "\n")) {
      std::cerr << "trakelle-sandbox: cannot write " << arguments->readyFile << ": " << failure.message() << "\n";
      return 2;
    }
  }
  std::cout << "trakelle-sandbox listening on 127.0.0.1:" << sandbox->port() << ", CA certificate "
            << sandbox->caCertificatePath() << std::endl;
  // What a game needs to reach the sandbox, ready to paste.
  std::cout << "give the client: TRAKELLE_CA_FILE=" << sandbox->caCertificatePath()
            << " TRAKELLE_CONNECT_TO=127.0.0.1:" << sandbox->port() << std::endl;
  // The ids only: a game whose app id is not here gets 400 with "app: …" on every request.
  std::cout << "apps the sandbox knows:";
  if (arguments->options.apps.empty()) std::cout << " none (add --app APPID:DEVKEY or --apps-file FILE)";
  for (const auto& [appId, devKey] : arguments->options.apps) std::cout << ' ' << appId;
  std::cout << std::endl;
  if (record) std::cout << "record of every request in " << arguments->database << std::endl;
  std::unique_ptr<trakelle::SandboxConsole> console;
  if (arguments->consolePort) {
    console = trakelle::SandboxConsole::start(*sandbox, *arguments->consolePort, knownKeys, &error, record.get());
    if (!console) {
      std::cerr << "trakelle-sandbox: cannot serve the console: " << error << "\n";
      return 2;
    }
    std::cout << "trakelle-sandbox console on " << console->address() << std::endl;
    if (!arguments->consoleReadyFile.empty()) {
      if (const auto failure =
              trakelle::FileSystem::writeFileAtomically(arguments->consoleReadyFile, console->address() + "\n")) {
        std::cerr << "trakelle-sandbox: cannot write " << arguments->consoleReadyFile << ": " << failure.message()
                  << "\n";
        return 2;
      }
    }
  }

  serve(*sandbox, *arguments);
  if (console) console->stop();
  sandbox->stop();
  printer.finish();

  const auto summary = sandbox->summary();
  std::cout << SandboxTranscript::summary(summary.requests, summary.checksPassed, summary.checksFailed) << std::endl;
  return summary.checksFailed > 0 ? 1 : 0;
}
