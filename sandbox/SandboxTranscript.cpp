#include "SandboxTranscript.h"

#include <array>

#include "platform/data/Json.h"

namespace trakelle {

namespace {

// Body fields and query values that hold a developer key.
constexpr std::array<std::string_view, 2> kKeyFields = {"dev_key", "devkey"};

// Text bodies longer than this are cut in the transcript; the request log keeps them whole.
constexpr std::size_t kTextBodyLimit = 2000;

bool isKeyField(std::string_view name) {
  for (const auto field : kKeyFields) {
    if (name == field) return true;
  }
  return false;
}

Value withKeysHidden(const Value& value) {
  if (const auto* dictionary = value.getIf<Value::Dictionary>()) {
    Value::Dictionary copy;
    for (const auto& [key, entry] : *dictionary) {
      copy.emplace(key, isKeyField(key) ? Value(SandboxTranscript::kHiddenKey) : withKeysHidden(entry));
    }
    return Value(std::move(copy));
  }
  if (const auto* array = value.getIf<Value::Array>()) {
    Value::Array copy;
    copy.reserve(array->size());
    for (const auto& entry : *array) copy.push_back(withKeysHidden(entry));
    return Value(std::move(copy));
  }
  return value;
}

std::string urlWithKeysHidden(const std::string& url) {
  std::string out = url;
  for (const auto field : kKeyFields) {
    const std::string needle = std::string(field) + "=";
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) {
      if (at == 0 || (out[at - 1] != '?' && out[at - 1] != '&')) continue;
      const std::size_t start = at + needle.size();
      const std::size_t end = std::min(out.find('&', start), out.size());
      out.replace(start, end - start, SandboxTranscript::kHiddenKey);
    }
  }
  return out;
}

// What arrived over the network goes to a terminal: control characters are written out
// rather than passed on, so a request cannot move the cursor or recolour the transcript.
std::string printable(std::string_view text, bool keepLineBreaks = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && !(keepLineBreaks && c == '\n')) || byte == 0x7f) {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void appendIndented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out.append(indent).append(text.substr(start, end - start)).push_back('\n');
    start = end + 1;
  }
}

void appendBody(std::string& out, const SandboxRequest& request) {
  if (request.decodedBody) {
    const auto json = toJson(withKeysHidden(*request.decodedBody), JsonWriteOptions{.pretty = true});
    if (json) {
      out += "  body:\n";
      appendIndented(out, *json.text(), "    ");
      return;
    }
  }
  const std::string& bytes = request.plaintext ? *request.plaintext : request.body;
  if (bytes.empty()) {
    out += "  body: none\n";
  } else if (isValidUtf8(bytes)) {
    out += "  body (" + std::to_string(bytes.size()) + " bytes of text):\n";
    appendIndented(out, printable(std::string_view(bytes).substr(0, kTextBodyLimit), true), "    ");
  } else {
    out += "  body: " + std::to_string(bytes.size()) + " bytes, not shown\n";
  }
}

}  // namespace

std::string SandboxTranscript::block(const SandboxRequest& request) {
  std::string out;
  out += "#" + std::to_string(request.sequence) + " " + std::string(nameOf(request.endpoint)) + ": " +
         printable(request.method + " " + urlWithKeysHidden(request.url())) + "\n";
  out += "  answer: ";
  out += request.answerStatus ? std::to_string(*request.answerStatus) : std::string("connection dropped");
  if (request.answerHeld) out += " (held until released)";
  out += "\n";
  for (const SandboxCheck& check : request.checks) {
    out += check.passed ? "  [ok]     " : "  [FAILED] ";
    out += check.name + ": " + printable(check.detail) + "\n";
  }
  for (const std::string& note : request.notes) out += "  note: " + printable(note) + "\n";
  appendBody(out, request);
  return out;
}

std::string SandboxTranscript::summary(std::size_t requests, std::size_t checksPassed, std::size_t checksFailed) {
  return "sandbox summary: " + std::to_string(requests) + " requests received, " + std::to_string(checksPassed) +
         " checks passed, " + std::to_string(checksFailed) + " checks failed";
}

}  // namespace trakelle
