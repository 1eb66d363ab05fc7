/*
 * Gives a test its own directory on disk and points the platform's container into it, with each
 * destructor undoing its constructor.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/storage/Container.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"

namespace trakelle {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X's in this string, so afterwards it holds the real name.
  std::string pattern = FileSystem::join(base != nullptr && *base == '/' ? base : "/tmp", "trakelle-test-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = std::move(pattern);
}

TempDir::~TempDir() { FileSystem::removeTree(path_); }

std::string TempDir::join(std::string_view name) const { return FileSystem::join(path_, name); }

ScopedTempContainer::ScopedTempContainer()
    : container_(std::make_shared<Container>(
          ContainerRoots{directory_.join("app"), directory_.join("device"), directory_.join("groups")})),
      previous_(Platform::container()) {
  // previous_ was read in the initialiser list, before this call replaces the container.
  Platform::setContainer(container_);
}

ScopedTempContainer::~ScopedTempContainer() { Platform::setContainer(previous_); }

}  // namespace trakelle
