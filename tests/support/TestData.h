#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trakelle::test {

// The public test suites (RFC 3986, WHATWG URLs, libplist's samples, ...) are read in place,
// never copied in: from the folder TRAKELLE_TESTDATA_DIR names, else from shared/testdata
// beside the checkout, beside its parent (a folder of worktrees) or at the workplace's root.
// A machine without them skips the tests that need them.
inline std::optional<std::filesystem::path> testDataPath(const std::string& relative) {
  std::vector<std::filesystem::path> roots;
  if (const char* named = std::getenv("TRAKELLE_TESTDATA_DIR")) roots.emplace_back(named);
  const std::filesystem::path source(TRAKELLE_SOURCE_DIR);
  roots.push_back(source.parent_path() / "shared" / "testdata");
  roots.push_back(source.parent_path().parent_path() / "shared" / "testdata");
  roots.emplace_back("/work/shared/testdata");
  for (const auto& root : roots) {
    std::error_code error;
    if (std::filesystem::exists(root / relative, error)) return root / relative;
  }
  return std::nullopt;
}

}  // namespace trakelle::test
