#pragma once

#include <sys/types.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace trakelle {

// A copy of the running test binary, started with extra environment variables (which pick
// the copy's job before any test runs) and its standard output on a pipe; optionally its
// standard input too. A copy still running when this goes away is killed.
class SelfProcess {
 public:
  explicit SelfProcess(const std::map<std::string, std::string>& variables, bool withInput = false);
  ~SelfProcess();
  SelfProcess(const SelfProcess&) = delete;
  SelfProcess& operator=(const SelfProcess&) = delete;

  // One line of the copy's output, without the newline; nothing at its end.
  std::optional<std::string> readLine();
  // Writes to the copy's standard input (when started with one); true when all went.
  bool write(std::string_view bytes);
  void kill();
  // The exit status, or -signal.
  int wait();

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int in_ = -1;
};

}  // namespace trakelle
