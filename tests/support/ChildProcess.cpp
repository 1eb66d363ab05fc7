#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

extern char** environ;

namespace trakelle {

ChildProcess::ChildProcess(const std::map<std::string, std::string>& variables, bool withInput) {
  start(Spawn{"/proc/self/exe", {}, variables, withInput, false});
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments, Errors errors) {
  start(Spawn{program, arguments, {}, false, errors == Errors::merged});
}

void ChildProcess::start(const Spawn& spawn) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (const auto& [name, value] : spawn.variables) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers are taken once the vector is complete, because growing it could move the strings
  // they point into. The same holds for argv below.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> argumentStrings{spawn.program};
  argumentStrings.insert(argumentStrings.end(), spawn.arguments.begin(), spawn.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argumentStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int output[2];
  int input[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the original pipe ends; the copies dup2 makes on
  // the standard descriptors do not carry the flag and survive the exec.
  EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
  if (spawn.withInput) {
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  if (spawn.mergeErrors) posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  if (spawn.withInput) posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  if (::posix_spawn(&pid_, spawn.program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "cannot start " << spawn.program;
    // Marks the object as having no child, so started() is false and the destructor has nothing to
    // kill.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  // The parent's write end is closed by now; while it stayed open, reading would not reach the end
  // of the output even after the child had exited.
  out_ = ::fdopen(output[0], "r");
  if (spawn.withInput) {
    ::close(input[0]);
    in_ = input[1];
  }
}

ChildProcess::~ChildProcess() {
  // Killing comes before waiting, since a child that is still running would otherwise block the
  // destructor.
  if (pid_ > 0) {
    kill();
    wait();
  }
  if (out_ != nullptr) ::fclose(out_);
  if (in_ >= 0) ::close(in_);
}

std::optional<std::string> ChildProcess::readLine() {
  std::string line;
  for (int c = std::fgetc(out_); c != EOF; c = std::fgetc(out_)) {
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
  // A last line without a newline is still returned, and an empty line comes back as an empty
  // string: "a\n\nb" gives "a", "", "b", then nothing.
  if (line.empty()) return std::nullopt;
  return line;
}

std::string ChildProcess::readToEnd() {
  std::string rest;
  for (int c = std::fgetc(out_); c != EOF; c = std::fgetc(out_)) rest.push_back(static_cast<char>(c));
  return rest;
}

bool ChildProcess::write(std::string_view bytes) {
  return in_ >= 0 && ::write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void ChildProcess::kill() { signal(SIGKILL); }

void ChildProcess::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace trakelle
