// trakelle-soak: kills the soak's game with SIGKILL at random moments while it logs numbered
// events against the sandbox, restarting it on the same app and device directories each
// time, then lets a last run deliver what is left, and accounts for every event from the
// sandbox's record: delivered once, more than once, never; the never-delivered split into
// those logged within the client's preparation window before a kill (where only the
// journal keeps them) and all others. After every kill, each store and cache file and the
// journal must still parse.
//
// Exits 0 when no event whose logEvent returned was lost (the game's word that its full
// buffer dropped one accounts for it) and no file was torn.
//
// With --read-only-seconds N it plays another test instead: a first run makes the app's
// stores, then every directory and file of the app and the device is made read-only and
// the game logs events for N seconds with permission bits binding it even as root. Every
// event must still be delivered (from memory), the game must say the disk refused, and no
// file may change. Exits 77 where permission bits cannot be made to bind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Sandbox.h"
#include "journal/TKSDKJournal.h"
#include "SoakShared.h"
#include "platform/data/Json.h"
#include "platform/data/PropertyList.h"
#include "platform/net/URL.h"

namespace {

using namespace trakelle;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The client builds an event 0.4 s after it is logged; until then it is only in memory.
constexpr std::int64_t kPreparationDelayMs = 400;

struct Settings {
  int kills = 200;
  double rate = 100;
  int minRunMs = 150;
  int maxRunMs = 1500;
  unsigned seed = 1;
  // Beyond the 0.4 s delay, the time the client may take to build the event and write it
  // to disk while its queue is busy (a start, a loaded machine, a sanitizer build).
  int slackMs = 250;
  std::string driver = SOAK_DRIVER;
  std::string directory;
  int readOnlySeconds = 0;
};

std::int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The numbers the game logged, with when.
std::map<std::int64_t, std::int64_t> readLog(const std::string& path) {
  std::map<std::int64_t, std::int64_t> logged;
  std::ifstream in(path);
  std::int64_t number = 0;
  std::int64_t when = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (fields >> number >> when) logged[number] = when;
  }
  return logged;
}

// The numbers the client said it dropped from its full buffer.
std::set<std::int64_t> readEvicted(const std::string& path) {
  std::set<std::int64_t> evicted;
  std::ifstream in(path);
  std::int64_t number = 0;
  while (in >> number) evicted.insert(number);
  return evicted;
}

pid_t startDriver(const Settings& settings, const Sandbox& sandbox, std::int64_t first, double rate,
                  const std::string& errorLog = "/dev/null", bool obeyPermissions = false) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const std::string& base = settings.directory;
  ::setenv("TRAKELLE_CONTAINER_ROOT", (base + "/container").c_str(), 1);
  ::setenv("TRAKELLE_DEVICE_ROOT", (base + "/device").c_str(), 1);
  ::setenv("TRAKELLE_DISABLE_LOGS", "1", 1);
  ::setenv("SOAK_LOG", (base + "/logged").c_str(), 1);
  ::setenv("SOAK_FIRST", std::to_string(first).c_str(), 1);
  ::setenv("SOAK_RATE", std::to_string(rate).c_str(), 1);
  ::setenv("SOAK_CA_FILE", sandbox.caCertificatePath().c_str(), 1);
  ::setenv("SOAK_PORT", std::to_string(sandbox.port()).c_str(), 1);
  if (obeyPermissions) {
    ::setenv("SOAK_OBEY_PERMISSIONS", "1", 1);
    ::setenv("SOAK_COUNT", std::to_string(static_cast<long long>(rate * settings.readOnlySeconds)).c_str(), 1);
  }
  // The game's own lines would drown the account.
  std::freopen(errorLog.c_str(), "w", stderr);
  ::execl(settings.driver.c_str(), settings.driver.c_str(), static_cast<char*>(nullptr));
  std::_Exit(127);
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Every property list the client keeps (stores, the request cache) must parse, whenever the
// process was killed. Temporary files of a write in progress are not kept files.
std::vector<std::string> tornFiles(const std::string& directory) {
  std::vector<std::string> torn;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(directory, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.' || name.find(".tmp") != std::string::npos) continue;
    if (it->path().extension() != ".plist") continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!parsePropertyList(bytes)) torn.push_back(it->path().string());
  }
  return torn;
}

