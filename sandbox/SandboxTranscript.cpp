#include "SandboxTranscript.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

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

// Builds a cleaned copy by recursion, so a key field is found at any depth of dictionaries and
// arrays. The whole entry is replaced whatever its type: {"a": [{"devkey": 5}]} becomes {"a":
// [{"devkey": "<developer key>"}]}. Names must match exactly, including case.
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

// The value of one hex digit in either case, or -1, which callers use to recognise a malformed
// escape.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query name as the server decodes it ("dev%5Fkey" is "dev_key").
std::string decodedQueryName(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a complete escape is decoded: "%5F" gives 5 * 16 + 15 = 95, an underscore, and the
    // loop's own step passes the third character. A cut or malformed one, such as a final "%5", is
    // copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

// Only the comparison uses the decoded name; the output keeps the client's own spelling.
// "/x?a=1&dev%5Fkey=abc" becomes "/x?a=1&dev%5Fkey=<developer key>". Items without "=" and empty
// items are copied, so the rest of the query reads as it was sent.
std::string urlWithKeysHidden(const std::string& url) {
  const std::size_t question = url.find('?');
  if (question == std::string::npos) return url;
  std::string out = url.substr(0, question + 1);
  std::string_view query = std::string_view(url).substr(question + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::size_t equals = item.find('=');
    if (equals != std::string_view::npos && isKeyField(decodedQueryName(item.substr(0, equals)))) {
      out.append(item.substr(0, equals + 1)).append(SandboxTranscript::kHiddenKey);
    } else {
      out.append(item);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    query.remove_prefix(amp + 1);
  }
  return out;
}

// The forms a key takes in printed text: as it is, percent-encoded and JSON-escaped.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How many characters of `text` from `at` spell `key`, each of its characters as itself, as
// %XX in either case, as a JSON \uXXXX or with a JSON backslash; 0 when they do not. A
// client (or an attacker's copy of a request) may encode any character, not only those
// that need it.
std::size_t spelledAt(std::string_view text, std::size_t at, std::string_view key) {
  std::size_t i = at;
  for (const char wanted : key) {
    const auto byte = static_cast<unsigned char>(wanted);
    if (i < text.size() && text[i] == wanted) {
      ++i;
    } else if (i + 2 < text.size() && text[i] == '%' && hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]) == byte &&
               hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      i += 3;
    } else if (i + 5 < text.size() && text[i] == '\\' && text[i + 1] == 'u' && text[i + 2] == '0' &&
               text[i + 3] == '0' && hexValue(text[i + 4]) >= 0 && hexValue(text[i + 5]) >= 0 &&
               hexValue(text[i + 4]) * 16 + hexValue(text[i + 5]) == byte) {
      i += 6;
    } else if (i + 1 < text.size() && text[i] == '\\' && text[i + 1] == wanted) {
      i += 2;
    } else {
      return 0;
    }
  }
  return i - at;
}

void hideKnownKeys(std::string& text, const std::vector<std::string>& knownKeys) {
  for (const std::string& key : knownKeys) {
    if (key.empty()) continue;
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
      if (const std::size_t length = spelledAt(text, at, key); length > 0) {
        out += SandboxTranscript::kHiddenKey;
        at += length;
      } else {
        out.push_back(text[at++]);
      }
    }
    text = std::move(out);
  }
}

