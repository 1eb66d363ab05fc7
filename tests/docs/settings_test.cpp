// docs/settings.md against the code: the Info.plist keys and environment variables the
// client reads and the CMake options the build offers, each way round, so that a setting
// added, removed or given another default without its page fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = TRAKELLE_SOURCE_DIR;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every C++ source of the folders whose code reads settings: the client and the launcher.
std::string clientSources() {
  std::string all;
  for (const char* folder : {"sdk", "launcher"}) {
    for (const auto& entry : fs::recursive_directory_iterator(kSource / folder)) {
      const auto extension = entry.path().extension();
      if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h")) all += readText(entry.path());
    }
  }
  return all;
}

std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found.insert((*it)[1]);
  return found;
}

// The rows of the page's tables under a "## " heading that begins with `heading`: the
// cells of each row, without the header and separator rows.
std::vector<std::vector<std::string>> tableRows(const std::string& page, const std::string& heading) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(page);
  std::string line;
  bool inSection = false;
  bool headerSeen = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("## ")) {
      inSection = line.substr(3).starts_with(heading);
      headerSeen = false;
      continue;
    }
    if (!inSection || !line.starts_with("|")) {
      headerSeen = headerSeen && line.starts_with("|");
      continue;
    }
    if (!headerSeen) {  // a table's first row names its columns
      headerSeen = true;
      continue;
    }
    if (line.starts_with("|---")) continue;
    std::vector<std::string> cells;
    std::string cell;
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '|') {
        cells.push_back(cell);
        cell.clear();
      } else {
        cell += line[i];
      }
    }
    rows.push_back(cells);
  }
  return rows;
}

// The names in backticks in the first cell of each row ("`A`, `B`" names two).
std::set<std::string> firstColumnNames(const std::vector<std::vector<std::string>>& rows) {
  std::set<std::string> names;
  for (const auto& row : rows) {
    if (row.empty()) continue;
    for (const auto& name : matches(row[0], std::regex("`([^`]+)`"))) names.insert(name);
  }
  return names;
}

std::string listed(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "(none)" : text;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  for (const auto& name : a) {
    if (!b.contains(name)) out.insert(name);
  }
  return out;
}

class SettingsPage : public ::testing::Test {
 protected:
  std::string page = readText(kSource / "docs/settings.md");
  std::string sources = clientSources();
};

TEST_F(SettingsPage, ListsExactlyTheInfoPlistKeysTheClientReads) {
  // Keys read from a bundle's Info.plist, always by a literal name.
  const std::regex reader(
      R"re((?:objectForInfoDictionaryKey|infoBool|bundleValue|setInfoText|stringForKey)\([^;"]*"([A-Za-z]+)")re");
  const auto read = matches(sources, reader);
  ASSERT_TRUE(read.contains("TrakelleBufferSize")) << "the scan no longer sees how the client reads its Info.plist";
  // "TrakellePreferences → RemoteConfig" names the key and the entry read inside it.
  auto documented = firstColumnNames(tableRows(page, "Info.plist keys"));
  documented.erase("RemoteConfig");
  EXPECT_EQ(minus(read, documented), std::set<std::string>()) << "read by the client, missing from docs/settings.md";
  EXPECT_EQ(minus(documented, read), std::set<std::string>()) << "in docs/settings.md, read by nothing";
}

TEST_F(SettingsPage, ListsExactlyTheEnvironmentVariablesTheClientReads) {
  // Read through getenv or a helper named environment, by literal or through a constant
  // named for what it holds (kCAFileVariable).
  auto read = matches(sources, std::regex(R"re((?:getenv|environment)\("([A-Za-z_][A-Za-z0-9_]*)"\))re"));
  for (const auto& name : matches(sources, std::regex(R"re(Variable\w*\s*=\s*"([A-Za-z_][A-Za-z0-9_]*)")re"))) {
    read.insert(name);
  }
  ASSERT_TRUE(read.contains("TRAKELLE_CA_FILE") && read.contains("TRAKELLE_BUNDLE_PATH"))
      << "the scan no longer sees how the client reads its environment: " << listed(read);
  const auto documented = firstColumnNames(tableRows(page, "Environment of the process"));
  EXPECT_EQ(minus(read, documented), std::set<std::string>()) << "read by the client, missing from docs/settings.md";
  EXPECT_EQ(minus(documented, read), std::set<std::string>()) << "in docs/settings.md, read by nothing";
}

