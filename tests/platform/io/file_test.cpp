/*
 * Runs FileSystem against real files in a temporary directory: atomic writes, guarded reads,
 * exclusive creation, renaming and cleanup. Operations that return std::error_code convert to
 * false on success, so ASSERT_FALSE around a call means it must succeed. Reads return an optional
 * and report the reason through an error pointer. Since a test's directory starts empty, comparing
 * the full listing also exposes any temporary file left behind.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "platform/io/FileSystem.h"
#include "support/HostileFiles.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

// A failed stat is recorded as a test failure and the zeroed struct then yields mode 0, so the
// caller's comparison fails as well.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a stray
  // special bit also breaks a comparison with 0700.
  return info.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so no test sees another's files.
class FileSystemTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(FileSystemTest, CreateDirectoriesMakesEveryLevelPrivate) {
  // The doubled and the trailing slash must not create extra levels or fail.
  const std::string deep = dir.join("a/b//c/");
  ASSERT_FALSE(FileSystem::createDirectories(deep));
  EXPECT_TRUE(FileSystem::isDirectory(dir.join("a/b/c")));
  // The intermediate level is checked too, since a helper could apply the private mode to the last
  // one only.
  EXPECT_EQ(modeOf(dir.join("a")), 0700u);
  EXPECT_EQ(modeOf(dir.join("a/b/c")), 0700u);
  EXPECT_FALSE(FileSystem::createDirectories(deep)) << "an existing directory is fine";

  ASSERT_FALSE(FileSystem::writeFileAtomically(dir.join("file"), "x"));
  // A regular file is refused both as a parent and as the final name: that a name exists is not
  // enough for success.
  EXPECT_EQ(FileSystem::createDirectories(dir.join("file/sub")), std::errc::not_a_directory);
  EXPECT_EQ(FileSystem::createDirectories(dir.join("file")), std::errc::not_a_directory);
}

TEST_F(FileSystemTest, AtomicWriteReplacesContentWithPrivateMode) {
  const std::string path = dir.join("store.plist");
  ASSERT_FALSE(FileSystem::writeFileAtomically(path, "first"));
  EXPECT_EQ(modeOf(path), 0600u);
  // The length is given because a plain literal would end at the NUL after 6 characters; the whole
  // text is 6 + 1 + 8 = 15 bytes.
  ASSERT_FALSE(FileSystem::writeFileAtomically(path, std::string("second\0with nul", 15)));
  EXPECT_EQ(FileSystem::readFile(path), std::string("second\0with nul", 15));
  EXPECT_EQ(FileSystem::listDirectory(dir.path()), std::vector<std::string>{"store.plist"})
      << "no temporary file stays behind";
}

TEST_F(FileSystemTest, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
  // A directory in the file's place makes the final rename fail, whoever runs the test.
  const std::string path = dir.join("target");
  ASSERT_FALSE(FileSystem::createDirectories(path));
  // A file inside lets the test see that the directory kept its content as well as its name.
  ASSERT_FALSE(FileSystem::writeFileAtomically(FileSystem::join(path, "inside"), "keep"));

  // Here an error is required, though which one is left open.
  EXPECT_TRUE(FileSystem::writeFileAtomically(path, "new content"));
  EXPECT_TRUE(FileSystem::isDirectory(path));
  EXPECT_EQ(FileSystem::readFile(FileSystem::join(path, "inside")), "keep");
  EXPECT_EQ(FileSystem::listDirectory(dir.path()), std::vector<std::string>{"target"});
}

TEST_F(FileSystemTest, FailedWriteKeepsTheOldContent) {
  const std::string path = dir.join("counter");
  ASSERT_FALSE(FileSystem::writeFileAtomically(path, "old"));

  // A file-size limit makes write(2) fail part-way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets write(2) return EFBIG instead, which the
  // test expects as file_too_large.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The new content is 23 bytes, so it cannot fit in 4. Only the soft limit drops; the hard limit
  // stays, so an unprivileged process can raise the soft one again.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked later, because the limit covers the whole process and could
  // also cut off a test report written to a file.
  const auto error = FileSystem::writeFileAtomically(path, "much longer new content");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Restored after the limit: with the default action back while the limit was still 4, a longer
  // write to a file would end the process.
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(error, std::errc::file_too_large);
  EXPECT_EQ(FileSystem::readFile(path), "old");
  EXPECT_EQ(FileSystem::listDirectory(dir.path()), std::vector<std::string>{"counter"});
}

TEST_F(FileSystemTest, WriteIntoAMissingDirectoryFails) {
  // The writer does not create missing parents; callers need createDirectories first.
  EXPECT_EQ(FileSystem::writeFileAtomically(dir.join("missing/file"), "x"), std::errc::no_such_file_or_directory);
}

TEST_F(FileSystemTest, ReadRemoveExistAndList) {
  std::error_code error;
  EXPECT_EQ(FileSystem::readFile(dir.join("absent"), &error), std::nullopt);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(FileSystem::readFile(dir.path(), &error), std::nullopt);
  EXPECT_EQ(error, std::errc::is_a_directory);

  ASSERT_FALSE(FileSystem::writeFileAtomically(dir.join("b"), ""));
  ASSERT_FALSE(FileSystem::writeFileAtomically(dir.join("a"), "1"));
  // An empty file gives an optional holding "", distinct from the nullopt of a failed read.
  EXPECT_EQ(FileSystem::readFile(dir.join("b"), &error), "");
  // The variable still held is_a_directory from the read before, so success must clear it.
  EXPECT_FALSE(error);
  EXPECT_TRUE(FileSystem::fileExists(dir.join("a")));
  // The names come back sorted, although "b" was written first.
  EXPECT_EQ(FileSystem::listDirectory(dir.path()), (std::vector<std::string>{"a", "b"}));

  EXPECT_FALSE(FileSystem::removeFile(dir.join("a")));
  EXPECT_FALSE(FileSystem::fileExists(dir.join("a")));
  EXPECT_FALSE(FileSystem::removeFile(dir.join("a"))) << "removing what is gone succeeds";

  // An absent directory lists as empty, just like an empty one; only the error tells them apart.
  EXPECT_TRUE(FileSystem::listDirectory(dir.join("absent"), &error).empty());
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

TEST_F(FileSystemTest, MoveAsideKeepsTheFileUnderANewName) {
  const std::string path = dir.join("cache.plist");
  ASSERT_FALSE(FileSystem::writeFileAtomically(path, "damaged"));
  ASSERT_FALSE(FileSystem::moveAside(path, ".corrupt"));
  EXPECT_FALSE(FileSystem::fileExists(path));
  EXPECT_EQ(FileSystem::readFile(path + ".corrupt"), "damaged");
  EXPECT_EQ(FileSystem::moveAside(path, ".corrupt"), std::errc::no_such_file_or_directory);
  // The source exists at this point, so the refusal comes from the suffix, whose slashes would
  // move the file to another directory.
  EXPECT_EQ(FileSystem::moveAside(path + ".corrupt", "/../escape"), std::errc::invalid_argument);
}

// What another app or a broken device may leave where a store keeps its file: none of it may
// block the reader, lead it out of the directory, or fill its memory.
TEST_F(FileSystemTest, GuardedReadTakesOnlyRegularFilesWithinTheCap) {
  // The cap is inclusive: "store" holds exactly 16 bytes and is read, "large" holds 17 and is
  // refused.
  const FileSystem::ReadPolicy guarded{.maxBytes = 16};
  ASSERT_FALSE(FileSystem::writeFileAtomically(dir.join("store"), "sixteen bytes ok"));
  ASSERT_FALSE(FileSystem::writeFileAtomically(dir.join("large"), "seventeen bytes!!"));
  ASSERT_TRUE(makeFifo(dir.join("fifo")));  // no writer: a blocking open would wait for ever
  // The target is the readable "store", so a refusal can only be due to the link itself.
  ASSERT_EQ(::symlink(dir.join("store").c_str(), dir.join("link").c_str()), 0);
  ASSERT_FALSE(FileSystem::createDirectories(dir.join("directory")));

  struct Case {
    const char* name;
    std::error_code error;
  };
  const Case cases[] = {
      {"store", {}},
      {"large", std::make_error_code(std::errc::file_too_large)},
      {"fifo", FileSystem::Error::notARegularFile},
      {"link", std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {"directory", std::make_error_code(std::errc::is_a_directory)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    const auto bytes = FileSystem::readFile(dir.join(c.name), guarded, &error);
    EXPECT_EQ(error, c.error) << error.message();
    // Content and error exclude each other: a refused file yields no partial bytes.
    EXPECT_EQ(bytes.has_value(), !c.error);
  }
  // Files a setting names may be links; system files report no size.
  EXPECT_EQ(FileSystem::readFile(dir.join("link")), "sixteen bytes ok");
  // The reported size is 0 here, so the reader has to continue to end of file instead of relying
  // on it.
  EXPECT_TRUE(FileSystem::readFile("/proc/self/status").value_or("").starts_with("Name:"));
}

TEST_F(FileSystemTest, CreateExclusivelyTakesTheFirstFreeNameAndNeverReplaces) {
  ASSERT_FALSE(FileSystem::writeFileAtomically(dir.join("0.rec"), "earlier"));
  // Turns an attempt number into a candidate name. With 0.rec taken, the first call ends at 1.rec;
  // the second finds that taken as well and ends at 2.rec.
  const auto name = [](std::uint64_t attempt) { return std::to_string(attempt) + ".rec"; };
  std::error_code error;
  EXPECT_EQ(FileSystem::createExclusively(dir.path(), "first", ".tmp-", name, &error), dir.join("1.rec"));
  EXPECT_EQ(FileSystem::createExclusively(dir.path(), "second", ".tmp-", name, &error), dir.join("2.rec"));
  EXPECT_FALSE(error);
  EXPECT_EQ(FileSystem::readFile(dir.join("0.rec")), "earlier");
  EXPECT_EQ(FileSystem::readFile(dir.join("1.rec")), "first");
  EXPECT_EQ(modeOf(dir.join("2.rec")), 0600u);
  EXPECT_EQ(FileSystem::listDirectory(dir.path()), (std::vector<std::string>{"0.rec", "1.rec", "2.rec"}));

  // A missing directory ends the search with an error; it is not treated as a taken name to be
  // followed by another attempt.
  EXPECT_EQ(FileSystem::createExclusively(dir.join("missing"), "x", ".tmp-", name, &error), std::nullopt);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

// A kept file is written over in place, cut to its new length, and published like a new
// one: under the first free name, never over an existing one.
TEST_F(FileSystemTest, RewriteInPlaceThenRenameExclusivelyNeverReplaces) {
  const std::string kept = dir.join(".kept");
  // Much longer than its replacement: without the cut, 4997 old bytes would follow "new".
  ASSERT_FALSE(FileSystem::writeFileAtomically(kept, std::string(5000, 'o')));
  ASSERT_FALSE(FileSystem::writeFileAtomically(dir.join("0.rec"), "earlier"));
  EXPECT_FALSE(FileSystem::rewriteInPlace(kept, "new", FileSystem::Durability::deferred));
  EXPECT_EQ(FileSystem::readFile(kept), "new");

  const auto name = [](std::uint64_t attempt) { return std::to_string(attempt) + ".rec"; };
  std::error_code error;
  EXPECT_EQ(FileSystem::renameExclusively(kept, dir.path(), name, &error), dir.join("1.rec"));
  EXPECT_FALSE(error);
  EXPECT_EQ(FileSystem::readFile(dir.join("0.rec")), "earlier");
  EXPECT_EQ(FileSystem::readFile(dir.join("1.rec")), "new");
  // The kept name is gone from the listing, so publishing moved the file and did not copy it.
  EXPECT_EQ(FileSystem::listDirectory(dir.path()), (std::vector<std::string>{"0.rec", "1.rec"}));

  // Gone meanwhile: nothing renamed, nothing written.
  EXPECT_EQ(FileSystem::renameExclusively(kept, dir.path(), name, &error), std::nullopt);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  // Rewriting needs an existing file and does not create one, as the next check confirms.
  EXPECT_EQ(FileSystem::rewriteInPlace(kept, "x"), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(FileSystem::fileExists(kept));
}

TEST_F(FileSystemTest, AbandonedWritesAreTheStoresOwnTemporaryFilesOnly) {
  const std::string store = dir.join("store.plist");
  ASSERT_FALSE(FileSystem::writeFileAtomically(store, "kept"));
  // Only the first two names have the store's own prefix and a six-character ending. The third
  // ending has eight characters, the fourth belongs to another store, and the last is no temporary
  // name.
  for (const char* name : {".store.plist.tmp-a1B2c3", ".store.plist.tmp-ZZZZZZ", ".store.plist.tmp-toolong7",
                           ".other.plist.tmp-a1B2c3", "store.plist.lock"}) {
    ASSERT_FALSE(FileSystem::writeFileAtomically(dir.join(name), "x"));
  }
  EXPECT_EQ(FileSystem::removeAbandonedWrites(store), 2u);
  EXPECT_EQ(FileSystem::listDirectory(dir.path()),
            (std::vector<std::string>{".other.plist.tmp-a1B2c3", ".store.plist.tmp-toolong7", "store.plist",
                                      "store.plist.lock"}));

  // The process id in a temporary name says whether its writer may still be at work.
  EXPECT_FALSE(FileSystem::isAbandonedTemporary(".w-" + std::to_string(::getpid()) + "-x", ".w-"));
  EXPECT_TRUE(FileSystem::isAbandonedTemporary(".w-junk", ".w-"));
  EXPECT_FALSE(FileSystem::isAbandonedTemporary("0.rec", ".w-"));
}

TEST(TempDirTest, IsRemovedWithItsContent) {
  // Declared outside the block so that the path outlives the TempDir, whose destructor runs at the
  // closing brace.
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    // Nested content makes a plain rmdir insufficient: the removal has to descend.
    ASSERT_FALSE(FileSystem::createDirectories(dir.join("x/y")));
    ASSERT_FALSE(FileSystem::writeFileAtomically(dir.join("x/y/z"), "1"));
  }
  EXPECT_FALSE(FileSystem::fileExists(path));
}

}  // namespace
}  // namespace trakelle