// Characters some terminals act on, written out rather than passed on, so a request cannot
// move the cursor, recolour the transcript or reverse what follows: C0 controls (but line
// breaks), DEL, C1 controls, the bidirectional marks, embeddings, overrides and isolates,
// and bytes that are not UTF-8.
std::string printable(std::string_view text, bool keepLineBreaks = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escapeByte = [](std::string& out, unsigned char byte) {
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  };
  // Runs of plain printable ASCII, nearly all of a transcript, go over in one piece.
  const auto plain = [keepLineBreaks](unsigned char byte) {
    return (byte >= 0x20 && byte < 0x7f) || (keepLineBreaks && byte == '\n');
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      if (i == text.size()) break;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if ((byte < 0x20 && !(keepLineBreaks && byte == '\n')) || byte == 0x7f) {
        escapeByte(out, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    // The lead byte announces how long the character is. A length of 1 here means a continuation
    // byte with no lead before it, which the next test rejects.
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    const std::string_view sequence = text.substr(i, length);
    // Only the first byte of a bad sequence is written out and the scan resumes at the very next
    // one, so a valid character right after a stray byte is still recognised.
    if (length == 1 || sequence.size() != length || !isValidUtf8(sequence)) {
      escapeByte(out, byte);
      ++i;
      continue;
    }
    char32_t code = length == 2 ? (byte & 0x1F) : length == 3 ? (byte & 0x0F) : (byte & 0x07);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3F);
    const bool hidden = (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
                        (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
    if (hidden) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%04x}", static_cast<unsigned>(code));
      out += buffer;
    } else {
      out.append(sequence);
    }
    i += length;
  }
  return out;
}

void appendIndented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  // The comparison includes the end of the text, so the part behind the last line break gets its
  // line even when empty: "a\n" gives two indented lines, the second with nothing after the
  // indent.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out.append(indent).append(text.substr(start, end - start)).push_back('\n');
    start = end + 1;
  }
}

// The body as shown: its JSON pretty-printed, or its text; a title says which.
std::pair<std::string, std::string> bodyForShow(const SandboxRequest& request,
                                                const std::vector<std::string>& knownKeys) {
  if (request.decodedBody) {
    const auto json = toJson(withKeysHidden(*request.decodedBody), JsonWriteOptions{.pretty = true});
    if (json) {
      std::string text = *json.text();
      hideKnownKeys(text, knownKeys);
      return {"body", printable(text, true)};
    }
  }
  const std::string& bytes = request.plaintext ? *request.plaintext : request.body;
  if (bytes.empty()) return {"body: none", ""};
  if (!isValidUtf8(bytes)) return {"body: " + std::to_string(bytes.size()) + " bytes, not shown", ""};
  // Keys are hidden before the text is cut, so no cut leaves part of one.
  std::string shown = bytes;
  hideKnownKeys(shown, knownKeys);
  return {"body (" + std::to_string(bytes.size()) + " bytes of text)",
          printable(std::string_view(shown).substr(0, kTextBodyLimit), true)};
}

}  // namespace

std::string SandboxTranscript::block(const SandboxRequest& request, const std::vector<std::string>& knownKeys) {
  std::string out;
  // Line breaks are not kept in the URL, the check details or the notes, so none of them can start
  // a line that looks like part of the transcript: a line feed there shows as \x0a.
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
  const auto [title, text] = bodyForShow(request, knownKeys);
  // An empty text means the title already says everything, as in "body: none".
  if (text.empty()) {
    out += "  " + title + "\n";
  } else {
    out += "  " + title + ":\n";
    appendIndented(out, text, "    ");
  }
  // Check details and notes went in without their keys hidden, so the assembled block is searched
  // as a whole.
  hideKnownKeys(out, knownKeys);
  // Escapes written earlier are plain ASCII and pass through unchanged; this pass covers what was
  // added raw, such as the check names.
  return printable(out, true);
}

std::string SandboxTranscript::shownURL(const SandboxRequest& request, const std::vector<std::string>& knownKeys) {
  std::string url = urlWithKeysHidden(request.url());
  hideKnownKeys(url, knownKeys);
  return printable(url);
}

// Loose text has no field names to go by, so only the keys in the list can be hidden here.
std::string SandboxTranscript::shownText(std::string_view text, const std::vector<std::string>& knownKeys) {
  std::string copy(text);
  hideKnownKeys(copy, knownKeys);
  return printable(copy, true);
}

std::pair<std::string, std::string> SandboxTranscript::shownBody(const SandboxRequest& request,
                                                                 const std::vector<std::string>& knownKeys) {
  return bodyForShow(request, knownKeys);
}

std::string SandboxTranscript::summary(std::size_t requests, std::size_t checksPassed, std::size_t checksFailed) {
  return "sandbox summary: " + std::to_string(requests) + " requests received, " + std::to_string(checksPassed) +
         " checks passed, " + std::to_string(checksFailed) + " checks failed";
}

}  // namespace trakelle