// The journal's open records after a kill (what the next start builds from it); a journal
// with damaged records counts as torn.
struct JournalLook {
  std::size_t open = 0;
  bool damaged = false;
};
JournalLook lookAtJournal(const std::string& directory) {
  JournalLook look;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(directory, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file() || it->path().filename() != TKSDKJournal::kFileName ||
        it->path().parent_path().filename() != TKSDKJournal::kDirectoryName) {
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string refusal;
    look.open += TKSDKJournal::parse(bytes, &refusal).size();
    look.damaged = look.damaged || !refusal.empty();
  }
  return look;
}

std::optional<std::int64_t> sequenceOf(const SandboxRequest& request) {
  if (request.endpoint != SandboxEndpoint::InAppEvent) return std::nullopt;
  const Value* name = request.bodyValue("eventName");
  if (name == nullptr || name->asString() != soak::kEventName) return std::nullopt;
  // The values travel as percent-encoded JSON text.
  const Value* text = request.bodyValue("eventvalue");
  const auto decoded =
      text != nullptr && text->asString() ? URL::removingPercentEncoding(*text->asString()) : std::nullopt;
  if (!decoded) return std::nullopt;
  const auto values = parseJson(*decoded);
  if (!values) return std::nullopt;
  const Value* seq = values.value()->find("seq");
  return seq != nullptr ? seq->asInt64() : std::nullopt;
}

bool parseArguments(int argc, char** argv, Settings& settings) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--kills") {
      settings.kills = std::atoi(value.c_str());
    } else if (flag == "--rate") {
      settings.rate = std::atof(value.c_str());
    } else if (flag == "--seed") {
      settings.seed = static_cast<unsigned>(std::atoi(value.c_str()));
    } else if (flag == "--max-run-ms") {
      settings.maxRunMs = std::atoi(value.c_str());
    } else if (flag == "--slack-ms") {
      settings.slackMs = std::atoi(value.c_str());
    } else if (flag == "--driver") {
      settings.driver = value;
    } else if (flag == "--read-only-seconds") {
      settings.readOnlySeconds = std::atoi(value.c_str());
    } else {
      return false;
    }
  }
  return (argc % 2) == 1 && settings.kills >= 0 && settings.rate > 0 && settings.maxRunMs > settings.minRunMs;
}

// Until the sandbox has heard nothing new for `quiet`.
void waitUntilQuiet(const Sandbox& sandbox, std::chrono::milliseconds quiet) {
  std::size_t seen = sandbox.requestCount();
  auto quietSince = Clock::now();
  while (Clock::now() - quietSince < quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (const std::size_t count = sandbox.requestCount(); count != seen) {
      seen = count;
      quietSince = Clock::now();
    }
  }
}

// Every file under `roots` with its bytes.
std::map<std::string, std::string> snapshot(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> files;
  for (const auto& root : roots) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (!it->is_regular_file()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      files[it->path().string()] = std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
  }
  return files;
}

// Directories 0500 and files 0400 (or back to 0700 and 0600), roots included.
void setWritable(const std::vector<std::string>& roots, bool writable) {
  for (const auto& root : roots) {
    ::chmod(root.c_str(), writable ? 0700 : 0500);
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      ::chmod(it->path().c_str(), it->is_directory() ? (writable ? 0700 : 0500) : (writable ? 0600 : 0400));
    }
  }
}

