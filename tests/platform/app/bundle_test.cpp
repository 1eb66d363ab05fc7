/*
 * Checks how a bundle is made from a directory, what it reads from Info.plist, how it loads its
 * executable and which bundle becomes the main one. Tests build small bundle directories under a
 * temporary folder and compare paths, values and logged errors. The fixture puts a recording log
 * into Platform before each test, and filtering its lines shows that a bad Info.plist is reported
 * once however many times it is read. TRAKELLE_BUNDLE_PATH and the main bundle belong to the whole
 * process, so the tests that set them clear them again.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/Bundle.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"
#include "platform/data/PropertyList.h"
#include "support/RecordingSystemLog.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

// Gives each test its own temporary directory and recording log; TearDown takes the log out of
// Platform again, so later tests do not write into it.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override { log = RecordingSystemLog::install(); }
  void TearDown() override { Platform::setSystemLog(nullptr); }

  // Writes the Info.plist before opening the bundle. The file calls return a value that tests true
  // on failure, hence EXPECT_FALSE; ASSERT cannot be used because the method returns a bundle. The
  // result is whatever withPath gives, null included, so callers check it.
  std::shared_ptr<Bundle> bundleWithInfo(const std::string& name, std::string_view infoPlist) {
    const std::string path = dir.join(name);
    EXPECT_FALSE(FileSystem::createDirectories(path));
    EXPECT_FALSE(FileSystem::writeFileAtomically(FileSystem::join(path, "Info.plist"), infoPlist));
    return Bundle::withPath(path);
  }

  // Keeps only error lines of this subsystem and category, so messages from other parts of the
  // platform do not disturb the counts.
  std::vector<RecordingSystemLog::Line> bundleErrors() const {
    std::vector<RecordingSystemLog::Line> out;
    for (auto& line : log->lines()) {
      if (line.subsystem == "com.trakelle.platform" && line.category == "Bundle" &&
          line.level == SystemLogLevel::Error) {
        out.push_back(line);
      }
    }
    return out;
  }

  TempDir dir;
  std::shared_ptr<RecordingSystemLog> log;
};

TEST_F(BundleTest, ReadsItsInfoDictionary) {
  const auto info = toXmlPropertyList(Value(Value::Dictionary{
      {"CFBundleIdentifier", "com.example.game"},
      {"NSPrincipalClass", "EngineMain"},
      {"TrakelleBufferSize", 7},
  }));
  const auto bundle = bundleWithInfo("Game.app/", *info.bytes());
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->bundlePath(), dir.join("Game.app"));
  EXPECT_EQ(bundle->bundleIdentifier(), "com.example.game");
  EXPECT_EQ(bundle->principalClassName(), "EngineMain");
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("TrakelleBufferSize"), Value(7));
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("Absent"), std::nullopt);
  EXPECT_EQ(bundle->infoDictionary().size(), 3u);
  EXPECT_TRUE(bundleErrors().empty());
}

TEST_F(BundleTest, UnusableInfoPlistReadsAsEmptyAndIsReportedOnce) {
  ASSERT_FALSE(FileSystem::createDirectories(dir.join("Missing.app")));
  // All three bundles are made before the log is cleared in the loop, so the single error counted
  // later must come from the first read of the dictionary and not from creating the bundle.
  const struct {
    const char* name;
    std::shared_ptr<Bundle> bundle;
  } cases[] = {
      {"missing", Bundle::withPath(dir.join("Missing.app"))},
      {"garbage", bundleWithInfo("Garbage.app", "this is not a property list")},
      {"not a dictionary", bundleWithInfo("Array.app", *toXmlPropertyList(Value(Value::Array{"x"})).bytes())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    ASSERT_NE(c.bundle, nullptr);
    std::vector<std::thread> readers;
    // Four threads with three reads each make twelve lookups that may race for the first parse;
    // one error line in total means the failure is reported once across threads.
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        EXPECT_EQ(c.bundle->bundleIdentifier(), std::nullopt);
        EXPECT_EQ(c.bundle->objectForInfoDictionaryKey("CFBundleIdentifier"), std::nullopt);
        EXPECT_TRUE(c.bundle->infoDictionary().empty());
      });
    }
    for (auto& reader : readers) reader.join();
    const auto errors = bundleErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].text.find(c.bundle->bundlePath()), std::string::npos) << errors[0].text;
  }
}

// The main bundle gives the game its identity. One the client cannot use is reported once
// with what to do: which setting points at the game's own Info.plist and which keys it
// needs; a framework's bundle (not the game's) is not the game's business.
TEST_F(BundleTest, MainBundleWithoutAnIdentitySaysHowToGiveItOne) {
  const std::string complete = *toXmlPropertyList(Value(Value::Dictionary{{"CFBundleIdentifier", "com.example.game"},
                                                                          {"CFBundleVersion", "7"},
                                                                          {"CFBundleShortVersionString", "1.2"}}))
                                    .bytes();
  const std::string unversioned =
      *toXmlPropertyList(Value(Value::Dictionary{{"CFBundleIdentifier", "com.example.game"}})).bytes();
  const std::string anonymous = *toXmlPropertyList(Value(Value::Dictionary{{"CFBundleVersion", "7"}})).bytes();
  // Both version keys are present here, so the identifier is the sole thing that can be wrong.
  const auto named = [](const std::string& identifier) {
    return *toXmlPropertyList(Value(Value::Dictionary{{"CFBundleIdentifier", identifier},
                                                      {"CFBundleVersion", "7"},
                                                      {"CFBundleShortVersionString", "1.2"}}))
                .bytes();
  };
  // The prefix "com.example." has 12 characters, so the filler brings the identifier to exactly
  // kLongestUsableIdentifier; one more "g" in the table makes it too long.
  const std::string longest = "com.example." + std::string(Bundle::kLongestUsableIdentifier - 12, 'g');
  const std::string mistyped = *toXmlPropertyList(Value(Value::Dictionary{{"CFBundleIdentifier", "com.example.game"},
                                                                          {"CFBundleVersion", 42},
                                                                          {"CFBundleShortVersionString", 1.5}}))
                                    .bytes();
  // A missing file or unreadable plist has no entries in named because the line then does not list
  // lacking keys. Missing versions alone leave shared false: the identifier is still usable for
  // storage.
  const struct {
    const char* name;
    std::optional<std::string> infoPlist;  // nothing: no Info.plist at all
    std::vector<std::string> named;        // keys the line names as missing
    bool shared;                           // whether it says the state is kept under the shared name
    std::vector<std::string> said;         // more the line must say
  } cases[] = {
      {"no Info.plist", std::nullopt, {}, true, {}},
      {"not a property list", "garbage", {}, true, {}},
      {"no identifier", anonymous, {"CFBundleIdentifier", "CFBundleShortVersionString"}, true, {}},
      {"no versions", unversioned, {"CFBundleVersion", "CFBundleShortVersionString"}, false, {}},
      {"versions of the wrong type",
       mistyped,
       {},
       false,
       {"CFBundleVersion as <integer>", "CFBundleShortVersionString as <real>", "a <string> is needed"}},
      // An identifier the container cannot be named after is no identity either.
      {"identifier with a slash", named("a/b"), {}, true, {"has CFBundleIdentifier \"a/b\", which cannot name"}},
      {"identifier that climbs", named("com.example/../../x"), {}, true, {"cannot name"}},
      {"identifier dot", named("."), {}, true, {"cannot name"}},
      {"identifier dot dot", named(".."), {}, true, {"cannot name"}},
      {"identifier one too long", named(longest + "g"), {}, true, {"cannot name", "..."}},
      {"identifier far too long", named(std::string(312, 'x')), {}, true, {"cannot name"}},
      {"complete", complete, {}, false, {}},
      {"complete, longest identifier", named(longest), {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    const std::string path = dir.join(std::string("main-") + c.name);
    ASSERT_FALSE(FileSystem::createDirectories(path));
    if (c.infoPlist) {
      ASSERT_FALSE(FileSystem::writeFileAtomically(FileSystem::join(path, "Info.plist"), *c.infoPlist));
    }
    ::setenv("TRAKELLE_BUNDLE_PATH", path.c_str(), 1);
    // The variable needs to be set just for this call: the path is taken here, and the reads below
    // work with it unset.
    const auto bundle = Bundle::defaultMainBundle();
    ::unsetenv("TRAKELLE_BUNDLE_PATH");
    bundle->infoDictionary();
    bundle->infoDictionary();
    const auto errors = bundleErrors();
    // What the game's files are named after follows what the line says.
    EXPECT_EQ(bundle->storageIdentifier() == Bundle::kUnknownIdentifier, c.shared);
    // The prefix matches both "complete" cases, which must log nothing.
    if (std::string_view(c.name).starts_with("complete")) {
      EXPECT_TRUE(errors.empty());
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    const std::string& text = errors[0].text;
    EXPECT_NE(text.find(FileSystem::join(path, "Info.plist")), std::string::npos) << text;
    for (const char* needed :
         {"TRAKELLE_BUNDLE_PATH", "CFBundleIdentifier", "CFBundleVersion", "CFBundleShortVersionString"}) {
      EXPECT_NE(text.find(needed), std::string::npos) << needed << " in " << text;
    }
    // The folder is already the one TRAKELLE_BUNDLE_PATH names: the file is what to mend.
    EXPECT_EQ(text.find("Set TRAKELLE_BUNDLE_PATH"), std::string::npos) << text;
    const auto lacks = text.find("lacks");
    EXPECT_EQ(lacks != std::string::npos, !c.named.empty()) << text;
    if (!c.named.empty()) {
      // All three keys appear somewhere in the advice, so the search is cut off at the first
      // period after "lacks"; a key found in that part is named as missing.
      const std::string lacking = text.substr(0, text.find('.', lacks));
      for (const auto& key : c.named) EXPECT_NE(lacking.find(key), std::string::npos) << key << " in " << lacking;
    }
    for (const auto& words : c.said) EXPECT_NE(text.find(words), std::string::npos) << words << " in " << text;
    EXPECT_EQ(text.find(Bundle::kUnknownIdentifier) != std::string::npos, c.shared) << text;
    // Printable ASCII only, 0x20 to 0x7e. The unsigned type matters: a plain char could make bytes
    // from 0x80 up negative.
    for (unsigned char byte : text) EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << "byte " << int(byte);
    // Even the identifier of 312 characters must not swell the line past this bound.
    EXPECT_LT(text.size(), 1000u);
  }

  // Another bundle, the engine framework's, with no Info.plist is only that.
  log->clear();
  ASSERT_FALSE(FileSystem::createDirectories(dir.join("Engine.framework")));
  Bundle::withPath(dir.join("Engine.framework"))->infoDictionary();
  ASSERT_EQ(bundleErrors().size(), 1u);
  EXPECT_EQ(bundleErrors()[0].text.find("TRAKELLE_BUNDLE_PATH"), std::string::npos);
}

TEST_F(BundleTest, OnlyDirectoriesAreBundles) {
  ASSERT_FALSE(FileSystem::writeFileAtomically(dir.join("file"), "x"));
  EXPECT_EQ(Bundle::withPath(dir.join("file")), nullptr);
  EXPECT_EQ(Bundle::withPath(dir.join("absent")), nullptr);
  EXPECT_EQ(Bundle::withPath(""), nullptr);
}

TEST_F(BundleTest, ExecutableIsNamedByInfoPlistOrByTheDirectory) {
  // withInfoDictionary takes the dictionary as given and needs no directory on disk; none of these
  // folders is created.
  const auto named = Bundle::withInfoDictionary(dir.join("A.framework"), {{"CFBundleExecutable", "Engine"}});
  EXPECT_EQ(named->executablePath(), dir.join("A.framework/Engine"));
  const auto unnamed = Bundle::withInfoDictionary(dir.join("UnityFramework.framework"), {});
  EXPECT_EQ(unnamed->executablePath(), dir.join("UnityFramework.framework/UnityFramework"));
  // A number is not a usable executable name, so the directory name is used; with no extension to
  // strip, Plain gives Plain/Plain.
  const auto plain = Bundle::withInfoDictionary(dir.join("Plain"), {{"CFBundleExecutable", Value(3)}});
  EXPECT_EQ(plain->executablePath(), dir.join("Plain/Plain"));
}

TEST_F(BundleTest, LoadsItsLibraryAndFindsSymbols) {
  // Any real shared library will do; libplist is one the test already links.
  Dl_info info{};
  // dladdr returns 0 on failure; on success dli_fname is the path of the library that holds
  // plist_new_dict, which is copied into the bundle below.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&plist_new_dict), &info), 0);
  const auto library = FileSystem::readFile(info.dli_fname);
  ASSERT_TRUE(library);
  const std::string path = dir.join("Engine.framework");
  ASSERT_FALSE(FileSystem::createDirectories(path));
  // The file is called Engine because without an Info.plist the executable takes the directory's
  // name minus its extension.
  ASSERT_FALSE(FileSystem::writeFileAtomically(FileSystem::join(path, "Engine"), *library, 0700));
  const auto bundle = Bundle::withPath(path);
  ASSERT_NE(bundle, nullptr);

  EXPECT_FALSE(bundle->isLoaded());
  // Symbols are looked up through the bundle's own image: libplist is already in the process, yet
  // nothing is found before load().
  EXPECT_EQ(bundle->symbol("plist_new_dict"), nullptr);
  ASSERT_TRUE(bundle->load()) << bundle->loadError();
  EXPECT_TRUE(bundle->isLoaded());
  EXPECT_TRUE(bundle->load());
  EXPECT_NE(bundle->symbol("plist_new_dict"), nullptr);
  EXPECT_EQ(bundle->symbol("no_such_symbol_anywhere"), nullptr);

  // A second bundle object for the same directory sees the image already in the process.
  EXPECT_TRUE(Bundle::withPath(path)->isLoaded());
}

TEST_F(BundleTest, FailedLoadKeepsTheReason) {
  ASSERT_FALSE(FileSystem::createDirectories(dir.join("Broken.framework")));
  ASSERT_FALSE(FileSystem::writeFileAtomically(dir.join("Broken.framework/Broken"), "not an ELF file"));
  const auto broken = Bundle::withPath(dir.join("Broken.framework"));
  EXPECT_FALSE(broken->load());
  EXPECT_FALSE(broken->isLoaded());
  EXPECT_FALSE(broken->loadError().empty());

  // No directory exists here, so the load fails and the message has to name what was being loaded.
  const auto empty = Bundle::withInfoDictionary(dir.join("Empty.framework"), {});
  EXPECT_FALSE(empty->load());
  EXPECT_NE(empty->loadError().find("Empty"), std::string::npos) << empty->loadError();
}

TEST_F(BundleTest, MainBundleComesFromTheEnvironmentOrTheExecutable) {
  // Clears any bundle set earlier, so that mainBundle() below falls back to the default lookup.
  Platform::setMainBundle(nullptr);
  ::unsetenv("TRAKELLE_BUNDLE_PATH");
  const auto fromExecutable = Bundle::defaultMainBundle();
  // readlink writes no terminating NUL, so the zeroed array keeps its last byte free for one.
  char executable[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", executable, sizeof executable - 1), 0);
  // Compares with the slash added, so the bundle path must be a whole leading folder of the
  // executable: /a/bi would not pass for /a/bin/test.
  EXPECT_EQ(fromExecutable->bundlePath() + "/",
            std::string(executable).substr(0, fromExecutable->bundlePath().size() + 1));
  EXPECT_EQ(Platform::mainBundle()->bundlePath(), fromExecutable->bundlePath());

  ::setenv("TRAKELLE_BUNDLE_PATH", dir.path().c_str(), 1);
  EXPECT_EQ(Bundle::defaultMainBundle()->bundlePath(), dir.path());
  ::unsetenv("TRAKELLE_BUNDLE_PATH");

  const auto replacement = Bundle::withInfoDictionary(dir.path(), {{"CFBundleIdentifier", "com.test"}});
  Platform::setMainBundle(replacement);
  EXPECT_EQ(Platform::mainBundle(), replacement);
  // Null removes the replacement, and also keeps it from leaking into later tests.
  Platform::setMainBundle(nullptr);
  EXPECT_NE(Platform::mainBundle(), replacement);
}

}  // namespace
}  // namespace trakelle
