/*
 * Answers questions about the phone this process stands for. A property-list dictionary is taken
 * in once at construction; the getters look there first and turn to a machine fact or a constant
 * when an entry is missing or of the wrong type, while the debugger check reads the process status
 * directly. The dictionary is not changed afterwards, so it is read without a lock, and each
 * cached machine fact carries its own synchronization: a once-flag, a mutex or an atomic.
 * Platform::device() makes the shared instance on first use and setDevice() swaps it.
 */
#include "platform/device/Device.h"

#include <net/if.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/app/Bundle.h"
#include "platform/base/CryptoLibrary.h"
#include "platform/storage/Container.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Immortal.h"
#include "platform/base/Platform.h"
#include "platform/time/Clock.h"
#include "platform/data/PropertyList.h"
#include "platform/base/SystemLog.h"

namespace trakelle {

namespace {

constexpr std::string_view kLogSubsystem = "com.trakelle.platform";
constexpr std::string_view kLogCategory = "Device";

// A current iPhone, for the facts this machine has no value of its own for.
constexpr std::string_view kDefaultModel = "iPhone";
constexpr std::string_view kDefaultSystemName = "iOS";
// Also decides version checks when no profile is given: it parses to 17.5.0, which passes the
// 16.1.1 check for the coarse-value SKAdNetwork call.
constexpr std::string_view kDefaultSystemVersion = "17.5";
constexpr double kDefaultBrightness = 0.5;
constexpr ScreenSize kDefaultScreenSize{1179, 2556};
constexpr DeviceOrientation kDefaultOrientation = DeviceOrientation::Portrait;

// The marker that toValue() writes and fromValue() insists on.
constexpr std::string_view kTouchClass = "UITouch";

void logError(const std::string& line) {
  if (auto log = Platform::systemLog()) log->write(kLogSubsystem, kLogCategory, SystemLogLevel::Error, line);
}

// Every failure ends in an empty dictionary, so construction goes on and the getters use their
// fallbacks. An empty path returns before anything is logged, because no profile was asked for.
Value::Dictionary loadProfile(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  const auto bytes = FileSystem::readFile(path, &ec);
  if (!bytes) {
    logError("Cannot read the device profile " + path + ": " + ec.message());
    return {};
  }
  auto parsed = parsePropertyList(*bytes);
  if (!parsed) {
    logError("Cannot parse the device profile " + path + ": " + parsed.error()->message);
    return {};
  }
  // A property list may parse well and still have an array or a string at its root, so the type is
  // checked before use.
  auto* dictionary = parsed.value()->getIf<Value::Dictionary>();
  if (dictionary == nullptr) {
    logError("The device profile " + path + " is not a dictionary");
    return {};
  }
  // The explicit move is needed: *dictionary is a reference into parsed, not a local variable, and
  // would otherwise be copied.
  return std::move(*dictionary);
}

// "  ab\n" has first = 2 and last = 3, so two characters are kept.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but whitespace stops here; substr() would throw with npos as its start.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// The first file with text left after trimming wins, so an empty /etc/machine-id still lets the
// second path answer.
std::optional<std::string> Device::readMachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto bytes = FileSystem::readFile(path)) {
      auto id = trimmed(*bytes);
      if (!id.empty()) return id;
    }
  }
  return std::nullopt;
}

// Returns a copy of the stored value and calls read only when nothing is stored, the value is too
// old or the clock went back. With a reading at uptime 100, a call at 129 reuses it and one at 130
// reads again. read runs with mutex_ held, so callers that arrive together do not run it side by
// side, and it must not call get() on the same object.
template <class T>
template <class Read>
T Device::Refreshed<T>::get(Read read) const {
  const double now = Platform::clock()->uptime();
  std::lock_guard lock(mutex_);
  if (!value_ || now - readAt_ >= kInterfaceListTtlSeconds || now < readAt_) {
    value_ = read();
    readAt_ = now;
  }
  return *value_;
}

