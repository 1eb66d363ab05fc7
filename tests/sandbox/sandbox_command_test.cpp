/*
 * Runs the sandbox command as a child process and judges it from outside, by its output, its exit
 * code and the files it leaves. A test that wants it running takes the port from the first line,
 * sends requests there through a SandboxClient where it needs traffic, then reads the remaining
 * output and waits for the exit code. The codes asserted are 0 when no check failed, 1 when one
 * did, and 2 when the command refused to start. Files live in a TempDir, so two commands share
 * them only where a test hands both the same path.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SandboxAttribution.h"
#include "SandboxClient.h"
#include "platform/io/FileSystem.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

// The command in a child process, its standard output and error read through one pipe.
std::int64_t runsIn(const std::string& path) {
  // The count stays -1 when the file, the table or the row cannot be read, so a failed read never
  // equals the 1 a caller expects. Opening read-only also keeps the check from creating a missing
  // database.
  sqlite3* db = nullptr;
  std::int64_t count = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM runs", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    // Finalizing a null statement does nothing, so a failed prepare needs no branch of its own. It
    // has to come before the close, since sqlite3_close refuses while a statement is still open.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

// Errors are merged into the output so that one read sees the banner, the transcript and the
// message of a refused start. Because readLine turns the end of output into an empty string, a
// child that dies at once yields a banner without a port.
class SandboxCommand : public ChildProcess {
 public:
  explicit SandboxCommand(const std::vector<std::string>& arguments)
      : ChildProcess(SANDBOX_COMMAND, arguments, Errors::merged) {}

  // The next line of output, or "" at its end.
  std::string readLine() { return ChildProcess::readLine().value_or(""); }
};

std::uint16_t portFromBanner(const std::string& banner) {
  const std::size_t colon = banner.find("127.0.0.1:");
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(banner.substr(colon + 10)));
}

TEST(SandboxCommandTest, PrintsEachRequestAndASummaryAndFailsWhenACheckFails) {
  TempDir directory;
  const std::string ca = directory.join("ca.pem");
  const std::string ready = directory.join("ready");
  // With --expect 2 the command ends by itself after the second request, so this test sends no
  // signal.
  SandboxCommand command(
      {"--app", "1234567890:dev-key-of-the-app", "--ca-out", ca, "--ready-file", ready, "--expect", "2"});
  const std::string banner = command.readLine();
  const std::uint16_t port = portFromBanner(banner);
  ASSERT_NE(port, 0) << banner;
  EXPECT_EQ(FileSystem::readFile(ready), std::to_string(port) + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(ca.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  {
    SandboxClient client(ca, port);
    const auto launch = buildClientRequest({});
    EXPECT_EQ(client.post(launch.url, launch.body).status, 200);
    const auto tampered = buildClientRequest(tamperedLaunch("uid", "someone-else"));
    // A tampered request is still answered 200; its failed check shows in the transcript and the
    // exit code.
    EXPECT_EQ(client.post(tampered.url, tampered.body).status, 200);
  }

  // The output is drained before the wait, because a child blocked on a full pipe would never
  // exit.
  const std::string transcript = command.readToEnd();
  EXPECT_EQ(command.wait(), 1);
  EXPECT_NE(transcript.find("#1 launch: POST " + buildClientRequest({}).url), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("  [ok]     cksm_v2: flags: simulator 0"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("#2 launch"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("  [FAILED] cksm_v2: expected "), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("\"uid\": \"someone-else\""), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("\"dev_key\": \"<developer key>\""), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("dev-key-of-the-app"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("sandbox summary: 2 requests received, 11 checks passed, 1 checks failed\n"),
            std::string::npos)
      << transcript;
}

TEST(SandboxCommandTest, EndsOnTerminationAndSucceedsWhenNothingFailed) {
  TempDir directory;
  SandboxCommand command({"--app", "1234567890:dev-key-of-the-app", "--ca-out", directory.join("ca.pem")});
  const std::uint16_t port = portFromBanner(command.readLine());
  ASSERT_NE(port, 0);
  {
    SandboxClient client(directory.join("ca.pem"), port);
    // The signature covers the same time, device id and app id that the request below sends;
    // changing one of them on one side only would fail a check.
    const std::string sig =
        SandboxAttribution::conversionDataSignature("1700000000000", "u", "id1234567890", "dev-key-of-the-app");
    EXPECT_EQ(client
                  .get("https://abc123-gcdsdk.trakelle.com/install_data/v5.0/id1234567890?device_id=u",
                       {"tk_request_epoch_ms: 1700000000000", "tk_sig: " + sig})
                  .status,
              200);
  }
  command.signal(SIGTERM);
  const std::string transcript = command.readToEnd();
  EXPECT_EQ(command.wait(), 0);
  EXPECT_NE(transcript.find("#1 conversion data: GET"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("sandbox summary: 1 requests received, 2 checks passed, 0 checks failed"),
            std::string::npos)
      << transcript;
}

// A second sandbox on a port that is taken stops before it writes its CA: the running one's
// games keep the certificate they trust, and the message says which port and what to do.
TEST(SandboxCommandTest, ASecondSandboxOnATakenPortLeavesTheRunningOnesCAAlone) {
  TempDir directory;
  const std::string ca = directory.join("ca.pem");
  const std::string db = directory.join("record.sqlite");
  SandboxCommand first({"--app", "1234567890:dev-key-of-the-app", "--ca-out", ca, "--db", db});
  const std::uint16_t port = portFromBanner(first.readLine());
  ASSERT_NE(port, 0);
  const std::string settings = first.readLine();
  EXPECT_NE(settings.find("TRAKELLE_CA_FILE=" + ca + " TRAKELLE_CONNECT_TO=127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << settings;
  const auto trusted = FileSystem::readFile(ca);
  ASSERT_TRUE(trusted && !trusted->empty());

  // Both commands get the same CA path and database, so a write by the second would show in the
  // first one's files.
  SandboxCommand second(
      {"--app", "1234567890:dev-key-of-the-app", "--ca-out", ca, "--port", std::to_string(port), "--db", db});
  const std::string output = second.readToEnd();
  EXPECT_EQ(second.wait(), 2);
  // The running sandbox's record gets no run from the one that could not listen.
  EXPECT_EQ(runsIn(db), 1) << output;
  EXPECT_NE(output.find("127.0.0.1:" + std::to_string(port) + ": address in use"), std::string::npos) << output;
  EXPECT_NE(output.find("--port"), std::string::npos) << output;
  EXPECT_EQ(FileSystem::readFile(ca), trusted);

  first.signal(SIGTERM);
  const std::string rest = first.readToEnd();
  EXPECT_EQ(first.wait(), 0);
  // Two lines were already taken above, so the rest begins with the third. Searching backwards
  // from position 0 matches only at the very start.
  EXPECT_EQ(rest.rfind("apps the sandbox knows: 1234567890\n", 0), 0u) << rest;
}

TEST(SandboxCommandTest, RefusesArgumentsItCannotUse) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--app", "no-key"}, {"--port", "65536"}, {"--expect", "0"}, {"--frobnicate", "1"}, {"--port"}}) {
    SandboxCommand command(arguments);
    const std::string output = command.readToEnd();
    EXPECT_EQ(command.wait(), 2) << arguments.front();
    EXPECT_NE(output.find("usage: trakelle-sandbox"), std::string::npos) << output;
  }
}

// The apps file holds one APPID:DEVKEY a line. A line of another shape stops the sandbox at
// start, naming the line, rather than starting with an app no game reaches.
TEST(SandboxCommandTest, AnAppsFileIsRefusedAtTheFirstMalformedLine) {
  const struct {
    const char* name;
    std::string contents;
    std::string said;  // empty: the sandbox starts
  } cases[] = {
      {"plain", "1234567890:dev-key-of-the-app\n", ""},
      {"CR LF line ends and empty lines", "\r\n1234567890:dev-key-of-the-app\r\n\n42:other-key\r\n", ""},
      {"no line end at the end", "1234567890:dev-key-of-the-app", ""},
      {"a leading space", "1:k\n 1234567890:dev-key\n", "line 2: the app id"},
      {"a trailing space", "1234567890:dev-key \n", "line 1: the developer key holds a space"},
      {"an id prefix", "id1234567890:dev-key\n", "line 1: the app id"},
      {"a second colon", "1234567890:dev-key:extra\n", "line 1: the developer key holds"},
      {"a comment", "# my apps\n1234567890:dev-key\n", "line 1: "},
      {"no colon", "\n\n1234567890\n", "line 3: it is not APPID:DEVKEY"},
      {"an empty key", "1234567890:\n", "line 1: the developer key after the colon is empty"},
      {"an app twice", "1:a\n2:b\n1:c\n", "line 3: app id 1 is already on line 1"},
      {"no app at all", "\n\r\n", "lists no app"},
      {"an empty file", "", "lists no app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir directory;
    const std::string apps = directory.join("apps.txt");
    ASSERT_FALSE(FileSystem::writeFileAtomically(apps, c.contents));
    SandboxCommand command({"--apps-file", apps, "--ca-out", directory.join("ca.pem")});
    const std::string first = command.readLine();
    // A port in the first line means the sandbox started and has to be stopped by a signal.
    // Otherwise that line is already part of the error, and it is joined back onto the rest before
    // the search.
    if (portFromBanner(first) != 0) {
      EXPECT_TRUE(c.said.empty()) << "started with it";
      command.signal(SIGTERM);
      command.readToEnd();
      EXPECT_EQ(command.wait(), 0);
      continue;
    }
    const std::string output = first + "\n" + command.readToEnd();
    EXPECT_FALSE(c.said.empty()) << output;
    EXPECT_EQ(command.wait(), 2);
    EXPECT_NE(output.find("trakelle-sandbox: --apps-file " + apps), std::string::npos) << output;
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace trakelle
