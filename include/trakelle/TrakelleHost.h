#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trakelle/Export.h"
#include "trakelle/Value.h"

namespace trakelle {

// Where the client's connections go and whom they trust. Each setting can also come from
// the environment (the variable named beside it); a value set here wins over the
// environment's.
struct TRAKELLE_API TrakelleHostSettings {
  // A PEM file of CA certificates trusted on top of the system's (TRAKELLE_CA_FILE). TLS
  // verification itself always stays on.
  std::optional<std::string> extraCAFile;
  // "HOST:PORT": every service host is reached at this address instead, with the
  // certificate still checked against the service host's name (TRAKELLE_CONNECT_TO).
  // HOST is an address literal, "[::1]" for IPv6.
  std::optional<std::string> connectTo;
};

// Who runs the main queue, where the client calls the host's delegates and completions
// that must reach the host's main thread.
enum class TrakelleMainQueueMode {
  // The host pumps it from its own loop (pumpMainQueue or runMainQueue). Work left
  // unpumped for a few seconds is reported with a warning line.
  Host,
  // The client runs it on a thread of its own; delegates are then called on that thread.
  ClientThread,
};

// The levels of the client's lines, as its console writes them.
enum class TrakelleLogLevel { Debug, Info, Error, Fault };
// Receives each line the client's console would write, the developer key masked. Called
// on the client's logging threads, one line at a time; it must not call back into the
// client.
using TrakelleLogSink = std::function<void(TrakelleLogLevel level, std::string_view line)>;

// What the host's process tells the client, and what the client needs from it: the
// application's life cycle, the main queue, the transport's host settings and where the
// client's lines go. A game on an engine calls these from its engine glue. The phone's OS
// services that the client simulates on Linux are in TrakelleSimulation.h.
class TRAKELLE_API TrakelleHost {
 public:
  TrakelleHost() = delete;

  // ---- Life cycle: post each transition as it happens, on any thread ----------------
  static void applicationDidFinishLaunching();
  static void applicationDidBecomeActive();
  static void applicationWillResignActive();
  static void applicationDidEnterBackground();
  static void applicationWillEnterForeground();
  static void applicationWillTerminate();

  // ---- Main queue --------------------------------------------------------------------
  // Set once, before the client is first used. Answers false (and logs why) when the
  // mode cannot be taken: ClientThread after a host thread has already pumped the queue.
  static bool setMainQueueMode(TrakelleMainQueueMode mode);
  static TrakelleMainQueueMode mainQueueMode();
  // Runs the main queue's pending work on the calling thread and returns how many items
  // ran. The first thread that pumps becomes the main thread; only it may pump again.
  static std::size_t pumpMainQueue();
  // Pumps until stopMainQueue() is called or `shouldStop` (checked after each batch)
  // answers true; sleeps while there is no work. For hosts without a loop of their own.
  static void runMainQueue(const std::function<bool()>& shouldStop = nullptr);
  static void stopMainQueue();
  // Queues work for the main thread, after `delaySeconds` when given.
  static void postToMainQueue(std::function<void()> work, double delaySeconds = 0);

  // ---- Settings ----------------------------------------------------------------------
  // Takes effect for the client built afterwards: set before the first
  // TrakelleLib::shared(). Answers false (and logs why), keeping the previous settings,
  // when connectTo is not HOST:PORT with HOST an IPv4 literal or a bracketed IPv6 one, or
  // when extraCAFile cannot be read.
  static bool setHostSettings(const TrakelleHostSettings& settings);
  // What the client uses: the values set above, else the environment's.
  static TrakelleHostSettings hostSettings();

  // Sends the client's lines to `sink` instead of standard error; an empty sink restores
  // standard error (as NULL does in C). The sink runs on whichever thread writes a line:
  // mostly the client's logging threads, sometimes the caller's own thread inside a call.
  // Once this returns the previous sink is never called again; a call of it under way on
  // another thread is waited for. A sink may replace or remove itself.
  static void setLogSink(TrakelleLogSink sink);

  // ---- Shutdown ----------------------------------------------------------------------
  // The host's last call of the client, before it exits: waits at most `timeoutSeconds`
  // for what is in flight (as TrakelleLib::flush does; infinity means until done), then
  // ends every thread the library started and the client's main-queue thread; what they
  // still held is dropped. Answers whether everything was flushed and every thread ended
  // in time (done with the library's code; the system may list a detached thread for a
  // moment longer). Exiting without this call is safe too. Nothing of the client may be
  // called afterwards (the C interface answers TRAKELLE_ERROR_SHUT_DOWN). A second call
  // waits for the first to end and answers false; from inside a C delegate, completion,
  // a log sink or work on the client's own main-queue thread it answers false at once.
  static bool shutdown(double timeoutSeconds);

  // ---- Kept for games built against 6.14 ---------------------------------------------
  // The simulated OS services now live in TrakelleSimulation.h; these forward there, so a
  // game that names them keeps compiling and a binary built earlier keeps linking.
  [[deprecated("use TrakelleSimulation::infoDictionaryValue")]] static std::optional<Value> infoDictionaryValue(
      std::string_view key);
  [[deprecated("use TrakelleSimulation::registerClass")]] static void registerClass(std::string name);
  [[deprecated("use TrakelleSimulation::setUserDefaultsValue")]] static bool setUserDefaultsValue(std::string_view key,
                                                                                                  Value value);
  [[deprecated("use TrakelleSimulation::synchronizeUserDefaults")]] static bool synchronizeUserDefaults();
  [[deprecated("use TrakelleSimulation::systemVersion")]] static std::string systemVersion();
  [[deprecated("use TrakelleSimulation::skAdNetworkCalls")]] static std::vector<std::string> skAdNetworkCalls();
};

}  // namespace trakelle