// Hashes the name to 32 bytes, keeps the first 16, stamps the version and variant bits into them
// and prints them as hex. The result depends on the name alone, so changing any step here changes
// identifiers already handed out.
std::optional<std::string> Device::nameBasedUuid(std::string_view name) {
  ensureCryptoLibrary();
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // The one-call digest, not EVP: the vendor id is part of every start, and the first EVP
  // digest of a process first loads the library's configuration and providers (1.5 ms and
  // more), which the start would wait for. Same SHA-256, same bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX context;
  // Each call returns 1 on success, and the first failure skips the rest, so a half-made digest is
  // not turned into an identifier.
  if (SHA256_Init(&context) != 1 || SHA256_Update(&context, name.data(), name.size()) != 1 ||
      SHA256_Final(digest.data(), &context) != 1) {
    return std::nullopt;
  }
#pragma GCC diagnostic pop
  // Keeps the low four bits and puts version 8 in the high four: 0x3C becomes 0x8C.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x80);
  // Sets the top two bits to binary 10, the UUID variant: 0xFF becomes 0xBF. The fourth group
  // therefore starts with 8, 9, A or B.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  std::string text;
  // 32 hex digits and 4 hyphens.
  text.reserve(36);
  constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

namespace {

// Same app on the same machine: always the same identifier; two apps never share one, as
// the platform's vendor identifier behaves.
std::optional<std::string> vendorUuid(std::string_view machineId, std::string_view bundleIdentifier) {
  std::string name;
  // The newline marks where the id ends. Without it "ab" with "c" and "a" with "bc" would give the
  // same name and so the same UUID.
  name.append(machineId).push_back('\n');
  name.append(bundleIdentifier);
  return Device::nameBasedUuid(name);
}

// The whole trimmed text must be one number: "120\n" gives 120, while "120 nits" and an empty file
// give nothing.
std::optional<double> readNumberFile(const std::string& path) {
  const auto bytes = FileSystem::readFile(path);
  if (!bytes) return std::nullopt;
  const std::string text = trimmed(*bytes);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Handed to backlights_.get() as its reader. The order matters, since backlightBrightness() takes
// the first directory it can use.
std::vector<std::string> backlightDirectories() {
  constexpr std::string_view kBacklights = "/sys/class/backlight";
  std::vector<std::string> directories;
  for (const auto& name : FileSystem::listDirectory(std::string(kBacklights))) {
    directories.push_back(FileSystem::join(kBacklights, name));
  }
  return directories;
}

std::optional<double> backlightBrightness(const std::vector<std::string>& directories) {
  for (const auto& directory : directories) {
    const auto level = readNumberFile(FileSystem::join(directory, "brightness"));
    const auto maximum = readNumberFile(FileSystem::join(directory, "max_brightness"));
    // A directory counts only when both files give numbers and the maximum is above zero, which
    // also guards the division. A level of 600 with a maximum of 1200 gives 0.5.
    if (level && maximum && *maximum > 0) return std::clamp(*level / *maximum, 0.0, 1.0);
  }
  return std::nullopt;
}

std::optional<ScreenSize> frameBufferSize() {
  const auto bytes = FileSystem::readFile("/sys/class/graphics/fb0/virtual_size");
  if (!bytes) return std::nullopt;
  unsigned width = 0;
  unsigned height = 0;
  // Both numbers must be read and be nonzero: "1920,1080" gives 1920 x 1080, while "1920" or "0,0"
  // gives nothing and leaves the caller its default.
  if (std::sscanf(bytes->c_str(), "%u,%u", &width, &height) != 2 || width == 0 || height == 0) return std::nullopt;
  return ScreenSize{static_cast<float>(width), static_cast<float>(height)};
}

Value::Dictionary interfaceProxySettings() {
  Value::Dictionary scoped;
  // if_nameindex() returns null on failure. The dictionary then still has its "__SCOPED__" key,
  // with nothing under it. Otherwise the deleter frees the whole array, names included, so the
  // names are copied into the dictionary first.
  std::unique_ptr<struct if_nameindex, decltype(&::if_freenameindex)> interfaces(::if_nameindex(), &::if_freenameindex);
  if (interfaces) {
    // The array has no length; an entry with index 0 and a null name ends it.
    for (auto* entry = interfaces.get(); entry->if_index != 0 && entry->if_name != nullptr; ++entry) {
      scoped.emplace(entry->if_name, Value::Dictionary{});
    }
  }
  return Value::Dictionary{{"__SCOPED__", std::move(scoped)}};
}

// A missing key and a value that is not a number look the same to the caller.
std::optional<double> numberIn(const Value::Dictionary& dictionary, std::string_view key) {
  const auto it = dictionary.find(key);
  if (it == dictionary.end() || !it->second.isNumber()) return std::nullopt;
  return it->second.asDouble();
}

}  // namespace

// Walks at most three dot-separated pieces, and a fourth is ignored. A piece without leading
// digits leaves its part at 0 and the walk goes on: "14.2b3" gives 14.2.0 and "16.x.2" gives
// 16.0.2.
OperatingSystemVersion OperatingSystemVersion::parse(std::string_view text) {
  std::array<int, 3> parts{};
  std::size_t position = 0;
  for (auto& part : parts) {
    if (position >= text.size()) break;
    const auto dot = text.find('.', position);
    const auto piece = text.substr(position, dot == std::string_view::npos ? std::string_view::npos : dot - position);
    std::from_chars(piece.data(), piece.data() + piece.size(), part);  // leading digits only
    if (dot == std::string_view::npos) break;
    position = dot + 1;
  }
  return {parts[0], parts[1], parts[2]};
}

// fromValue() reads these same keys and refuses the value if one is missing, so a renamed key must
// change in both.
Value Touch::toValue() const {
  return Value::Dictionary{
      {"class", std::string(kTouchClass)}, {"x", x}, {"y", y}, {"majorRadius", majorRadius}, {"force", force}};
}

std::optional<Touch> Touch::fromValue(const Value& value) {
  const auto* dictionary = value.getIf<Value::Dictionary>();
  if (dictionary == nullptr) return std::nullopt;
  const Value* kind = value.find("class");
  // The marker is checked before the fields, so an unrelated dictionary that happens to have "x"
  // and "y" is not taken for a touch.
  if (kind == nullptr || kind->getIf<std::string>() == nullptr || *kind->getIf<std::string>() != kTouchClass) {
    return std::nullopt;
  }
  const auto x = numberIn(*dictionary, "x");
  const auto y = numberIn(*dictionary, "y");
  const auto radius = numberIn(*dictionary, "majorRadius");
  const auto force = numberIn(*dictionary, "force");
  // Stricter than Device::touches(), where a missing radius or force becomes 0.
  if (!x || !y || !radius || !force) return std::nullopt;
  return Touch{*x, *y, *radius, *force};
}

Device::Device()
    : Device([] {
        const char* path = std::getenv("TRAKELLE_DEVICE_PROFILE");
        // getenv() returns null for an unset variable, and a std::string must not be built from
        // null. The empty path makes loadProfile() return an empty dictionary.
        return std::string(path != nullptr ? path : "");
      }()) {}

Device::Device(const std::string& profilePath) : Device(ProfileTag{}, loadProfile(profilePath)) {}

// The other constructors delegate to this one, so profile_ is set in a single place.
Device::Device(ProfileTag, Value::Dictionary profile) : profile_(std::move(profile)) {}

std::shared_ptr<Device> Device::withProfile(Value::Dictionary profile) {
  return std::make_shared<Device>(ProfileTag{}, std::move(profile));
}

// The pointer leads into profile_ and is valid only as long as this Device lives.
const Value* Device::entry(std::string_view key) const {
  const auto it = profile_.find(key);
  return it == profile_.end() ? nullptr : &it->second;
}

// An entry of another type counts as missing: a "systemVersion" stored as the number 16.1 instead
// of a string is passed over, and systemVersion() answers "17.5".
std::optional<std::string> Device::stringEntry(std::string_view key) const {
  const Value* value = entry(key);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return *value->getIf<std::string>();
}

std::optional<double> Device::numberEntry(std::string_view key) const {
  const Value* value = entry(key);
  if (value == nullptr || !value->isNumber()) return std::nullopt;
  return value->asDouble();
}

std::string Device::model() const { return stringEntry("model").value_or(std::string(kDefaultModel)); }

std::string Device::systemName() const { return stringEntry("systemName").value_or(std::string(kDefaultSystemName)); }

std::string Device::systemVersion() const {
  return stringEntry("systemVersion").value_or(std::string(kDefaultSystemVersion));
}

OperatingSystemVersion Device::operatingSystemVersion() const { return OperatingSystemVersion::parse(systemVersion()); }

// Compares major, then minor, then patch, so 16.2.0 passes a check for 16.1.1 on its minor number
// alone.
bool Device::isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version) const {
  return operatingSystemVersion() >= version;
}

std::optional<std::string> Device::identifierForVendor() const {
  if (auto configured = stringEntry("identifierForVendor")) {
    if (configured->empty()) return std::nullopt;
    return configured;
  }
  // A failed lookup is remembered too: an id file that appears later is not seen by this Device.
  std::call_once(machineIdOnce_, [this] { machineId_ = readMachineId(); });
  if (!machineId_) return std::nullopt;
  const auto bundle = Platform::mainBundle();
  std::string bundleIdentifier = (bundle ? bundle->bundleIdentifier() : std::nullopt).value_or("");
  // Taken after the bundle lookup, so no call into Platform runs under this lock. It keeps
  // vendorId_ and vendorIdBundle_ a matching pair.
  std::lock_guard lock(vendorIdMutex_);
  // An unset vendorIdBundle_ differs from every string, so the first call always computes the id.
  if (vendorIdBundle_ != bundleIdentifier) {
    vendorId_ = vendorUuid(*machineId_, bundleIdentifier);
    // Moved only now, because vendorUuid() above still had to read it.
    vendorIdBundle_ = std::move(bundleIdentifier);
  }
  return vendorId_;
}

double Device::screenBrightness() const {
  if (auto configured = numberEntry("screenBrightness")) return *configured;
  return backlightBrightness(backlights_.get(backlightDirectories)).value_or(kDefaultBrightness);
}

ScreenSize Device::nativeScreenSize() const {
  if (const Value* size = entry("nativeScreenSize"); size != nullptr && size->isDictionary()) {
    const auto width = numberIn(*size->getIf<Value::Dictionary>(), "width");
    const auto height = numberIn(*size->getIf<Value::Dictionary>(), "height");
    // Half a size is not mixed with a machine value; unless both numbers are there, the whole
    // entry is passed over.
    if (width && height) return {static_cast<float>(*width), static_cast<float>(*height)};
  }
  return frameBufferSize().value_or(kDefaultScreenSize);
}

DeviceOrientation Device::orientation() const {
  const Value* value = entry("orientation");
  if (value != nullptr) {
    // isNumber() is required besides a successful asInt64(), so only a numeric entry can be taken
    // as an orientation code.
    if (auto code = value->asInt64(); code && value->isNumber()) return static_cast<DeviceOrientation>(*code);
  }
  return kDefaultOrientation;
}

std::optional<std::string> Device::machineModel() const {
  if (auto configured = stringEntry("machineModel")) return configured;
  std::call_once(machineModelOnce_, [this] {
    struct utsname names {};
    // On failure machineModel_ stays empty, and the once-flag keeps later calls from trying again.
    if (::uname(&names) == 0) machineModel_ = std::string(names.machine);
  });
  return machineModel_;
}

Value::Dictionary Device::proxySettings() const {
  // A configured dictionary is returned as it stands: the machine's interfaces are neither read
  // nor merged into it.
  if (const Value* settings = entry("proxySettings"); settings != nullptr && settings->isDictionary()) {
    return *settings->getIf<Value::Dictionary>();
  }
  return interfaces_.get(interfaceProxySettings);
}

std::optional<double> Device::temporaryDirectoryModificationDate() const {
  if (const Value* date = entry("temporaryDirectoryDate"); date != nullptr && date->isDate()) {
    return date->getIf<Value::Date>()->secondsSince1970;
  }
  const auto container = Platform::container();
  if (!container) return std::nullopt;
  struct stat info {};
  if (::stat(container->temporaryDirectory().c_str(), &info) != 0) return std::nullopt;
  // Joins whole seconds and nanoseconds: 1700000000 s and 250000000 ns give 1700000000.25.
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// An item that is not a dictionary or lacks a numeric "x" or "y" is skipped and the rest are kept.
// {"x": 10, "y": 20} gives a touch with radius and force 0; no "class" marker is needed.
std::vector<Touch> Device::touches() const {
  std::vector<Touch> touches;
  const Value* list = entry("touches");
  if (list == nullptr || !list->isArray()) return touches;
  for (const auto& item : *list->getIf<Value::Array>()) {
    const auto* fields = item.getIf<Value::Dictionary>();
    if (fields == nullptr) continue;
    const auto x = numberIn(*fields, "x");
    const auto y = numberIn(*fields, "y");
    if (!x || !y) continue;
    touches.push_back(
        Touch{*x, *y, numberIn(*fields, "majorRadius").value_or(0), numberIn(*fields, "force").value_or(0)});
  }
  return touches;
}

bool Device::statusNamesTracer(std::string_view status) {
  constexpr std::string_view kField = "TracerPid:";
  std::size_t position = 0;
  while (position < status.size()) {
    // find() gives npos for a last line without a newline, and min() turns that into the end of
    // the text.
    const auto end = std::min(status.find('\n', position), status.size());
    const auto line = status.substr(position, end - position);
    if (line.starts_with(kField)) {
      const auto value = trimmed(line.substr(kField.size()));
      long pid = 0;
      const auto [rest, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
      // The first matching line decides. "TracerPid:\t0" means no tracer, "TracerPid:\t412" means
      // one, and a value that does not parse counts as none.
      return ec == std::errc() && pid != 0;
    }
    position = end + 1;
  }
  return false;
}

// Read anew on each call, since a tracer can attach or detach at any time. An unreadable status
// file answers false.
bool Device::isDebuggerAttached() const {
  const auto status = FileSystem::readFile("/proc/self/status");
  return status && statusNamesTracer(*status);
}

bool Device::looksModified(bool skipAdvancedChecks) const {
  if (const Value* configured = entry("jailbroken"); configured != nullptr && configured->isBool()) {
    return *configured->getIf<bool>();
  }
  // The two answers are kept apart because the full probe can find a library that the short one
  // does not look for.
  auto& known = modified_[skipAdvancedChecks ? 1 : 0];
  int answer = known.load(std::memory_order_acquire);
  // No lock is held here: threads that both see -1 each run the probe and store their own answer.
  if (answer < 0) {
    answer = probeModified(skipAdvancedChecks) ? 1 : 0;
    known.store(answer, std::memory_order_release);
  }
  return answer == 1;
}

// Goes from cheap to costly, environment, then files, then memory map, and stops at the first hit.
bool Device::probeModified(bool skipAdvancedChecks) const {
  // A variable that is set but empty preloads nothing and does not count.
  if (const char* preload = std::getenv("LD_PRELOAD"); preload != nullptr && *preload != '\0') return true;
  static constexpr std::array<const char*, 6> kModifiedDeviceFiles{
      "/Applications/Cydia.app",
      "/Applications/Sileo.app",
      "/Library/MobileSubstrate/MobileSubstrate.dylib",
      "/usr/lib/libsubstitute.dylib",
      "/var/jb",
      "/usr/sbin/frida-server",
  };
  for (const char* path : kModifiedDeviceFiles) {
    if (FileSystem::fileExists(path)) return true;
  }
  if (skipAdvancedChecks) return false;
  const auto maps = FileSystem::readFile("/proc/self/maps");
  if (!maps) return false;
  static constexpr std::array<std::string_view, 5> kHookingLibraries{"frida", "substrate", "substitute", "libhooker",
                                                                     "cycript"};
  // A plain, case-sensitive substring search over the whole map text, so a name counts anywhere in
  // a mapped path: "/usr/lib/frida-agent.so" matches "frida".
  return std::any_of(kHookingLibraries.begin(), kHookingLibraries.end(),
                     [&](std::string_view name) { return maps->find(name) != std::string::npos; });
}

namespace {
std::mutex gDeviceMutex;
// Hold gDeviceMutex for as long as the returned reference is used.
std::shared_ptr<Device>& deviceSlot() {
  static Immortal<std::shared_ptr<Device>> slot;  // may still be asked for during exit
  return *slot;
}
}  // namespace

std::shared_ptr<Device> Platform::device() {
  std::lock_guard lock(gDeviceMutex);
  auto& slot = deviceSlot();
  // The constructor, with its profile loading and error logging, runs under gDeviceMutex, so
  // nothing it calls may come back to Platform::device(). The returned copy keeps the Device alive
  // even if setDevice() replaces it.
  if (!slot) slot = std::make_shared<Device>();
  return slot;
}

// Null empties the slot, and the next device() call makes a new default one. Cached facts live in
// the Device, so they are replaced with it.
void Platform::setDevice(std::shared_ptr<Device> device) {
  std::lock_guard lock(gDeviceMutex);
  deviceSlot() = std::move(device);
}

}  // namespace trakelle