TEST_F(SettingsPage, ListsEveryBuildOptionWithItsDefault) {
  const std::string cmake = readText(kSource / "CMakeLists.txt");
  std::map<std::string, std::string> offered;  // option -> default as CMake has it
  const std::regex option(R"re(option\((\w+) "[^"]*" ([^)\s]+)\))re");
  for (std::sregex_iterator it(cmake.begin(), cmake.end(), option), end; it != end; ++it) offered[(*it)[1]] = (*it)[2];
  const std::regex cached(R"re(set\((\w+) "([^"]*)" CACHE STRING)re");
  for (std::sregex_iterator it(cmake.begin(), cmake.end(), cached), end; it != end; ++it) offered[(*it)[1]] = (*it)[2];
  ASSERT_TRUE(offered.contains("BUILD_SHARED_LIBS")) << "the scan no longer sees the build's options";

  std::map<std::string, std::string> documented;  // option -> its default cell
  for (const auto& row : tableRows(page, "Build options")) {
    if (row.size() < 2) continue;
    for (const auto& name : matches(row[0], std::regex("`([^`]+)`"))) documented[name] = row[1];
  }

  // How the page writes each kind of CMake default: the cell begins with it, so a default
  // named only further on ("ON, or OFF when …" for OFF) does not count.
  const auto agrees = [](const std::string& cmakeDefault, std::string cell) {
    cell.erase(0, cell.find_first_not_of(' '));
    const auto begins = [&cell](const std::string& start) {
      if (!cell.starts_with(start)) return false;
      const char next = cell.size() > start.size() ? cell[start.size()] : ' ';
      return !std::isalnum(static_cast<unsigned char>(next)) && next != '_';
    };
    if (cmakeDefault == "${PROJECT_IS_TOP_LEVEL}") return begins("ON at top level");
    if (cmakeDefault.starts_with("${")) return begins("`" + cmakeDefault.substr(2, cmakeDefault.size() - 3) + "`");
    if (cmakeDefault.empty()) return begins("empty");
    return begins(cmakeDefault);
  };
  // The comparison itself tells a wrong default from a right one.
  const struct {
    std::string cmakeDefault, cell;
    bool agrees;
  } checks[] = {
      {"OFF", "OFF", true},
      {"OFF", "OFF | ", true},
      {"OFF", "ON (OFF for the archive)", false},
      {"OFF", "OFFICIAL", false},
      {"ON", "OFF", false},
      {"${PROJECT_IS_TOP_LEVEL}", "ON at top level, OFF as a sub-project", true},
      {"${PROJECT_IS_TOP_LEVEL}", "OFF, or ON at top level", false},
      {"${BUILD_SHARED_LIBS}", "`BUILD_SHARED_LIBS`: ON for the shared object", true},
      {"${BUILD_SHARED_LIBS}", "OFF (`BUILD_SHARED_LIBS` elsewhere)", false},
      {"", "empty", true},
      {"", "OFF, else empty", false},
  };
  for (const auto& check : checks) {
    EXPECT_EQ(agrees(check.cmakeDefault, check.cell), check.agrees) << check.cmakeDefault << " vs " << check.cell;
  }
  for (const auto& [name, cmakeDefault] : offered) {
    SCOPED_TRACE(name);
    const auto found = documented.find(name);
    if (found == documented.end()) {
      ADD_FAILURE() << "offered by CMakeLists.txt, missing from docs/settings.md";
      continue;
    }
    EXPECT_TRUE(agrees(cmakeDefault, found->second)) << "CMakeLists.txt defaults it to \"" << cmakeDefault
                                                     << "\", docs/settings.md says \"" << found->second << "\"";
  }
  for (const auto& [name, cell] : documented) {
    EXPECT_TRUE(offered.contains(name)) << name << " is in docs/settings.md, offered by nothing";
  }
}

}  // namespace
