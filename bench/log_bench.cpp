// Caller's cost of asynchronous logging: the caller only wraps the text and enqueues it.
#include <benchmark/benchmark.h>

#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKLogConsoleClient.h"
#include "platform/base/Platform.h"
#include "platform/base/SystemLog.h"

namespace {

using namespace trakelle;

// Measures the client, not the terminal.
class DiscardingSystemLog : public SystemLog {
 public:
  void write(std::string_view, std::string_view, SystemLogLevel, std::string_view) override {}
};

void logMessage(benchmark::State& state) {
  static const bool setUp = [] {
    Platform::setSystemLog(std::make_shared<DiscardingSystemLog>());
    TKSDKLog::addClient(TKSDKLogConsoleClient::sharedInstance());
    return true;
  }();
  (void)setUp;
  TKSDKLogConsoleClient::sharedInstance()->setLoggerOption(static_cast<std::uint64_t>(state.range(0)));
  TKSDKLog::flush();
  const std::string text = "[HTTP] Sending event request to https://launches.example.com/api/v6.14/iosevent";
  for (auto _ : state) {
    TKSDKLog::logMessage(text, TKSDKLogFlag::Ordinary, true);
  }
  TKSDKLog::flush();  // after the loop: the backlog drains outside the measurement
}

}  // namespace

BENCHMARK(logMessage)->ArgName("debug")->Arg(0)->Arg(1)->Iterations(20000)->Repetitions(15)->ReportAggregatesOnly(true);
