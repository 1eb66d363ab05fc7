/*
 * Serves a browser page that shows what a Sandbox has recorded, over an HTTP server of its own.
 * start() creates one State and shares it with the server's handler, which sends each request to
 * State::answer() to be routed by path. The page polls /requests with the last sequence number it
 * has seen, and requestsJson() answers from the sandbox's memory. Clearing deletes nothing there:
 * it raises a floor below which requests are left out and changes the run's name, which tells the
 * page to start over. Earlier runs come from the SandboxRecord, if there is one. The sandbox and
 * the record are borrowed and must outlive the console.
 */
#include "SandboxConsole.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "SandboxConsoleEntry.h"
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
  header { position: sticky; top: 0; z-index: 2; background: #1d232b; color: #fff; padding: 8px 16px;
           display: flex; gap: 18px; align-items: center; flex-wrap: wrap; }
  header h1 { font-size: 16px; margin: 0; }
  header .count { font-weight: 600; }
  header .failed.some { color: #ff8a80; }
  header label { display: flex; gap: 6px; align-items: center; }
  header button { font: inherit; }
  #lost { display: none; background: #d93025; color: #fff; padding: 2px 10px; border-radius: 4px; font-weight: 700; }
  #lost.shown { display: inline; }
  #unrecorded { display: none; background: #f29900; color: #fff; padding: 2px 10px; border-radius: 4px; font-weight: 700; }
  #unrecorded.shown { display: inline; }
  nav { display: flex; gap: 4px; padding: 8px 16px 0 16px; }
  nav button { font: inherit; padding: 6px 14px; border: 1px solid #d8dde3; border-bottom: none; background: #e8eaed;
               border-radius: 6px 6px 0 0; cursor: pointer; }
  nav button.current { background: #fff; font-weight: 600; }
  main { padding: 0 16px 16px 16px; }
  section { display: none; background: #fff; border: 1px solid #d8dde3; padding: 12px; }
  section.current { display: block; }
  .filters { display: flex; gap: 12px; flex-wrap: wrap; margin-bottom: 8px; align-items: center; }
  .request { background: #fff; border: 1px solid #d8dde3; border-radius: 6px; margin-bottom: 6px; }
  .request.has-failed { border-left: 4px solid #d93025; }
  .summary { display: grid; grid-template-columns: 18px 56px 96px 130px minmax(160px, 2fr) 90px 1fr 50px 60px;
             gap: 10px; padding: 6px 10px; cursor: pointer; align-items: baseline; }
  .summary:hover { background: #f1f3f4; }
  .summary .opener::before { content: "\25B8"; color: #5f6368; }
  .request.open .summary .opener::before { content: "\25BE"; }
  .summary .subject { font-weight: 600; overflow-wrap: anywhere; }
  .summary .install { font-family: ui-monospace, monospace; font-size: 12px; overflow-wrap: anywhere; }
  .details { display: none; padding: 0 12px 10px 12px; }
  .request.open .details { display: block; }
  .details .url { font-family: ui-monospace, monospace; overflow-wrap: anywhere; margin: 4px 0; }
  .checks { list-style: none; margin: 0; padding: 0; font-family: ui-monospace, monospace; font-size: 12px; }
  .checks .ok::before { content: "ok     "; color: #188038; white-space: pre; }
  .checks .failed::before { content: "FAILED "; color: #d93025; font-weight: 700; white-space: pre; }
  .checks .none { color: #5f6368; }
  .body { margin: 6px 0 0 0; padding: 8px; background: #f1f3f4; border-radius: 4px;
          font: 12px ui-monospace, monospace; white-space: pre-wrap; overflow-wrap: anywhere; }
  .empty { color: #5f6368; }
  table { border-collapse: collapse; width: 100%; font-size: 13px; }
  th, td { border: 1px solid #d8dde3; padding: 4px 6px; text-align: left; vertical-align: top; overflow-wrap: anywhere; }
  th { background: #f1f3f4; }
  td.proven { color: #188038; font-weight: 600; }
  td.proven-failed { color: #d93025; font-weight: 600; }
  td.missing { color: #5f6368; }
  #checklist td:nth-child(3) { white-space: nowrap; }
  tr.marked td { background: #fde7e6; }
  .charts { display: grid; grid-template-columns: 1fr 1fr; gap: 16px; }
  .charts div { height: 260px; }
  h2 { font-size: 15px; margin: 12px 0 6px 0; }
</style>
</head>
<body>
<header>
  <h1>Trakelle sandbox</h1>
  <span><span class="count" id="requests">0</span> requests</span>
  <span><span class="count failed" id="failed">0</span> failed checks</span>
  <span id="lost">connection lost</span>
  <span id="unrecorded"></span>
  <label>run <select id="run"><option value="">current</option></select></label>
  <button id="export" type="button">export JSON</button>
  <button id="clear" type="button" title="start a new run; the record keeps this one">clear</button>
</header>
<nav>
  <button type="button" data-tab="list" class="current">requests</button>
  <button type="button" data-tab="checklist">checklist</button>
  <button type="button" data-tab="ledger">privacy ledger</button>
  <button type="button" data-tab="charts">charts</button>
</nav>
<main>
<section id="tab-list" class="current">
  <div class="filters">
    <label><input type="checkbox" id="follow" checked> newest first, follow new requests</label>
    <input type="search" id="search" placeholder="search">
    <label>kind <select id="kind"><option value="">all</option></select></label>
    <label>app <select id="app"><option value="">all</option></select></label>
    <label>install <select id="install"><option value="">all</option></select></label>
    <label><input type="checkbox" id="only-failed"> only failed checks</label>
  </div>
  <p class="empty" id="empty">Waiting for requests&hellip;</p>
  <div id="list"></div>
</section>
<section id="tab-checklist"><div id="checklist"><p class="empty">No app has sent a request yet.</p></div></section>
<section id="tab-ledger"><div id="ledger"><p class="empty">No install has sent a request yet.</p></div></section>
<section id="tab-charts">
  <div class="charts">
    <div><canvas id="chart-kinds"></canvas></div>
    <div><canvas id="chart-checks"></canvas></div>
    <div><canvas id="chart-skan"></canvas></div>
  </div>
</section>
</main>
<script src="/chart.js"></script>
<script>
"use strict";
const kMaxShown = 5000;
let after = 0;
let run = null;
let viewing = "";
let entries = [];
let steps = [];
const seen = { kind: new Set(), app: new Set(), install: new Set() };
const $ = id => document.getElementById(id);
const list = $("list");

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function failedOf(request) { return request.checks.some(check => !check.passed); }

function matches(request) {
  if ($("kind").value !== "" && request.kind !== $("kind").value) return false;
  if ($("app").value !== "" && request.app !== $("app").value) return false;
  if ($("install").value !== "" && request.install !== $("install").value) return false;
  if ($("only-failed").checked && !failedOf(request)) return false;
  const text = $("search").value.trim().toLowerCase();
  if (text !== "" && !request.searchText.includes(text)) return false;
  return true;
}

function applyFilter(node) { node.style.display = matches(node.request) ? "" : "none"; }

function addOption(which, value) {
  if (value === "" || seen[which].has(value)) return;
  seen[which].add(value);
  $(which).append(element("option", "", value));
}

function rowOf(request) {
  const failed = failedOf(request);
  const node = element("div", "request" + (failed ? " has-failed" : ""));
  node.request = request;
  node.dataset.sequence = String(request.sequence);
  const summary = element("div", "summary");
  summary.title = "click to open the decoded request, its answer and every check";
  summary.append(element("span", "opener"),
                 element("span", "sequence", "#" + request.sequence),
                 element("span", "time", request.time),
                 element("span", "kind", request.kind),
                 element("span", "subject", request.subject),
                 element("span", "app", request.app),
                 element("span", "install", request.install),
                 element("span", "session", request.session === "" ? "" : "s" + request.session),
                 element("span", "answer", request.answer));
  summary.addEventListener("click", () => node.classList.toggle("open"));
  const details = element("div", "details");
  details.append(element("div", "url", request.method + " " + request.url + "  \u2192 " + request.answer));
  const checks = element("ul", "checks");
  for (const check of request.checks) {
    checks.append(element("li", check.passed ? "ok" : "failed", check.name + ": " + check.detail));
  }
  if (request.checks.length === 0) checks.append(element("li", "none", request.noChecks));
  details.append(checks, element("pre", "body", request.bodyTitle + (request.body ? ":\n" + request.body : "")));
  node.append(summary, details);
  return node;
}

function reset() {
  entries = [];
  list.replaceChildren();
  for (const which of ["kind", "app", "install"]) {
    seen[which].clear();
    const select = $(which);
    while (select.options.length > 1) select.remove(1);
  }
}

function addRequests(requests) {
  if (requests.length === 0) return;
  const fragment = document.createDocumentFragment();
  for (const request of requests) {
    request.searchText = [request.kind, request.subject, request.app, request.install, request.url,
                          request.body, ...request.checks.map(c => c.name + " " + c.detail)].join("\n").toLowerCase();
    entries.push(request);
    addOption("kind", request.kind);
    addOption("app", request.app);
    addOption("install", request.install);
    const node = rowOf(request);
    applyFilter(node);
    fragment.prepend(node);
  }
  const before = document.documentElement.scrollHeight;
  list.prepend(fragment);
  while (list.childNodes.length > kMaxShown) list.lastChild.remove();
  if (entries.length > kMaxShown) entries.splice(0, entries.length - kMaxShown);
  // Following: the newest stays in view at the top. Not following: what the reader looks at stays put.
  if ($("follow").checked) window.scrollTo(0, 0);
  else window.scrollBy(0, document.documentElement.scrollHeight - before);
  $("empty").style.display = entries.length > 0 ? "none" : "";
  redraw();
}

function cell(row, text, className) { const td = element("td", className, text); row.append(td); return td; }

function drawChecklist() {
  const apps = [...new Set(entries.filter(r => r.app !== "").map(r => r.app))];
  const box = $("checklist");
  box.replaceChildren();
  if (apps.length === 0) { box.append(element("p", "empty", "No app has sent a request yet.")); return; }
  for (const app of apps) {
    box.append(element("h2", "", "app " + app));
    const table = element("table");
    const head = element("tr");
    for (const title of ["step", "proven by", "checks"]) head.append(element("th", "", title));
    table.append(head);
    // A request that names no app (a short link is signed, not addressed) counts for each.
    const mine = entries.filter(r => r.app === app || r.app === "");
    let proven = 0;
    for (const step of steps) {
      const proving = mine.filter(r => r.steps.includes(step));
      const good = proving.find(r => !failedOf(r));
      const shown = good || proving[0];
      const row = element("tr");
      cell(row, step);
      if (shown) {
        proven += good ? 1 : 0;
        cell(row, "#" + shown.sequence + " " + shown.subject + (shown.app === "" ? " (names no app)" : ""),
             good ? "proven" : "proven-failed");
        cell(row, good ? "passed" : "FAILED", good ? "proven" : "proven-failed");
      } else {
        cell(row, "not yet", "missing");
        cell(row, "", "missing");
      }
      table.append(row);
    }
    box.append(element("p", "", proven + " of " + steps.length + " steps proven"), table);
  }
}

function consentText(consent) {
  return Object.entries(consent).map(([k, v]) => k + ": " + (typeof v === "object" ? JSON.stringify(v) : String(v)))
               .join("; ");
}

function drawLedger() {
  const installs = [...new Set(entries.filter(r => r.install !== "").map(r => r.install))];
  const box = $("ledger");
  box.replaceChildren();
  if (installs.length === 0) { box.append(element("p", "empty", "No install has sent a request yet.")); return; }
  for (const install of installs) {
    box.append(element("h2", "", "install " + install));
    const table = element("table");
    const head = element("tr");
    for (const title of ["request", "identifiers sent", "consent in force", "mark"]) head.append(element("th", "", title));
    table.append(head);
    for (const r of entries.filter(e => e.install === install)) {
      const row = element("tr", r.marks.length > 0 ? "marked" : "");
      cell(row, "#" + r.sequence + " " + r.kind);
      cell(row, r.identifiers.map(i => i.name + " " + i.value).join("; ") || "none");
      cell(row, consentText(r.consent) || "none stated");
      cell(row, r.marks.join("; "));
      table.append(row);
    }
    box.append(table);
  }
}

const charts = {};
function chart(id, config) {
  if (typeof Chart === "undefined") return;
  if (charts[id]) { charts[id].data = config.data; charts[id].update("none"); return; }
  config.options = Object.assign({ animation: false, maintainAspectRatio: false }, config.options || {});
  charts[id] = new Chart($(id), config);
}

function buckets() {
  if (entries.length === 0) return { start: 0, width: 1000, count: 0 };
  const start = entries[0].epochMs;
  const span = Math.max(1, entries[entries.length - 1].epochMs - start);
  const width = Math.max(1000, Math.ceil(span / 40 / 1000) * 1000);
  return { start, width, count: Math.floor(span / width) + 1 };
}

function drawCharts() {
  const b = buckets();
  const labels = Array.from({ length: b.count }, (_, i) => "+" + (i * b.width / 1000) + "s");
  const kinds = [...new Set(entries.map(r => r.kind))];
  const at = r => Math.min(b.count - 1, Math.floor((r.epochMs - b.start) / b.width));
  const palette = ["#1a73e8", "#e8710a", "#188038", "#a142f4", "#d01884", "#12b5cb", "#f9ab00", "#5f6368",
                   "#9334e6", "#b31412", "#137333", "#185abc"];
  chart("chart-kinds", { type: "bar", data: { labels, datasets: kinds.map((kind, i) => {
      const data = new Array(b.count).fill(0);
      for (const r of entries) if (r.kind === kind) data[at(r)]++;
      return { label: kind, data, backgroundColor: palette[i % palette.length] };
    }) }, options: { plugins: { title: { display: true, text: "requests per kind" } },
                     scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true } } } });
  const passed = new Array(b.count).fill(0), failed = new Array(b.count).fill(0);
  for (const r of entries) for (const c of r.checks) (c.passed ? passed : failed)[at(r)]++;
  chart("chart-checks", { type: "bar", data: { labels, datasets: [
      { label: "checks passed", data: passed, backgroundColor: "#188038" },
      { label: "checks failed", data: failed, backgroundColor: "#d93025" }] },
    options: { plugins: { title: { display: true, text: "checks over time" } },
               scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true } } } });
  const coarse = { low: 1, medium: 2, high: 3 };
  const datasets = [];
  for (const install of new Set(entries.filter(r => r.skan).map(r => r.install))) {
    const mine = entries.filter(r => r.skan && r.install === install);
    const x = r => (r.epochMs - b.start) / 1000;
    datasets.push({ label: "fine " + install, data: mine.map(r => ({ x: x(r), y: r.skan.fine })), yAxisID: "y" });
    datasets.push({ label: "coarse " + install, data: mine.filter(r => r.skan.coarse in coarse)
                      .map(r => ({ x: x(r), y: coarse[r.skan.coarse] })), yAxisID: "coarse", borderDash: [4, 4] });
  }
  chart("chart-skan", { type: "line", data: { datasets }, options: {
      plugins: { title: { display: true, text: "SKAN conversion value per install" } },
      scales: { x: { type: "linear", title: { display: true, text: "seconds" } },
                y: { min: 0, max: 63, title: { display: true, text: "fine" } },
                coarse: { position: "right", min: 0, max: 3,
                          ticks: { stepSize: 1, callback: v => ["", "low", "medium", "high"][v] || "" } } } } });
}

let redrawPending = false;
function redraw() {
  if (redrawPending) return;
  redrawPending = true;
  setTimeout(() => { redrawPending = false; drawChecklist(); drawLedger(); drawCharts(); }, 200);
}

function showCounts(update) {
  $("requests").textContent = String(update.total);
  const failed = $("failed");
  failed.textContent = String(update.checksFailed);
  failed.classList.toggle("some", update.checksFailed > 0);
  const unrecorded = $("unrecorded");
  const missing = update.notRecorded || 0;
  unrecorded.textContent = "record: " + missing + " requests not recorded";
  unrecorded.classList.toggle("shown", missing > 0);
}

async function poll() {
  if (viewing === "") {
    try {
      const answer = await fetch("/requests?after=" + after, { cache: "no-store" });
      if (!answer.ok) throw new Error("status " + answer.status);
      const update = await answer.json();
      $("lost").classList.remove("shown");
      // A sandbox that restarted, or a cleared run, numbers its requests afresh.
      if (update.run !== run) {
        run = update.run;
        after = 0;
        reset();
        loadRuns();
        setTimeout(poll, 0);
        return;
      }
      steps = update.steps;
      addRequests(update.requests);
      for (const request of update.requests) after = Math.max(after, request.sequence);
      showCounts(update);
      if (update.more) { setTimeout(poll, 0); return; }
    } catch (error) {
      $("lost").classList.add("shown");
    }
  }
  setTimeout(poll, 500);
}

async function loadRuns() {
  try {
    const answer = await fetch("/runs", { cache: "no-store" });
    if (!answer.ok) return;
    const update = await answer.json();
    const select = $("run");
    while (select.options.length > 1) select.remove(1);
    for (const r of update.runs) {
      if (r.id === update.current) continue;
      const option = element("option", "", "run " + r.id + ", " + r.started + " (" + r.requests + " requests)");
      option.value = String(r.id);
      select.append(option);
    }
  } catch (error) {}
}

$("run").addEventListener("change", async () => {
  viewing = $("run").value;
  reset();
  if (viewing === "") { run = null; after = 0; return; }
  try {
    const answer = await fetch("/export?run=" + encodeURIComponent(viewing), { cache: "no-store" });
    const update = await answer.json();
    addRequests(update.requests);
    const failed = update.requests.reduce((n, r) => n + r.checks.filter(c => !c.passed).length, 0);
    showCounts({ total: update.requests.length, checksFailed: failed });
  } catch (error) {}
});

$("export").addEventListener("click", () => {
  const link = element("a");
  link.href = "/export" + (viewing === "" ? "" : "?run=" + encodeURIComponent(viewing));
  link.download = "trakelle-sandbox-run.json";
  link.click();
});

$("clear").addEventListener("click", async () => {
  try { await fetch("/clear", { method: "POST", headers: { "X-Trakelle-Console": "clear" } }); } catch (error) {}
});

function selectTab(name) {
  for (const button of document.querySelectorAll("nav button")) {
    button.classList.toggle("current", button.dataset.tab === name);
  }
  for (const section of document.querySelectorAll("main section")) {
    section.classList.toggle("current", section.id === "tab-" + name);
  }
  if (name === "charts") for (const c of Object.values(charts)) c.resize();
}
for (const button of document.querySelectorAll("nav button")) {
  button.addEventListener("click", () => { history.replaceState(null, "", "#" + button.dataset.tab); selectTab(button.dataset.tab); });
}
// The hash is whatever the address bar holds: it is compared with the tabs, never made into a selector.
{
  const wanted = location.hash.slice(1);
  if (Array.from(document.querySelectorAll("nav button")).some(b => b.dataset.tab === wanted)) selectTab(wanted);
}
// Marks each chart once it has drawn, for whoever checks the page.
if (typeof Chart !== "undefined") {
  Chart.register({ id: "drawn", afterRender: c => { c.canvas.dataset.drawn = String(c.data.datasets.length); } });
}

for (const id of ["kind", "app", "install", "only-failed", "search"]) {
  $(id).addEventListener(id === "search" ? "input" : "change", () => list.childNodes.forEach(applyFilter));
}
$("follow").addEventListener("change", () => { if ($("follow").checked) window.scrollTo(0, 0); });
poll();
</script>
</body>
</html>
)PAGE";

// At most this many requests go out in one answer; the page asks again for the rest.
constexpr std::size_t kRequestsPerAnswer = 500;
// What an export of an earlier run holds at most.
constexpr std::size_t kExportedRequests = 100'000;

// Reads a query value as a whole decimal number. A missing, malformed or overflowing value counts
// as 0, which for "after" means from the beginning of the run.
std::uint64_t numberFrom(const SandboxHttpRequest& request, const char* name) {
  const auto it = request.query.find(name);
  if (it == request.query.end()) return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
  // from_chars stops at the first character it cannot use, so the end has to be compared too:
  // "12x" would otherwise pass as 12.
  return error == std::errc() && end == it->second.data() + it->second.size() ? value : 0;
}

// Unlike numberFrom(), this tells a bad value from a number, so the caller can refuse it: "7"
// gives 7, while "", "0", "-3" and "7a" give nothing.
std::optional<std::int64_t> runNumber(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// A name for this start of the sandbox that a restarted one does not share.
std::string startName() {
  std::random_device entropy;
  // Two 32-bit values at eight hex digits each, plus the terminating zero, take 17 of the 32
  // bytes.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%08x%08x", entropy(), entropy());
  return buffer;
}

// The caller chooses the fallback so that it has the shape its reader expects, such as an object
// with an empty list of runs.
std::string jsonText(const Value& value, std::string_view fallback) {
  const auto json = toJson(value);
  return json ? *json.text() : std::string(fallback);
}

}  // namespace

// C linkage keeps the names unmangled, as the assembler block spells them. They are declared as
// arrays, not pointers, because the label itself is the address of the first byte; a pointer would
// read the script's first bytes as an address.
extern "C" const char trakelle_sandbox_chart_js[];
// Marks the place just behind the script's last byte. Only its address is used, to work out the
// length; the zero byte stored there is not part of the script.
extern "C" const char trakelle_sandbox_chart_js_end[];

// Chart.js from the system's package, taken into the binary when it is built.
__asm__(
    ".section .rodata\n"
    ".global trakelle_sandbox_chart_js\n"
    "trakelle_sandbox_chart_js:\n"
    ".incbin \"" TRAKELLE_CHART_JS
    "\"\n"
    ".global trakelle_sandbox_chart_js_end\n"
    "trakelle_sandbox_chart_js_end:\n"
    ".byte 0\n"
    ".previous\n");

// What a console keeps between its answers: where the current run begins.
struct SandboxConsole::State {
  // Takes the keys by value and moves them in; the sandbox and the record are only referred to.
  State(const Sandbox& sandbox, std::vector<std::string> keys, SandboxRecord* record)
      : sandbox(sandbox), keys(std::move(keys)), record(record) {}

  // Not owned. The server's handler reads it for as long as the server runs, so the console has to
  // be stopped before the sandbox is destroyed.
  const Sandbox& sandbox;
  // Handed to SandboxConsoleEntry::of() for each request shown or exported from memory. Nothing
  // changes it after construction, so it is read without the mutex.
  std::vector<std::string> keys;
  // Not owned, and null when no lasting record is kept. /runs then lists nothing and /export is
  // built from the sandbox's memory.
  SandboxRecord* record = nullptr;
  // Drawn once per State and constant from then on. It sets this start's run names apart from
  // those of an earlier start, even when the number of clears is the same.
  const std::string start = startName();
  // Guards clears, floor and baseline, which have to change together. The other members stay as
  // they were constructed.
  std::mutex mutex;
  // Raised by each clear() and used as the last part of the run's name.
  std::uint64_t clears = 0;
  // The last sequence number that belongs to earlier runs. Answers for the current run begin above
  // it, and 0 lets everything through.
  std::uint64_t floor = 0;
  // The sandbox's counts when the current run began. They are subtracted from the running totals,
  // because the sandbox itself goes on counting across clears.
  Sandbox::Summary baseline;

  // The start name with the number of clears behind it, so it ends in "-0" at first and in "-1"
  // after one clear. It reads clears, so the caller must hold the mutex.
  std::string run() const { return start + "-" + std::to_string(clears); }

  // Begins a new run without removing anything from the sandbox. Pages that are open find out at
  // their next poll, when the run's name no longer matches theirs.
  void clear() {
    std::lock_guard lock(mutex);
    // Requests still being answered may land on either side; the count taken here decides.
    baseline = sandbox.summary();
    // The request count serves as the last sequence number: after 12 requests the floor is 12, and
    // the new run shows number 13 onwards. Taking it from the same summary as the baseline keeps
    // the list and the totals in step.
    floor = baseline.requests;
    // Changes what run() returns. Without this the page would keep its old rows and go on adding
    // to them.
    ++clears;
    // Still under the mutex, so two clears at once cannot mix their steps, and the record moves to
    // a new run together with the floor.
    if (record != nullptr) record->newRun();
  }

  // Routes one request by its path. /clear is the only path that changes anything; the rest read.
  // The mutex is held just long enough to copy or change the run's fields, not while an answer is
  // being built.
  SandboxHttpResponse answer(const SandboxHttpRequest& request) {
    SandboxHttpResponse response;
    // Cache-Control has to stay the first entry, because the /chart.js branch replaces headers[0].
    // The content policy allows what the page is made of: inline style and script, and files from
    // this server.
    response.headers = {{"Cache-Control", "no-store"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Content-Security-Policy",
                         "default-src 'self'; style-src 'unsafe-inline'; script-src 'self' 'unsafe-inline'"}};
    // Handled ahead of the GET test below, as it is the one path that expects a POST.
    if (request.path == "/clear") {
      // Only the page's own script sends this header: another site's form cannot.
      const bool fromPage = std::ranges::any_of(request.headers, [](const auto& header) {
        // Header names are case-insensitive in HTTP, and a client may send them in another case
        // than the page's script wrote. Only the name counts; the value is not looked at.
        return strcasecmp(header.first.c_str(), "X-Trakelle-Console") == 0;
      });
      // The method is judged first: a GET gets 405 with or without the header, and a POST without
      // the header gets 403.
      if (request.method != "POST" || !fromPage) {
        response.status = request.method != "POST" ? 405 : 403;
        return response;
      }
      clear();
      // No body is needed: the page takes nothing from this answer and starts over when its next
      // poll brings a new run name.
      response.status = 204;
      return response;
    }
    // From here on every path only reads, so one test covers them all, unknown paths included: a
    // POST to one of those gets 405, not 404.
    if (request.method != "GET") {
      response.status = 405;
    } else if (request.path == "/") {
      response.contentType = "text/html; charset=utf-8";
      response.body = page();
    } else if (request.path == "/chart.js") {
      response.contentType = "text/javascript; charset=utf-8";
      // Replaces "no-store" from the common headers. The script is built into the program, so a
      // browser may keep it for an hour instead of fetching it with each page load.
      response.headers[0] = {"Cache-Control", "max-age=3600"};
      // The length comes from the two labels, not from a search for a terminating zero.
      response.body.assign(trakelle_sandbox_chart_js,
                           static_cast<std::size_t>(trakelle_sandbox_chart_js_end - trakelle_sandbox_chart_js));
    } else if (request.path == "/requests") {
      std::string name;
      std::uint64_t from = 0;
      Sandbox::Summary base;
      {
        // Name, floor and baseline are copied under one lock so that they describe the same run. A
        // clear between two separate reads could pair the new name with the old floor, and the
        // page would show cleared requests in the new run.
        std::lock_guard lock(mutex);
        name = run();
        from = floor;
        base = baseline;
      }
      response.contentType = "application/json";
      // Built from the copies after the lock is released, so a long answer does not hold up a
      // clear. Without a record nothing can be missing from it, hence the 0; above 0 the page
      // shows a banner with the number.
      response.body = requestsJson(sandbox, numberFrom(request, "after"), keys, name, from, base,
                                   record != nullptr ? record->dropped() : 0);
    } else if (request.path == "/runs") {
      Value::Array runs;
      // Without a record the list stays empty and the page offers only its "current" entry.
      if (record != nullptr) {
        for (const auto& run : record->runs()) {
          runs.push_back(
              Value(Value::Dictionary{{"id", run.id}, {"started", run.started}, {"requests", run.requests}}));
        }
      }
      response.contentType = "application/json";
      // 0 stands for no current run, as runNumber() accepts only numbers from 1 up. The page skips
      // the run with this id when it fills its menu, since "current" already stands for it.
      response.body = jsonText(Value(Value::Dictionary{{"current", record != nullptr ? record->currentRun() : 0},
                                                       {"runs", Value(std::move(runs))}}),
                               R"({"runs":[]})");
    } else if (request.path == "/export") {
      // A run is a positive number; anything else is the asker's mistake, not an empty run.
      if (const auto it = request.query.find("run"); it != request.query.end() && !runNumber(it->second)) {
        // Reached for values such as "run=abc" or "run=0". Leaving the parameter out is fine and
        // means the current run.
        response.status = 400;
        response.contentType = "text/plain";
        response.body = "run: a run number, as /runs lists them\n";
        return response;
      }
      response.contentType = "application/json";
      // Makes a browser save the answer under this name when the link is followed. The page's own
      // fetch of an earlier run is not affected and reads the same JSON.
      response.headers.emplace_back("Content-Disposition", "attachment; filename=\"trakelle-sandbox-run.json\"");
      if (record != nullptr) {
        // With a record the body is produced piece by piece; without one it is put together at
        // once, from what memory still keeps.
        response.stream = exportStream(request);
      } else {
        response.body = exportJson(request);
      }
    } else {
      response.status = 404;
    }
    return response;
  }

  // A run from the record, read and sent a page of requests at a time: a run of hundreds of
  // megabytes is never held whole.
  std::function<std::optional<std::string>()> exportStream(const SandboxHttpRequest& request) {
    const auto it = request.query.find("run");
    // answer() has already refused a run that is not a positive number, so the 0 is only a
    // fallback. The number is fixed here: a clear during the download does not switch the export
    // to the new run.
    const std::int64_t wanted = it != request.query.end() ? runNumber(it->second).value_or(0) : record->currentRun();
    // Done once, before the first page is read, so that the export starts from a record that has
    // been flushed.
    record->flush();
    // Where the export stands between two calls. It is held through a shared_ptr because
    // std::function may copy the lambda: all copies then move one position on, and a lambda that
    // is not mutable can still change it.
    struct Cursor {
      bool started = false;
      bool ended = false;
      // The sequence number of the last entry sent. The next page is asked for above it, so
      // requests recorded in the meantime do not shift the pages.
      std::uint64_t after = 0;
      // Counts entries over all pages, both for the limit and to know whether a comma is due.
      std::size_t sent = 0;
    };
    // Captures values only and nothing of the request, which may be gone by the time the pieces
    // are asked for. The record is captured as a plain pointer and has to outlive the download.
    return [record = record, wanted, cursor = std::make_shared<Cursor>()]() -> std::optional<std::string> {
      // An empty optional ends the body. It comes one call after the closing brackets, which are
      // themselves a piece to send.
      if (cursor->ended) return std::nullopt;
      std::string out;
      if (!cursor->started) {
        cursor->started = true;
        // The opening goes out in the same piece as the first page, so a run without requests is a
        // complete document after a single call.
        out = "{\"run\":" + std::to_string(wanted) + ",\"requests\":[";
      }
      // At most 256 entries a piece, and fewer near the limit: 390 full pages make 99,840 entries,
      // the next may hold 160, and after that room is 0.
      const std::size_t room = std::min<std::size_t>(256, kExportedRequests - cursor->sent);
      // At the limit the record is not asked again; an empty result of the same type takes the
      // place of a page and leads to the normal ending below.
      const auto rows = room > 0 ? record->page(wanted, cursor->after, room) : decltype(record->page(0, 0, 0)){};
      for (const auto& [sequence, entry] : rows) {
        // The comma goes before each entry but the very first, also across pages: sent is compared
        // before it is raised, so only the entry that finds it at 0 goes without.
        if (cursor->sent++ > 0) out += ',';
        // Entries from the record are JSON text already and go in as they are.
        out += entry;
        cursor->after = sequence;
      }
      // Only an empty page ends the export; a short one does not. A run of 10 requests thus takes
      // three calls: the entries, then "]}", then nothing.
      if (rows.empty()) {
        cursor->ended = true;
        out += "]}";
      }
      return out;
    };
  }

  // The current run from memory, when there is no record.
  std::string exportJson(const SandboxHttpRequest& request) {
    // Without a record a named run cannot be looked up: the answer repeats its number with an
    // empty list of requests.
    const bool named = request.query.contains("run");
    // answer() calls this only when there is no record, so the current run is written as number 0.
    const std::int64_t wanted = named ? runNumber(request.query.find("run")->second).value_or(0)
                                      : (record != nullptr ? record->currentRun() : 0);
    std::string out = "{\"run\":" + std::to_string(wanted) + ",\"requests\":[";
    bool first = true;
    // Puts the comma before each entry except the first, so the list has no trailing comma, which
    // JSON does not allow.
    const auto append = [&](const std::string& entry) {
      if (!first) out += ',';
      first = false;
      out += entry;
    };
    if (!named) {
      std::uint64_t from = 0;
      {
        // Only the floor is read under the lock. Turning the requests into text can take long and
        // needs none of the guarded fields.
        std::lock_guard lock(mutex);
        from = floor;
      }
      // The requests since the last clear, as far as the sandbox still holds them: its record in
      // memory is bounded, so a long run may have lost its oldest ones.
      for (const SandboxRequest& recorded : sandbox.requestsAfter(from)) {
        // Each entry is turned into text on its own, so one that cannot be written becomes "{}"
        // and the others stay intact.
        append(jsonText(SandboxConsoleEntry::of(recorded, keys), "{}"));
      }
    }
    out += "]}";
    return out;
  }
};

// Takes a server that is already running, and the same State that its handler holds.
SandboxConsole::SandboxConsole(std::unique_ptr<SandboxHttpServer> server, std::shared_ptr<State> state)
    : server_(std::move(server)), state_(std::move(state)) {}

// Stops the server while the members are still whole. After an explicit stop() this stops it a
// second time.
SandboxConsole::~SandboxConsole() { stop(); }

const std::string& SandboxConsole::page() {
  // Copied from the literal once, on first use; the language makes that initialisation
  // thread-safe. The reference stays valid until the program ends.
  static const std::string text(kPage);
  return text;
}

// Builds the answer to one poll: the next requests of the run, its totals and the checklist's
// steps. It takes the run's fields as arguments and no lock, so the caller has to pass values that
// belong together.
std::string SandboxConsole::requestsJson(const Sandbox& sandbox, std::uint64_t after,
                                         const std::vector<std::string>& knownKeys, const std::string& run,
                                         std::uint64_t floor, Sandbox::Summary baseline, std::size_t notRecorded) {
  // The higher of the two wins: with a floor of 12, a page at 5 gets number 13 onwards and a page
  // at 20 gets 21 onwards. A page left over from an earlier start may ask far too high and get no
  // requests, but the new run name makes it ask again from 0.
  auto recorded = sandbox.requestsAfter(std::max(after, floor));
  // With 1,200 requests waiting, three answers carry 500, 500 and 200, and the flag is true, true
  // and false. While it is true the page asks again at once instead of waiting half a second.
  const bool more = recorded.size() > kRequestsPerAnswer;
  // Drops the newest and keeps the oldest. The page continues from the highest number it received,
  // so cutting at the other end would leave a gap that is never filled.
  if (more) recorded.resize(kRequestsPerAnswer);
  Value::Array entries;
  entries.reserve(recorded.size());
  for (const SandboxRequest& request : recorded) entries.push_back(SandboxConsoleEntry::of(request, knownKeys));
  Value::Array steps;
  // The steps go out with each answer, even one without requests. The page compares them with the
  // steps named in each entry and works out the checklist itself.
  for (const std::string& step : SandboxConsoleEntry::checklistSteps()) steps.push_back(Value(step));
  // Read after the requests, in a separate call, so the totals may already count a request that is
  // not in the list yet. The next poll brings it.
  const Sandbox::Summary summary = sandbox.summary();
  // Totals are for the current run: a baseline of 12 and a count of 15 now give 3. They also count
  // requests that memory has since dropped, so they can exceed the number of rows shown.
  const Value update(
      Value::Dictionary{{"run", run},
                        {"floor", static_cast<std::int64_t>(floor)},
                        {"total", static_cast<std::int64_t>(summary.requests - baseline.requests)},
                        {"checksPassed", static_cast<std::int64_t>(summary.checksPassed - baseline.checksPassed)},
                        {"checksFailed", static_cast<std::int64_t>(summary.checksFailed - baseline.checksFailed)},
                        {"more", more},
                        {"notRecorded", static_cast<std::int64_t>(notRecorded)},
                        {"steps", Value(std::move(steps))},
                        {"requests", Value(std::move(entries))}});
  return jsonText(update, R"({"total":0,"checksPassed":0,"checksFailed":0,"requests":[]})");
}

std::unique_ptr<SandboxConsole> SandboxConsole::start(const Sandbox& sandbox, std::uint16_t port,
                                                      std::vector<std::string> knownKeys, std::string* error,
                                                      SandboxRecord* record) {
  // Created before the server, because the handler may be called as soon as the server listens,
  // before the console object exists. The handler's lambda holds its own reference, so the State
  // lives as long as either of them.
  auto state = std::make_shared<State>(sandbox, std::move(knownKeys), record);
  SandboxHttpServer::Limits limits;
  // None of the console's requests needs a body: the pages are GETs, and the POST to /clear says
  // everything with its path and header.
  limits.maxBodyBytes = 0;
  // Plain HTTP, as address() spells it.
  auto server = SandboxHttpServer::start(
      port, std::nullopt, limits, [state](const SandboxHttpRequest& request) { return state->answer(request); }, error);
  // The server has been given the error pointer itself, so nothing is added here; the State goes
  // away with the last reference to it.
  if (!server) return nullptr;
  return std::unique_ptr<SandboxConsole>(new SandboxConsole(std::move(server), std::move(state)));
}

// Asked of the server and not remembered from start(), where the port was only a request.
std::uint16_t SandboxConsole::port() const { return server_->port(); }

// The loopback address with the port the server reports, ready to be opened in a browser.
std::string SandboxConsole::address() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

// Ends the page's service only. The sandbox and the record carry on, and the State keeps its run.
void SandboxConsole::stop() { server_->stop(); }

}  // namespace trakelle
