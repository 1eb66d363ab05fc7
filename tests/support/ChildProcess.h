#pragma once

#include <sys/types.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trakelle {

// A child process with its standard output on a pipe (optionally its standard error too,
// and its standard input): every test that starts, kills or signals a process goes through
// this one helper. A child still running when this goes away is killed (SIGKILL) and reaped.
class ChildProcess {
 public:
  // A copy of the running test binary, started with extra environment variables, which
  // pick the copy's job before any test runs.
  explicit ChildProcess(const std::map<std::string, std::string>& variables, bool withInput = false);

  // Another program, with these arguments and the test's environment; its standard error
  // goes to the test's, or into the output.
  enum class Errors { separate, merged };
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments, Errors errors);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // One line of the output, without the newline; nothing at its end.
  std::optional<std::string> readLine();
  // Everything up to the end of the output.
  std::string readToEnd();
  // Writes to the child's standard input (when started with one); true when all went.
  bool write(std::string_view bytes);
  void kill();
  void signal(int number);
  // The exit status, or -signal.
  int wait();

 private:
  struct Spawn {
    std::string program;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> variables;
    bool withInput = false;
    bool mergeErrors = false;
  };
  void start(const Spawn& spawn);

  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int in_ = -1;
};

}  // namespace trakelle