int readOnlyContainer(const Settings& settings, Sandbox& sandbox, std::mutex& mutex,
                      const std::map<std::int64_t, int>& deliveries) {
  const std::vector<std::string> roots{settings.directory + "/container", settings.directory + "/device"};
  // A first run makes the stores and the cache directory, and sends the first launch.
  const pid_t first = startDriver(settings, sandbox, 0, 0);
  waitUntilQuiet(sandbox, std::chrono::seconds(2));
  killAndReap(first);

  setWritable(roots, false);
  const auto before = snapshot(roots);
  const std::string errorLog = settings.directory + "/read-only-errors";
  // It logs for the given seconds, then only delivers.
  const pid_t game = startDriver(settings, sandbox, 0, settings.rate, errorLog, true);
  std::this_thread::sleep_for(std::chrono::seconds(settings.readOnlySeconds));
  waitUntilQuiet(sandbox, std::chrono::seconds(3));
  killAndReap(game);
  const auto after = snapshot(roots);
  setWritable(roots, true);

  std::ifstream errorsIn(errorLog);
  const std::string errors{std::istreambuf_iterator<char>(errorsIn), std::istreambuf_iterator<char>()};
  if (errors.find("soak driver:") != std::string::npos) {
    std::printf("read-only container: skipped (%s)\n", errors.c_str());
    return 77;
  }
  const auto logged = readLog(settings.directory + "/logged");
  std::size_t delivered = 0;
  std::size_t lost = 0;
  {
    std::lock_guard lock(mutex);
    for (const auto& [number, when] : logged) {
      (deliveries.count(number) != 0 ? delivered : lost) += 1;
    }
  }
  std::size_t changed = 0;
  for (const auto& [path, bytes] : after) {
    const auto it = before.find(path);
    if (it == before.end() || it->second != bytes) ++changed;
  }
  changed += before.size() > after.size() ? before.size() - after.size() : 0;
  const bool refusalSaid = errors.find(std::strerror(EACCES)) != std::string::npos;
  std::printf("read-only container: %zu events logged over %d s, %zu delivered, %zu never delivered\n", logged.size(),
              settings.readOnlySeconds, delivered, lost);
  std::printf("  files changed: %zu of %zu; the game said \"%s\": %s\n", changed, before.size(), std::strerror(EACCES),
              refusalSaid ? "yes" : "no");
  return !logged.empty() && lost == 0 && changed == 0 && refusalSaid ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parseArguments(argc, argv, settings)) {
    std::fprintf(
        stderr,
        "usage: trakelle-soak [--kills N] [--rate EVENTS_PER_SECOND] [--seed N] [--max-run-ms N] [--slack-ms N]\n");
    return 2;
  }
  char pattern[] = "/tmp/trakelle-soak-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  settings.directory = pattern;

  std::mutex mutex;
  std::map<std::int64_t, int> deliveries;
  Sandbox::Options options;
  options.apps = {{std::string(soak::kAppId), std::string(soak::kDevKey)}};
  options.maxRecordedRequests = 100;
  options.onRequest = [&](const SandboxRequest& request) {
    if (const auto seq = sequenceOf(request)) {
      std::lock_guard lock(mutex);
      ++deliveries[*seq];
    }
  };
  std::string error;
  auto sandbox = Sandbox::start(options, &error);
  if (!sandbox) {
    std::fprintf(stderr, "trakelle-soak: %s\n", error.c_str());
    return 2;
  }

  if (settings.readOnlySeconds > 0) {
    const int result = readOnlyContainer(settings, *sandbox, mutex, deliveries);
    sandbox->stop();
    std::error_code removeError;
    fs::remove_all(settings.directory, removeError);
    return result;
  }

  std::mt19937 random(settings.seed);
  std::uniform_int_distribution<int> runMs(settings.minRunMs, settings.maxRunMs);
  std::vector<std::int64_t> killTimes;
  std::vector<std::int64_t> startTimes;
  std::size_t tornAfterKills = 0;
  std::size_t journalOpenAfterKills = 0;
  std::int64_t next = 0;
  const auto started = Clock::now();
  for (int kill = 0; kill < settings.kills; ++kill) {
    startTimes.push_back(monotonicNanoseconds());
    const pid_t pid = startDriver(settings, *sandbox, next, settings.rate);
    std::this_thread::sleep_for(std::chrono::milliseconds(runMs(random)));
    killAndReap(pid);
    // Taken once the driver is reaped: until it is dead it still logs, and an event logged
    // after a kill time taken before the signal would be charged to the next run's kill.
    killTimes.push_back(monotonicNanoseconds());
    for (const auto& path : tornFiles(settings.directory + "/container")) {
      std::fprintf(stderr, "torn after kill %d: %s\n", kill + 1, path.c_str());
      ++tornAfterKills;
    }
    const auto journal = lookAtJournal(settings.directory + "/container");
    journalOpenAfterKills += journal.open;
    if (journal.damaged) {
      std::fprintf(stderr, "damaged journal after kill %d\n", kill + 1);
      ++tornAfterKills;
    }
    const auto logged = readLog(settings.directory + "/logged");
    if (!logged.empty()) next = logged.rbegin()->first + 1;
  }

  // The last run logs nothing new and delivers what the earlier ones left, until the
  // sandbox has been quiet for a while.
  const pid_t last = startDriver(settings, *sandbox, next, 0);
  std::size_t seen = sandbox->requestCount();
  auto quietSince = Clock::now();
  while (Clock::now() - quietSince < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (const std::size_t count = sandbox->requestCount(); count != seen) {
      seen = count;
      quietSince = Clock::now();
    }
  }
  killAndReap(last);
  sandbox->stop();

  const auto logged = readLog(settings.directory + "/logged");
  const auto evicted = readEvicted(settings.directory + "/logged.evicted");
  std::size_t evictedUndelivered = 0;
  std::size_t once = 0;
  std::size_t duplicated = 0;
  std::size_t extraCopies = 0;
  std::size_t lostInWindow = 0;
  std::size_t lostOutside = 0;
  // Number, how long before the kill that ended its run it was logged (ms; -1: no kill), and
  // how long after that run began.
  struct Lost {
    std::int64_t number;
    std::int64_t beforeKill;
    std::int64_t afterStart;
  };
  std::vector<Lost> lostOutsideNumbers;
  for (const auto& [number, when] : logged) {
    const auto found = deliveries.find(number);
    const int count = found == deliveries.end() ? 0 : found->second;
    if (count == 1) {
      ++once;
    } else if (count > 1) {
      ++duplicated;
      extraCopies += static_cast<std::size_t>(count - 1);
    } else if (evicted.count(number) != 0) {
      ++evictedUndelivered;
    } else {
      // The kill that ended the run in which it was logged: the first after it.
      const auto killAt = std::lower_bound(killTimes.begin(), killTimes.end(), when);
      const bool inWindow =
          killAt != killTimes.end() && *killAt - when <= (kPreparationDelayMs + settings.slackMs) * 1'000'000;
      if (inWindow) {
        ++lostInWindow;
      } else {
        ++lostOutside;
        const std::int64_t before = killAt == killTimes.end() ? -1 : (*killAt - when) / 1'000'000;
        const auto run = static_cast<std::size_t>(killAt - killTimes.begin());
        const std::int64_t after = run < startTimes.size() ? (when - startTimes[run]) / 1'000'000 : -1;
        if (lostOutsideNumbers.size() < 20) lostOutsideNumbers.push_back({number, before, after});
      }
    }
  }

  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("soak: %d kills over %.0f s, %zu events logged at %.0f a second\n", settings.kills, seconds,
              logged.size(), settings.rate);
  std::printf("  delivered exactly once:        %zu\n", once);
  std::printf("  delivered more than once:      %zu (%zu extra copies)\n", duplicated, extraCopies);
  std::printf("  never delivered, logged within %lld ms before a kill (400 ms delay + %d ms): %zu\n",
              static_cast<long long>(kPreparationDelayMs) + settings.slackMs, settings.slackMs, lostInWindow);
  std::printf("  never delivered, dropped from a full buffer (the game was told): %zu\n", evictedUndelivered);
  std::printf("  never delivered, all others:   %zu\n", lostOutside);
  for (const auto& lost : lostOutsideNumbers) {
    std::printf("    lost: %lld, logged %lld ms before the kill, %lld ms after its run began\n",
                static_cast<long long>(lost.number), static_cast<long long>(lost.beforeKill),
                static_cast<long long>(lost.afterStart));
  }
  std::printf("  files that did not parse after a kill: %zu\n", tornAfterKills);
  std::printf("  journal records left open by the kills (sent by the next start): %zu\n", journalOpenAfterKills);

  std::error_code removeError;
  fs::remove_all(settings.directory, removeError);
  return lostInWindow == 0 && lostOutside == 0 && tornAfterKills == 0 ? 0 : 1;
}
