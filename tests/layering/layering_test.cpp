// Which folder of the client may include which. CMake cannot stop a source of one folder
// from naming a header of another (every folder shares the same include path), so this
// reads every `#include "..."` of sdk/ and include/trakelle/ and checks each edge between
// folders against the table below. A new edge is either downward (add it to the table) or a
// design fault (route it through an interface in facade/api/ or a seam the lower folder
// owns).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Folders = std::set<std::string>;

// Every platform folder, for the layers above that may use any of them.
#define PLATFORM                                                                                         \
  "platform/base", "platform/time", "platform/dispatch", "platform/data", "platform/io", "platform/app", \
      "platform/storage", "platform/net", "platform/device"

// What each folder may include besides itself, lowest first. "include" is the installed
// public headers, which must stand alone; platform/* stands in for the phone's OS and knows
// nothing of the client; the log stays low for everyone, while logupload, above transport,
// holds the log's clients that send what they collect; the features (attribution, revenue,
// skan, privacy's services that the facade drives, remoteconfig) reach the client only
// through facade/api; the facade builds them through their seams; host is the outside
// world's entry and may use everything.
const std::map<std::string, Folders>& allowed() {
  static const std::map<std::string, Folders> table = {
      {"include", {}},
      {"platform/base", {"include"}},
      {"platform/time", {"include", "platform/base"}},
      {"platform/dispatch", {"include", "platform/base", "platform/time"}},
      {"platform/data", {"include", "platform/base"}},
      {"platform/io", {"include", "platform/base", "platform/time", "platform/data"}},
      {"platform/app",
       {"include", "platform/base", "platform/time", "platform/dispatch", "platform/data", "platform/io"}},
      {"platform/storage",
       {"include", "platform/base", "platform/time", "platform/dispatch", "platform/data", "platform/io",
        "platform/app"}},
      {"platform/net",
       {"include", "platform/base", "platform/time", "platform/dispatch", "platform/data", "platform/io",
        "platform/storage"}},
      {"platform/device",
       {"include", "platform/base", "platform/time", "platform/dispatch", "platform/data", "platform/io",
        "platform/app", "platform/storage"}},
      {"common", {"include", PLATFORM}},
      {"device", {"include", PLATFORM, "common"}},
      {"diagnostics", {"include", PLATFORM, "common", "device"}},
      {"request", {"include", PLATFORM, "common", "device", "diagnostics"}},
      {"storage", {"include", PLATFORM, "common", "diagnostics"}},
      {"journal", {"include", PLATFORM, "common", "diagnostics"}},
      {"transport", {"include", PLATFORM, "common", "device", "diagnostics", "request", "storage"}},
      {"privacy", {"include", PLATFORM, "common", "device", "diagnostics", "request", "storage", "transport"}},
      {"logupload", {"include", PLATFORM, "common", "device", "diagnostics", "request", "storage", "transport"}},
      {"facade/api",
       {"include", PLATFORM, "common", "device", "diagnostics", "request", "storage", "transport", "privacy"}},
      {"remoteconfig",
       {"include", PLATFORM, "common", "device", "diagnostics", "request", "storage", "transport", "logupload",
        "facade/api"}},
      {"skan",
       {"include", PLATFORM, "common", "device", "diagnostics", "request", "storage", "transport", "privacy",
        "facade/api"}},
      {"attribution",
       {"include", PLATFORM, "common", "device", "diagnostics", "request", "storage", "transport", "privacy",
        "facade/api"}},
      {"revenue",
       {"include", PLATFORM, "common", "device", "diagnostics", "request", "storage", "transport", "privacy",
        "facade/api"}},
      {"facade",
       {"include", PLATFORM, "common", "device", "diagnostics", "request", "storage", "journal", "transport", "privacy",
        "logupload", "facade/api", "remoteconfig", "skan", "attribution", "revenue"}},
      {"host",
       {"include", PLATFORM, "common", "device", "diagnostics", "request", "storage", "journal", "transport", "privacy",
        "logupload", "facade/api", "remoteconfig", "skan", "attribution", "revenue", "facade"}},
  };
  return table;
}

#undef PLATFORM

struct Include {
  std::string file;  // relative to the source tree
  int line = 0;
  std::string target;  // relative to the source tree
};

const fs::path& sourceDir() {
  static const fs::path dir = TRAKELLE_SOURCE_DIR;
  return dir;
}

std::string inTree(const fs::path& path) { return fs::relative(path, sourceDir()).generic_string(); }

