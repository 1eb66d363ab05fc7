/*
 * Produces awkward input for storage tests: deeply nested property lists, a FIFO, and a directory
 * whose permission bits really bind. The two generators build their bytes in loops rather than by
 * recursion, so depth costs them memory but no call stack. ScopedPermissionChecks saves the
 * thread's effective capabilities, lowers them, and raises them again at the end, so it must be
 * destroyed on the thread that made it.
 */
#include "support/HostileFiles.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace trakelle {

namespace {

// Takes the highest byte first: 258 in four bytes becomes 00 00 01 02. The size must be at most 8,
// or the shift would exceed the width of the value.
void appendBigEndian(std::string& out, std::uint64_t value, std::size_t size) {
  for (std::size_t k = size; k-- > 0;) out.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
}

// Version 3 of this interface passes 64 capability bits as two 32-bit words, hence the array of
// exactly two.
bool capabilities(__user_cap_data_struct (&data)[2], bool set) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};  // pid 0: this thread
  return ::syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

constexpr unsigned kOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

}  // namespace

std::string nestedXmlPropertyList(std::size_t levels) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  // Each level takes 15 characters, 7 for the opening tag and 8 for the closing one.
  xml.reserve(xml.size() + levels * 15 + 16);
  for (std::size_t k = 0; k < levels; ++k) xml += "<array>";
  for (std::size_t k = 0; k < levels; ++k) xml += "</array>";
  xml += "</plist>\n";
  return xml;
}

std::string nestedBinaryPropertyList(std::size_t levels) {
  // Object k is an array holding object k + 1; the last one is empty. References and
  // offsets are four bytes wide.
  std::string out = "bplist00";
  std::string table;
  for (std::size_t k = 0; k < levels; ++k) {
    // The offset is noted before the object is written. With two levels, object 0 starts at 8 and
    // takes five bytes, object 1 starts at 13, and the table follows at 14.
    appendBigEndian(table, out.size(), 4);
    if (k + 1 < levels) {
      out.push_back(static_cast<char>(0xA1));
      appendBigEndian(out, k + 1, 4);
    } else {
      out.push_back(static_cast<char>(0xA0));
    }
  }
  const std::size_t tableOffset = out.size();
  out += table;
  // These six bytes, the two sizes and the three 8-byte numbers form the 32-byte trailer from
  // which a reader finds the table and the root.
  out.append(6, '\0');
  out.push_back(4);  // offset size
  out.push_back(4);  // reference size
  appendBigEndian(out, levels, 8);
  appendBigEndian(out, 0, 8);  // the root
  appendBigEndian(out, tableOffset, 8);
  return out;
}

bool makeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

ScopedPermissionChecks::ScopedPermissionChecks() {
  __user_cap_data_struct data[2]{};
  if (!capabilities(data, false)) {
    whyNot_ = "cannot read this thread's capabilities";
    return;
  }
  savedEffective_[0] = data[0].effective;
  savedEffective_[1] = data[1].effective;
  bool held = false;
  for (const unsigned cap : kOverrides) {
    if ((data[cap / 32].effective & (1u << (cap % 32))) != 0) held = true;
    // Capability 1 is mask 2 in word 0. Just the effective set is lowered; the permitted set
    // stays, which is what lets the destructor raise the bits again.
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  // The thread held none of these, so permission bits bind already and there is nothing to
  // restore.
  if (!held) {
    active_ = true;
    return;
  }
  if (!capabilities(data, true)) {
    whyNot_ = "running with the capability to override file permissions, and cannot drop it";
    return;
  }
  changed_ = true;
  active_ = true;
}

ScopedPermissionChecks::~ScopedPermissionChecks() {
  if (!changed_) return;
  __user_cap_data_struct data[2]{};
  // Reads the current sets again so that writing back the saved effective words leaves the
  // permitted and inheritable ones as they are now.
  if (!capabilities(data, false)) return;
  data[0].effective = savedEffective_[0];
  data[1].effective = savedEffective_[1];
  capabilities(data, true);
}

}  // namespace trakelle
