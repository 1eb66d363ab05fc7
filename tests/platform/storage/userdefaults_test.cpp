/*
 * Exercises UserDefaults from typed reads in memory down to the property list file on disk. Writes
 * change the store's memory first and reach the file through a delayed flush, an explicit
 * synchronize, the background notification or the release of the store. The fixture supplies a
 * temporary container, a manual clock and a recording log, so tests decide when a flush is due and
 * count the errors reported. Several tests write, damage or lock the file behind the store's back
 * to see what is merged, moved aside or left alone. FileSystem calls that change the disk return a
 * value that tests false on success, hence the ASSERT_FALSE around them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <limits>

#include "platform/app/Application.h"
#include "platform/storage/Container.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/app/NotificationCenter.h"
#include "support/HostileFiles.h"
#include "userdefaults_test_support.h"

namespace trakelle {
namespace {

// Gives these tests a suite name of their own; set-up and helpers come from the base class.
class UserDefaultsTest : public UserDefaultsTestBase {};

TEST_F(UserDefaultsTest, TypedReadsConvertStoredValues) {
  struct Case {
    const char* name;
    std::optional<Value> stored;
    // Empty where the stored value has no text form, as for a dictionary or data. Numbers and
    // booleans do have one: true reads as "1".
    std::optional<std::string> text;
    std::int64_t integer;
    double real;
    bool flag;
  };
  const Case cases[] = {
      {"integer", Value(2), "2", 2, 2.0, true},
      {"negative", Value(-7), "-7", -7, -7.0, true},
      {"double", Value(3.5), "3.5", 3, 3.5, true},
      {"numeric text", Value("42"), "42", 42, 42.0, true},
      {"plain text", Value("abc"), "abc", 0, 0.0, false},
      {"true", Value(true), "1", 1, 1.0, true},
      {"false", Value(false), "0", 0, 0.0, false},
      {"dictionary", Value(Value::Dictionary{{"a", Value(1)}}), std::nullopt, 0, 0.0, false},
      {"data", Value::data("xy"), std::nullopt, 0, 0.0, false},
      {"absent", std::nullopt, std::nullopt, 0, 0.0, false},
  };
  auto defaults = UserDefaults::standard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "absent" case stores nothing, so the reads below also cover a missing key, which gives
    // zero, false or no value.
    if (c.stored) {
      ASSERT_TRUE(defaults->setObject(*c.stored, c.name));
    }
    EXPECT_EQ(defaults->stringForKey(c.name), c.text);
    EXPECT_EQ(defaults->integerForKey(c.name), c.integer);
    EXPECT_DOUBLE_EQ(defaults->doubleForKey(c.name), c.real);
    EXPECT_EQ(defaults->boolForKey(c.name), c.flag);
    // The untyped read returns the value as it was stored: the text "42" stays a string although
    // integerForKey reads it as 42.
    EXPECT_EQ(defaults->objectForKey(c.name), c.stored);
  }
  EXPECT_EQ(defaults->dictionaryForKey("dictionary"), (Value::Dictionary{{"a", Value(1)}}));
  // Container types are not converted: asking for a dictionary where an integer is stored gives
  // nothing.
  EXPECT_EQ(defaults->dictionaryForKey("integer"), std::nullopt);
  EXPECT_EQ(defaults->dataForKey("data"), (Value::Data{'x', 'y'}));
}

TEST_F(UserDefaultsTest, StandardStoreIsThePreferencesFileOfTheBundle) {
  auto defaults = UserDefaults::standard();
  EXPECT_EQ(defaults->path(), preferencesPath(kBundleIdentifier));
  EXPECT_EQ(Platform::standardUserDefaults(), defaults);

  const Value::Dictionary nested{{"list", Value(Value::Array{Value(1), Value("two")})}, {"flag", Value(true)}};
  // These values are hard to carry through a text format: the lowest 64-bit integer, a fraction
  // without an exact binary form, non-ASCII text, nesting, raw bytes and a date. The comparison
  // after reopening fails if one of them changes.
  defaults->setInteger(std::numeric_limits<std::int64_t>::min(), "min");
  defaults->setDouble(0.1, "tenth");
  defaults->setString("héllo", "text");
  defaults->setObject(Value(nested), "nested");
  // The length of 3 keeps the leading NUL, which would otherwise end the string at once.
  defaults->setObject(Value::data(std::string("\0\x01\xff", 3)), "bytes");
  defaults->setObject(Value::date(1'700'000'000), "when");
  ASSERT_TRUE(defaults->synchronize());

  struct stat info {};
  ASSERT_EQ(::stat(defaults->path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(container_.directory().join("app/Library/Preferences").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(FileSystem::readFile(defaults->path())->starts_with("<?xml"));

  const auto before = defaults->dictionaryRepresentation();
  // Both this reference and the platform's must go, or standard() could hand back the live object
  // and the file would not be read.
  defaults.reset();
  Platform::setStandardUserDefaults(nullptr);  // as a new process would
  auto reopened = UserDefaults::standard();
  EXPECT_EQ(reopened->dictionaryRepresentation(), before);
  EXPECT_EQ(reopened->integerForKey("min"), std::numeric_limits<std::int64_t>::min());
}

TEST_F(UserDefaultsTest, BurstOfWritesReachesTheFileOnceTheFlushDelayHasPassed) {
  auto defaults = UserDefaults::standard();
  for (int i = 1; i <= 100; ++i) defaults->setInteger(i, "counter");
  EXPECT_EQ(defaults->integerForKey("counter"), 100);

  // Half the delay is too early for a flush. The empty block then waits for work already on the
  // queue, so the missing file is not just a matter of timing.
  clock_->advance(UserDefaults::kFlushDelay / 2);
  UserDefaults::persistenceQueue()->sync([] {});
  EXPECT_FALSE(FileSystem::fileExists(defaults->path()));

  // One and a half delays have now passed since the writes, so the flush is due; the file holds
  // the last of the 100 values.
  clock_->advance(UserDefaults::kFlushDelay);
  UserDefaults::persistenceQueue()->sync([] {});
  ASSERT_TRUE(readPlist(defaults->path()));
  EXPECT_EQ(readPlist(defaults->path())->at("counter"), Value(100));
}

TEST_F(UserDefaultsTest, PendingWritesAreFlushedWhenTheAppEntersTheBackgroundOrTheStoreIsReleased) {
  auto defaults = UserDefaults::standard();
  defaults->setString("pending", "a");
  // The manual clock is not advanced in this test, so the delayed flush cannot be what writes the
  // file.
  Platform::notificationCenter().post(UIApplicationDidEnterBackgroundNotification);
  EXPECT_EQ(readPlist(defaults->path())->at("a"), Value("pending"));

  auto suite = UserDefaults::suite("settings");
  ASSERT_TRUE(suite);
  // Copied now because the suite is gone by the time its file is read.
  const std::string suitePath = suite->path();
  suite->setInteger(5, "b");
  // Drops the test's reference with a write still pending; the value must be in the file once this
  // returns.
  suite.reset();
  EXPECT_EQ(readPlist(suitePath)->at("b"), Value(5));
}

TEST_F(UserDefaultsTest, StoreOutlivingItsDeletedContainerDoesNotBringItBack) {
  auto defaults = UserDefaults::standard();
  defaults->setInteger(1, "a");
  ASSERT_TRUE(defaults->synchronize());
  const std::string app = container_.container()->roots().app;
  // Removes the whole app root, including the preferences directory that the first synchronize had
  // filled.
  ASSERT_FALSE(FileSystem::removeTree(app));

  defaults->setInteger(2, "a");
  EXPECT_FALSE(defaults->synchronize());
  EXPECT_FALSE(FileSystem::fileExists(app));
  // The failed write does not undo the change in memory, and the failure is logged once.
  EXPECT_EQ(defaults->integerForKey("a"), 2);
  EXPECT_EQ(storeErrors().size(), 1u);
}

TEST_F(UserDefaultsTest, SynchronizeKeepsWhatAnotherProcessWroteToKeysThisOneDidNotTouch) {
  auto defaults = UserDefaults::standard();
  defaults->setString("mine", "kept");
  defaults->setString("old", "contested");
  ASSERT_TRUE(defaults->synchronize());

  // Another process rewrites the file meanwhile.
  Value::Dictionary theirs{
      {"kept", Value("mine")}, {"contested", Value("theirs")}, {"added", Value("by them")}, {"doomed", Value(1)}};
  // Written straight to disk, so the open store does not know of these values until it
  // synchronizes.
  ASSERT_FALSE(FileSystem::writeFileAtomically(defaults->path(), *toXmlPropertyList(Value(theirs)).bytes()));

  // Only keys changed here since the last synchronize are laid over the file's content. Of the
  // four keys on disk, "contested" takes this side's value, "doomed" goes because a removal counts
  // as a change, and "kept" and "added" stay as they are.
  defaults->setString("ours", "contested");
  defaults->removeObject("doomed");
  ASSERT_TRUE(defaults->synchronize());

  const Value::Dictionary expected{{"kept", Value("mine")}, {"contested", Value("ours")}, {"added", Value("by them")}};
  EXPECT_EQ(*readPlist(defaults->path()), expected);
  EXPECT_EQ(defaults->dictionaryRepresentation(), expected);

  // With nothing pending, synchronize still takes in the other side's news.
  theirs = expected;
  theirs["late"] = Value(true);
  ASSERT_FALSE(FileSystem::writeFileAtomically(defaults->path(), *toXmlPropertyList(Value(theirs)).bytes()));
  // Reads are answered from memory, so the new key stays unseen until the next synchronize.
  EXPECT_FALSE(defaults->boolForKey("late"));
  ASSERT_TRUE(defaults->synchronize());
  EXPECT_TRUE(defaults->boolForKey("late"));
}

TEST_F(UserDefaultsTest, UnreadableFileIsMovedAsideLoggedOnceAndTheStoreStartsEmpty) {
  // Each entry fails in its own way: XML cut off inside a tag, a valid list whose root is an
  // array, no bytes at all, and nesting far beyond normal use in both formats.
  const std::pair<const char*, std::string> damaged[] = {
      {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>TrakelleCounter</key><integ"},
      {"not a dictionary", *toXmlPropertyList(Value(Value::Array{Value(1)})).bytes()},
      {"empty", ""},
      // Deep enough to overflow the stack of a recursive parser.
      {"nested 250000 levels", nestedXmlPropertyList(250'000)},
      {"binary, nested 300000 levels", nestedBinaryPropertyList(300'000)},
  };
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string path = dir.join("Preferences/store.plist");
    ASSERT_FALSE(FileSystem::createDirectories(dir.join("Preferences")));
    ASSERT_FALSE(FileSystem::writeFileAtomically(path, bytes));
    log_->clear();

    auto defaults = UserDefaults::open(path);
    EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
    const auto errors = storeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].text.find(path), std::string::npos);

    const auto names = FileSystem::listDirectory(dir.join("Preferences"));
    // Searched by prefix, since the rest of the name is not fixed by this test.
    const auto aside = std::find_if(names.begin(), names.end(),
                                    [](const std::string& n) { return n.starts_with("store.plist.corrupt-"); });
    ASSERT_NE(aside, names.end());
    // The damaged bytes are kept unchanged under the new name, so nothing is lost when a fresh
    // file takes the old path.
    EXPECT_EQ(FileSystem::readFile(dir.join("Preferences/" + *aside)), bytes);

    defaults->setInteger(1, "fresh");
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_EQ(readPlist(path)->at("fresh"), Value(1));
    // Still the one error from opening: later writes to the fresh file add none.
    EXPECT_EQ(storeErrors().size(), 1u);
  }
}

// A file the store cannot read at all is not a missing one: the store does not pass for
// empty, and nothing is written over it (or through it, for a link).
TEST_F(UserDefaultsTest, FileThatCannotBeReadIsNeitherEmptyNorWrittenOver) {
  // The link's target lives in a separate directory, so a write that followed the link would show
  // up as a change there.
  TempDir outside;
  const std::string target = outside.join("elsewhere.plist");
  const std::string original = *toXmlPropertyList(Value(Value::Dictionary{{"TrakelleCounter", Value(7)}})).bytes();
  ASSERT_FALSE(FileSystem::writeFileAtomically(target, original));
  const std::pair<const char*, std::function<bool(const std::string&)>> cases[] = {
      {"fifo", [](const std::string& path) { return makeFifo(path); }},
      {"link", [&](const std::string& path) { return ::symlink(target.c_str(), path.c_str()) == 0; }},
      {"too large",
       [](const std::string& path) {
         // One byte over the limit, the smallest size that must be refused.
         return !FileSystem::writeFileAtomically(path, std::string(UserDefaultsFile::kMaxFileBytes + 1, ' '));
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string path = dir.join("store.plist");
    ASSERT_TRUE(make(path));
    log_->clear();

    auto defaults = UserDefaults::open(path);  // returns: a FIFO must not block it
    // Unlike a damaged file, which is moved aside and replaced, this one marks the store as
    // unreadable and stays where it is.
    EXPECT_FALSE(defaults->isReadable());
    ASSERT_EQ(storeErrors().size(), 1u);
    EXPECT_NE(storeErrors()[0].text.find("Cannot read " + path), std::string::npos);

    defaults->setInteger(1, "TrakelleCounter");
    // The value set above exists in memory only; synchronize must report failure instead of
    // replacing what is at the path.
    EXPECT_FALSE(defaults->synchronize());
    EXPECT_EQ(FileSystem::readFile(target), original);
    // Besides the lock file nothing was added: no copy moved aside and no leftover temporary file.
    EXPECT_EQ(FileSystem::listDirectory(dir.path()), (std::vector<std::string>{"store.plist", "store.plist.lock"}));
  }
}

// An installation whose container has become read-only (a full or remounted disk, a
// restricted backup) still reads its store, so it does not look new.
TEST_F(UserDefaultsTest, ReadOnlyContainerStillReadsTheStore) {
  const std::string preferences = container_.directory().join("app/Library/Preferences");
  const std::string path = preferencesPath("readonly");
  {
    // The inner scope releases the store before permissions change, so no pending write is left to
    // fail later.
    auto defaults = UserDefaults::open(path);
    defaults->setString("1700000000.000000", "TrakelleInstallTimestamp");
    ASSERT_TRUE(defaults->synchronize());
  }
  // Permission bits do not restrict a privileged user, so the test is skipped where they cannot be
  // made to apply.
  ScopedPermissionChecks permissions;
  if (!permissions.active()) GTEST_SKIP() << permissions.whyNot();
  // Gives the directory its write permission back even when an ASSERT returns early; without it
  // the temporary container could not be deleted.
  struct Restore {
    std::string directory;
    ~Restore() { ::chmod(directory.c_str(), 0700); }
  } restore{preferences};
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  ASSERT_EQ(::chmod((path + ".lock").c_str(), 0400), 0);
  // Without write permission on the directory no file can be created or renamed in it, on top of
  // the store and its lock being read-only.
  ASSERT_EQ(::chmod(preferences.c_str(), 0500), 0);
  // Proves the set-up works: if the lock could still be opened for writing, the checks below would
  // show nothing.
  ASSERT_LT(::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC), 0) << "permission bits must bind this thread";
  log_->clear();

  auto defaults = UserDefaults::open(path);
  EXPECT_TRUE(defaults->isReadable());
  EXPECT_EQ(defaults->stringForKey("TrakelleInstallTimestamp"), "1700000000.000000");
  // The streamed message is evaluated only when the expectation fails, so the list has a first
  // element whenever it is indexed.
  EXPECT_TRUE(storeErrors().empty()) << storeErrors()[0].text;
}

TEST_F(UserDefaultsTest, ValueWithoutPropertyListFormIsRefusedAndDoesNotBlockOtherWrites) {
  auto defaults = UserDefaults::standard();
  // Explicit lengths keep the embedded NULs, which would otherwise cut the strings short and make
  // them acceptable. Two entries hide the bad part inside a container, so the check has to look
  // below the top level.
  const std::pair<const char*, Value> refused[] = {
      {"null", Value(nullptr)},
      {"nested null", Value(Value::Dictionary{{"a", Value(Value::Array{Value(nullptr)})}})},
      {"not utf-8", Value(std::string("\xff\xfe"))},
      {"NUL in a string", Value(std::string("consent\0string", 14))},
      {"NUL in a nested key", Value(Value::Dictionary{{std::string("k\0y", 3), Value(1)}})},
  };
  for (const auto& [name, value] : refused) {
    // The refusal comes at the time of the set, before anything is stored, so the key stays
    // absent.
    EXPECT_FALSE(defaults->setObject(value, name)) << name;
    EXPECT_FALSE(defaults->objectForKey(name)) << name;
  }
  EXPECT_FALSE(defaults->setObject(Value(1), std::string("NUL\0key", 7)));
  // One error for each refusal: five values from the table plus the key containing a NUL make six.
  EXPECT_EQ(storeErrors().size(), std::size(refused) + 1);
  defaults->setInteger(3, "fine");
  ASSERT_TRUE(defaults->synchronize());
  // Compares the whole file, so a trace of a refused value would fail the test.
  EXPECT_EQ(*readPlist(defaults->path()), (Value::Dictionary{{"fine", Value(3)}}));
}

TEST_F(UserDefaultsTest, SuitesLiveInTheAppOrGroupContainer) {
  auto group = UserDefaults::suite("group.com.example.shared");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->path(), container_.directory().join(
                               "groups/group.com.example.shared/Library/Preferences/group.com.example.shared.plist"));
  // A second request while the first store is alive returns the same object, so both callers share
  // one set of pending changes.
  EXPECT_EQ(UserDefaults::suite("group.com.example.shared"), group);

  auto plain = UserDefaults::suite("settings");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path(), preferencesPath("settings"));

  // Refused are the empty name, the reserved global domain, the app's own identifier, whose file
  // belongs to the standard store, and names that would act as paths.
  for (const char* name : {"", "NSGlobalDomain", kBundleIdentifier, "group.a/../../escape", "..", "."}) {
    EXPECT_FALSE(UserDefaults::suite(name)) << name;
  }
  EXPECT_FALSE(UserDefaults::suite(std::string(201, 'x')));
}

TEST_F(UserDefaultsTest, SuiteWhoseDirectoryCannotBeMadeIsNotOpened) {
  // The groups root is a plain file, so no group container can be created below it.
  ASSERT_FALSE(FileSystem::writeFileAtomically(container_.directory().join("groups"), "not a directory"));
  // The failure shows up as a null store and one logged error, so callers must check the result
  // before using it.
  EXPECT_FALSE(UserDefaults::suite("group.com.example.shared"));
  EXPECT_EQ(storeErrors().size(), 1u);
}

}  // namespace
}  // namespace trakelle