// sdk/platform/io/File.h -> platform/io; sdk/facade/api/X.h -> facade/api; include/... -> include.
std::string folderOf(const std::string& file) {
  if (file.rfind("include/", 0) == 0) return "include";
  std::vector<std::string> parts;
  std::stringstream stream(file);
  for (std::string part; std::getline(stream, part, '/');) parts.push_back(part);
  if (parts.size() < 3) return file;
  const bool hasSubFolder =
      parts.size() >= 4 && (parts[1] == "platform" || (parts[1] == "facade" && parts[2] == "api"));
  return hasSubFolder ? parts[1] + "/" + parts[2] : parts[1];
}

std::vector<fs::path> sources() {
  std::vector<fs::path> files;
  for (const char* root : {"sdk", "include/trakelle"}) {
    for (const auto& entry : fs::recursive_directory_iterator(sourceDir() / root)) {
      static const std::set<std::string> kinds = {".h", ".hh", ".hpp", ".inc", ".c", ".cc", ".cpp", ".cxx"};
      if (entry.is_regular_file() && kinds.contains(entry.path().extension().string())) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Resolved as the compiler does for the client: a quoted name beside the including file,
// then sdk/, then include/; a bracketed one in sdk/ and include/ only, where a name found in
// neither is the system's. A quoted include that names no file of the tree is reported with
// its line.
std::vector<Include> includes(std::vector<std::string>& unresolved) {
  static const std::regex directive(R"re(^\s*#\s*include\s*(["<])([^">]+)[">])re");
  std::vector<Include> found;
  for (const auto& file : sources()) {
    std::ifstream in(file);
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
      std::smatch match;
      if (!std::regex_search(text, match, directive)) continue;
      const bool quoted = match[1] == "\"";
      const std::string name = match[2];
      std::vector<fs::path> candidates = {sourceDir() / "sdk" / name, sourceDir() / "include" / name};
      if (quoted) candidates.insert(candidates.begin(), file.parent_path() / name);
      std::optional<fs::path> target;
      for (const auto& candidate : candidates) {
        if (fs::is_regular_file(candidate)) {
          target = fs::weakly_canonical(candidate);
          break;
        }
      }
      if (!target && !quoted) continue;
      if (!target) {
        unresolved.push_back(inTree(file) + ":" + std::to_string(line) + " \"" + name + "\"");
        continue;
      }
      found.push_back({inTree(file), line, inTree(*target)});
    }
  }
  return found;
}

TEST(Layering, EveryFolderIsInTheTableAndEveryIncludeNamesAFileOfTheTree) {
  std::vector<std::string> unresolved;
  const auto all = includes(unresolved);
  EXPECT_FALSE(all.empty());
  for (const auto& entry : unresolved) ADD_FAILURE() << "an include that names no file of sdk/ or include/: " << entry;
  std::set<std::string> unknown;
  for (const auto& file : sources()) {
    const std::string folder = folderOf(inTree(file));
    if (!allowed().contains(folder)) unknown.insert(folder + " (" + inTree(file) + ")");
  }
  for (const auto& folder : unknown) ADD_FAILURE() << "a folder the layering table does not list: " << folder;
}

TEST(Layering, EveryIncludeBetweenFoldersIsAnAllowedEdge) {
  std::vector<std::string> unresolved;
  for (const auto& include : includes(unresolved)) {
    const std::string from = folderOf(include.file);
    const std::string to = folderOf(include.target);
    if (from == to) continue;
    const auto row = allowed().find(from);
    if (row == allowed().end() || row->second.contains(to)) continue;
    ADD_FAILURE() << include.file << ":" << include.line << ": " << from << " -> " << to << " (includes \""
                  << include.target << "\"), an edge the layering table does not allow";
  }
}

// The table itself runs one way: no folder may reach, through the folders it may use, one
// that may use it.
TEST(Layering, TheTableHasNoCycle) {
  std::map<std::string, int> state;  // 1 while visiting, 2 once done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& folder) {
    state[folder] = 1;
    path.push_back(folder);
    const auto row = allowed().find(folder);
    ASSERT_NE(row, allowed().end()) << folder << " is used but has no line of its own";
    for (const auto& next : row->second) {
      if (state[next] == 1) {
        std::string cycle;
        for (const auto& step : path) cycle += step + " -> ";
        ADD_FAILURE() << "a cycle in the table: " << cycle << next;
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    path.pop_back();
    state[folder] = 2;
  };
  for (const auto& [folder, _] : allowed()) {
    if (state[folder] == 0) visit(folder);
  }
}

}  // namespace
