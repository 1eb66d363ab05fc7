#pragma once

#include <cstddef>
#include <string>

namespace trakelle {

// Files a broken or hostile device may leave where the client keeps its own.

// A property list of `levels` arrays, each holding the next, in XML or binary form.
std::string nestedXmlPropertyList(std::size_t levels);
std::string nestedBinaryPropertyList(std::size_t levels);

// A FIFO at `path` (which must not exist); true when made.
bool makeFifo(const std::string& path);

// Makes permission bits bind the calling thread for as long as this lives. A process with
// the capabilities to override them (root, as in most containers) reads and writes a
// "read-only" directory anyway; dropping those capabilities from this thread's effective
// set makes such a test mean what it says. Threads started meanwhile keep theirs, so the
// code under test must run on the calling thread.
class ScopedPermissionChecks {
 public:
  ScopedPermissionChecks();
  ~ScopedPermissionChecks();
  ScopedPermissionChecks(const ScopedPermissionChecks&) = delete;
  ScopedPermissionChecks& operator=(const ScopedPermissionChecks&) = delete;

  // False when the thread could still override permission bits (the skip reason is in
  // whyNot()).
  bool active() const { return active_; }
  const std::string& whyNot() const { return whyNot_; }

 private:
  bool active_ = false;
  bool changed_ = false;
  std::string whyNot_;
  unsigned savedEffective_[2] = {0, 0};
};

}  // namespace trakelle
