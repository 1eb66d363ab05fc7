/*
 * Serves a local web page that shows what the sandbox records. start() gives an HTTP server a
 * handler that answers "/" with the built-in page and "/requests" with JSON. The page's script
 * polls the second path every half second, sending the highest sequence number it has seen, so it
 * gets newer entries alone. requestsJson() builds that JSON from the sandbox's records and passes
 * request text through the transcript's functions with the known keys. The handler keeps a
 * reference to the sandbox, so the console has to stop before the sandbox goes away.
 */
#include "SandboxConsole.h"

#include <charconv>

#include "SandboxTranscript.h"
#include "platform/data/Json.h"
#include "platform/data/Value.h"

namespace trakelle {

namespace {

// The whole page: markup, style and script. Every value from a request is put into the page
// with textContent, never as markup.
constexpr const char* kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Trakelle sandbox console</title>
<style>
  body { font: 14px system-ui, sans-serif; margin: 0; background: #f6f7f9; color: #1d232b; }
  header { position: sticky; top: 0; background: #1d232b; color: #fff; padding: 10px 16px;
           display: flex; gap: 24px; align-items: center; flex-wrap: wrap; }
  header h1 { font-size: 16px; margin: 0; }
  header .count { font-weight: 600; }
  header .failed.some { color: #ff8a80; }
  header label { display: flex; gap: 6px; align-items: center; }
  main { padding: 12px 16px; }
  .request { background: #fff; border: 1px solid #d8dde3; border-radius: 6px; margin-bottom: 8px; }
  .request.has-failed { border-left: 4px solid #d93025; }
  .summary { display: grid; grid-template-columns: 60px 110px 170px 1fr 80px; gap: 12px;
             padding: 8px 12px; cursor: pointer; align-items: baseline; }
  .summary .url { font-family: ui-monospace, monospace; overflow-wrap: anywhere; }
  .checks { list-style: none; margin: 0; padding: 0 12px 8px 12px; font-family: ui-monospace, monospace; font-size: 12px; }
  .checks .ok::before { content: "ok     "; color: #188038; white-space: pre; }
  .checks .failed::before { content: "FAILED "; color: #d93025; font-weight: 700; white-space: pre; }
  .body { display: none; margin: 0 12px 12px 12px; padding: 8px; background: #f1f3f4; border-radius: 4px;
          font: 12px ui-monospace, monospace; white-space: pre-wrap; overflow-wrap: anywhere; }
  .request.open .body { display: block; }
  .empty { color: #5f6368; }
</style>
</head>
<body>
<header>
  <h1>Trakelle sandbox</h1>
  <span><span class="count" id="requests">0</span> requests</span>
  <span><span class="count failed" id="failed">0</span> failed checks</span>
  <label>kind <select id="kind"><option value="">all</option></select></label>
  <label><input type="checkbox" id="only-failed"> only failed checks</label>
</header>
<main>
  <p class="empty" id="empty">Waiting for requests&hellip;</p>
  <div id="list"></div>
</main>
<script>
"use strict";
let after = 0;
const kinds = new Set();
const list = document.getElementById("list");
const kindSelect = document.getElementById("kind");
const onlyFailed = document.getElementById("only-failed");

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function applyFilter(node) {
  const kind = kindSelect.value;
  const hidden = (kind !== "" && node.dataset.kind !== kind) ||
                 (onlyFailed.checked && node.dataset.failed !== "true");
  node.style.display = hidden ? "none" : "";
}

function addRequest(request) {
  const failed = request.checks.some(check => !check.passed);
  const node = element("div", "request" + (failed ? " has-failed" : ""));
  node.dataset.kind = request.kind;
  node.dataset.failed = String(failed);
  node.dataset.sequence = String(request.sequence);
  const summary = element("div", "summary");
  summary.append(element("span", "sequence", "#" + request.sequence),
                 element("span", "time", request.time),
                 element("span", "kind", request.kind),
                 element("span", "url", request.method + " " + request.url),
                 element("span", "answer", request.answer));
  summary.addEventListener("click", () => node.classList.toggle("open"));
  const checks = element("ul", "checks");
  for (const check of request.checks) {
    checks.append(element("li", check.passed ? "ok" : "failed", check.name + ": " + check.detail));
  }
  const body = element("pre", "body", request.bodyTitle + (request.body ? ":\n" + request.body : ""));
  node.append(summary, checks, body);
  list.append(node);
  if (!kinds.has(request.kind)) {
    kinds.add(request.kind);
    kindSelect.append(element("option", "", request.kind));
  }
  applyFilter(node);
}

async function poll() {
  try {
    const answer = await fetch("/requests?after=" + after, { cache: "no-store" });
    if (answer.ok) {
      const update = await answer.json();
      for (const request of update.requests) {
        addRequest(request);
        after = Math.max(after, request.sequence);
      }
      document.getElementById("requests").textContent = String(update.total);
      const failed = document.getElementById("failed");
      failed.textContent = String(update.checksFailed);
      failed.classList.toggle("some", update.checksFailed > 0);
      document.getElementById("empty").style.display = update.total > 0 ? "none" : "";
    }
  } catch (error) {
    // The sandbox may be restarting; the next round asks again.
  }
  setTimeout(poll, 500);
}

kindSelect.addEventListener("change", () => list.childNodes.forEach(applyFilter));
onlyFailed.addEventListener("change", () => list.childNodes.forEach(applyFilter));
poll();
</script>
</body>
</html>
)PAGE";

// At most this many requests go out in one answer; the page asks again for the rest.
constexpr std::size_t kRequestsPerAnswer = 500;

// Gives local time in the form "09:05:03.007". The server calls the handler on its connection
// threads, so this uses localtime_r with a tm of its own and not localtime's shared one.
std::string timeOf(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  // to_time_t counts whole seconds, so the milliseconds come from the full time since the epoch:
  // 1700000000123 % 1000 gives 123.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03lld", parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long long>(millis));
  return buffer;
}

// Reads the position the page has reached. A missing, malformed or overflowing number counts as 0,
// which asks for the list from its start: "12" gives 12, while "12x" and "-1" give 0.
std::uint64_t afterFrom(const SandboxHttpRequest& request) {
  const auto it = request.query.find("after");
  if (it == request.query.end()) return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
  return error == std::errc() && end == it->second.data() + it->second.size() ? value : 0;
}

}  // namespace

SandboxConsole::SandboxConsole(std::unique_ptr<SandboxHttpServer> server) : server_(std::move(server)) {}

SandboxConsole::~SandboxConsole() { stop(); }

// The text is built on the first call and lives until the program ends, so the reference stays
// valid. C++ initialises it once even if two connection threads arrive together.
const std::string& SandboxConsole::page() {
  static const std::string text(kPage);
  return text;
}

std::string SandboxConsole::requestsJson(const Sandbox& sandbox, std::uint64_t after,
                                         const std::vector<std::string>& knownKeys) {
  auto recorded = sandbox.requestsAfter(after);
  // Keeps the front of the list. The page next asks from the highest number it received, so the
  // list has to be in ascending order or the entries cut here would be skipped. With 1200 waiting,
  // three rounds bring 500, 500 and 200.
  if (recorded.size() > kRequestsPerAnswer) recorded.resize(kRequestsPerAnswer);
  Value::Array entries;
  entries.reserve(recorded.size());
  for (const SandboxRequest& request : recorded) {
    Value::Array checks;
    for (const SandboxCheck& check : request.checks) {
      checks.push_back(Value(Value::Dictionary{{"name", SandboxTranscript::shownText(check.name, knownKeys)},
                                               {"passed", check.passed},
                                               {"detail", SandboxTranscript::shownText(check.detail, knownKeys)}}));
    }
    // An absent status is shown as "dropped"; a held answer with status 200 reads "200 (held)".
    std::string answer = request.answerStatus ? std::to_string(*request.answerStatus) : "dropped";
    if (request.answerHeld) answer += " (held)";
    const auto [bodyTitle, body] = SandboxTranscript::shownBody(request, knownKeys);
    // The page's addRequest() reads these fields by name, so a rename here has to be made in kPage
    // too.
    entries.push_back(Value(Value::Dictionary{
        {"sequence", static_cast<std::int64_t>(request.sequence)},
        {"time", timeOf(request.receivedAt)},
        {"kind", std::string(nameOf(request.endpoint))},
        {"method", SandboxTranscript::shownText(request.method, knownKeys)},
        {"url", SandboxTranscript::shownURL(request, knownKeys)},
        {"answer", answer},
        {"checks", Value(std::move(checks))},
        {"bodyTitle", bodyTitle},
        {"body", body},
    }));
  }
  // The counts are read after the list, and the list may have been cut, so the total can be larger
  // than the number of entries the page has received so far.
  const Sandbox::Summary summary = sandbox.summary();
  const Value update(Value::Dictionary{{"total", static_cast<std::int64_t>(summary.requests)},
                                       {"checksPassed", static_cast<std::int64_t>(summary.checksPassed)},
                                       {"checksFailed", static_cast<std::int64_t>(summary.checksFailed)},
                                       {"requests", Value(std::move(entries))}});
  const auto json = toJson(update);
  // If the value cannot be written as JSON, an empty but well-formed answer goes out. It has no
  // entries, so the page's position does not move and its next poll asks for the same ones.
  return json ? *json.text() : std::string(R"({"total":0,"checksPassed":0,"checksFailed":0,"requests":[]})");
}

std::unique_ptr<SandboxConsole> SandboxConsole::start(const Sandbox& sandbox, std::uint16_t port,
                                                      std::vector<std::string> knownKeys, std::string* error) {
  SandboxHttpServer::Limits limits;
  // The console takes no request bodies. With a limit of 0 the server refuses a non-empty one
  // before the handler runs, so a plain POST with a body gets 413 and one without gets 405.
  limits.maxBodyBytes = 0;
  // Connection threads can run this at the same time. The keys are moved in and only read, so they
  // live as long as the handler; the sandbox is not owned.
  auto handler = [&sandbox, keys = std::move(knownKeys)](const SandboxHttpRequest& request) {
    SandboxHttpResponse response;
    // Set before the branches so that the 404 and 405 answers carry them as well. The policy has
    // to allow inline style and script because the page holds both, and 'self' lets the script
    // fetch "/requests".
    response.headers = {{"Cache-Control", "no-store"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Content-Security-Policy", "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'"}};
    if (request.method != "GET") {
      response.status = 405;
    } else if (request.path == "/") {
      response.contentType = "text/html; charset=utf-8";
      response.body = page();
    } else if (request.path == "/requests") {
      response.contentType = "application/json";
      response.body = requestsJson(sandbox, afterFrom(request), keys);
    } else {
      response.status = 404;
    }
    return response;
  };
  auto server = SandboxHttpServer::start(port, std::nullopt, limits, std::move(handler), error);
  if (!server) return nullptr;
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<SandboxConsole>(new SandboxConsole(std::move(server)));
}

// The port actually bound, which matters when start() was given 0 and the system picked one.
std::uint16_t SandboxConsole::port() const { return server_->port(); }

std::string SandboxConsole::address() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

// The server runs its stop once, so the destructor may call this again after an explicit stop().
// port() and address() still work afterwards because server_ is kept.
void SandboxConsole::stop() { server_->stop(); }

}  // namespace trakelle
