/*
 * Runs the test binary again as a child, with extra environment variables, its output on a pipe
 * and optionally its input too. The constructor does all the wiring; afterwards out_ and in_ are
 * the parent's ends, and the destructor kills and reaps a child that was not waited for.
 */
#include "support/SelfProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace trakelle {

SelfProcess::SelfProcess(const std::map<std::string, std::string>& variables, bool withInput) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Taken after the last push_back, since a growing vector could move the strings.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int output[2];
  int input[2] = {-1, -1};
  EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
  if (withInput) {
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  if (withInput) posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  // A writable array, because argv takes non-const pointers.
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  EXPECT_EQ(::posix_spawn(&pid_, self, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  // With the parent's write end closed above, the child's exit shows up as the end of the output.
  out_ = ::fdopen(output[0], "r");
  if (withInput) {
    ::close(input[0]);
    in_ = input[1];
  }
}

SelfProcess::~SelfProcess() {
  if (pid_ > 0) {
    kill();
    wait();
  }
  if (out_ != nullptr) ::fclose(out_);
  if (in_ >= 0) ::close(in_);
}

std::optional<std::string> SelfProcess::readLine() {
  char buffer[256];
  // Takes at most 255 characters at a time, so a longer line is returned in pieces.
  if (std::fgets(buffer, sizeof buffer, out_) == nullptr) return std::nullopt;
  std::string line(buffer);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

bool SelfProcess::write(std::string_view bytes) {
  // True when a single write took every byte; without an input pipe it is false.
  return in_ >= 0 && ::write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void SelfProcess::kill() { ::kill(pid_, SIGKILL); }

int SelfProcess::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Tells the destructor that the child has been reaped.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace trakelle
