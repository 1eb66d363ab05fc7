#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace trakelle {

class Container;

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string join(std::string_view name) const;

 private:
  std::string path_;
};

// Points the platform's container at roots inside a fresh temporary directory for the
// life of this object, then puts back the container that was there before.
class ScopedTempContainer {
 public:
  ScopedTempContainer();
  ~ScopedTempContainer();
  ScopedTempContainer(const ScopedTempContainer&) = delete;
  ScopedTempContainer& operator=(const ScopedTempContainer&) = delete;

  const TempDir& directory() const { return directory_; }
  const std::shared_ptr<Container>& container() const { return container_; }

 private:
  TempDir directory_;
  std::shared_ptr<Container> container_;
  std::shared_ptr<Container> previous_;
};

}  // namespace trakelle
