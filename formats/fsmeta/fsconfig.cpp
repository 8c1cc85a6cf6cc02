/*
 * Supplies owner, mode and capabilities for a path from two sources: fixed tables scanned by
 * androidDefault(), and a parsed fs_config file searched by FsConfigFile::find(). Both strip
 * leading slashes first, so "/system/bin/sh" and "system/bin/sh" name the same entry. The tables
 * are read top down and the first matching row wins, which makes row order significant; the file's
 * entries are matched by exact path. A capability mask from either source can be turned into xattr
 * bytes by capabilityXattr().
 */
#include "formats/fsmeta/fsconfig.h"

#include <cstring>
#include <span>
#include <sstream>

#include "formats/io/error.h"
#include "formats/io/open.h"

namespace brelvane::fsmeta {

namespace {

constexpr uint64_t kMaxFileBytes = 16ull << 20;  // real ones are well under 1 MiB

// Android user and group ids (system/core's android_filesystem_config.h).
constexpr uint32_t kRoot = 0, kSystem = 1000, kRadio = 1001, kAudio = 1005, kDhcp = 1014, kMediaRw = 1023,
                   kShell = 2000, kCache = 2001, kMisc = 9998;
// Bits 6 and 7 are the Linux numbers of CAP_SETGID and CAP_SETUID; together they make the mask
// 0xC0.
constexpr uint64_t kCapSetgid = 1ull << 6, kCapSetuid = 1ull << 7;

struct Rule {
  uint32_t mode, uid, gid;
  uint64_t caps;
  const char* path;  // a trailing '*' matches any rest; nullptr is the catch-all
};

// No row here has a '*', so a row covers one directory and not its children: "system/bin" is
// root:shell, while "system/bin/x" falls to the last row and is root:root.
const Rule kDirRules[] = {
    {00770, kSystem, kCache, 0, "cache"},
    {00771, kSystem, kSystem, 0, "data/app"},
    {00771, kSystem, kSystem, 0, "data/app-private"},
    {00771, kSystem, kSystem, 0, "data/dalvik-cache"},
    {00771, kSystem, kSystem, 0, "data/data"},
    {00771, kShell, kShell, 0, "data/local/tmp"},
    {00771, kShell, kShell, 0, "data/local"},
    {01771, kSystem, kMisc, 0, "data/misc"},
    {00770, kDhcp, kDhcp, 0, "data/misc/dhcp"},
    {00775, kMediaRw, kMediaRw, 0, "data/media"},
    {00771, kSystem, kSystem, 0, "data"},
    {00750, kRoot, kShell, 0, "sbin"},
    {00755, kRoot, kShell, 0, "system/bin"},
    {00755, kRoot, kShell, 0, "system/vendor"},
    {00755, kRoot, kShell, 0, "system/xbin"},
    {00755, kRoot, kRoot, 0, "system/etc/ppp"},
    {00755, kRoot, kShell, 0, "system_ext/bin"},
    {00755, kRoot, kShell, 0, "vendor/bin"},
    {00755, kRoot, kShell, 0, "vendor"},
    {00755, kRoot, kRoot, 0, nullptr},
};

const Rule kFileRules[] = {
    {00440, kRoot, kShell, 0, "system/etc/init.goldfish.rc"},
    {00550, kRoot, kShell, 0, "system/etc/init.goldfish.sh"},
    {00550, kRoot, kShell, 0, "system/etc/init.ril"},
    {00550, kDhcp, kShell, 0, "system/etc/dhcpcd/dhcpcd-run-hooks"},
    {00444, kRadio, kAudio, 0, "system/etc/AudioPara4.csv"},
    {00555, kRoot, kRoot, 0, "system/etc/ppp/*"},
    {00555, kRoot, kRoot, 0, "system/etc/rc.*"},
    {00644, kSystem, kSystem, 0, "data/app/*"},
    {00644, kMediaRw, kMediaRw, 0, "data/media/*"},
    {00644, kSystem, kSystem, 0, "data/app-private/*"},
    {00750, kRoot, kShell, kCapSetuid | kCapSetgid, "system/bin/run-as"},
    {00750, kRoot, kShell, 0, "system/bin/uncrypt"},
    {00750, kRoot, kRoot, 0, "system/bin/install-recovery.sh"},
    {00755, kRoot, kShell, 0, "system/bin/*"},
    {00755, kRoot, kRoot, 0, "system/lib/valgrind/*"},
    {00755, kRoot, kRoot, 0, "system/lib64/valgrind/*"},
    {00755, kRoot, kShell, 0, "system/xbin/*"},
    {00755, kRoot, kShell, 0, "system/vendor/bin/*"},
    {00755, kRoot, kShell, 0, "system/vendor/xbin/*"},
    {00755, kRoot, kShell, 0, "system_ext/bin/*"},
    {00755, kRoot, kShell, 0, "vendor/bin/*"},
    {00755, kRoot, kShell, 0, "vendor/xbin/*"},
    {00750, kRoot, kShell, 0, "sbin/fs_mgr"},
    {00750, kRoot, kShell, 0, "sbin/*"},
    {00755, kRoot, kRoot, 0, "bin/*"},
    {00750, kRoot, kShell, 0, "init*"},
    {00640, kRoot, kShell, 0, "fstab.*"},
    {00644, kRoot, kRoot, 0, nullptr},
};

bool matches(const char* rule, const std::string& path) {
  size_t len = std::strlen(rule);
  if (len > 0 && rule[len - 1] == '*') return path.compare(0, len - 1, rule, len - 1) == 0;
  return path == rule;
}

std::string trimSlashes(std::string p) {
  // Only leading slashes go. A path made of slashes alone becomes the empty string, the key for
  // the root.
  size_t b = p.find_first_not_of('/');
  return b == std::string::npos ? std::string() : p.substr(b);
}

bool parseNumber(const std::string& s, int base, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  try {
    size_t used = 0;
    unsigned long long v = std::stoull(s, &used, base);
    // stoull stops at the first bad character and accepts signs, wrapping "-1" to a huge value, so
    // full use of the text and the first character are checked here. The result is written to
    // `out` only on success.
    if (used != s.size() || v > max || s[0] == '-' || s[0] == '+') return false;
    out = v;
    return true;
  } catch (...) {
    // stoull throws on text without digits and on overflow; both become a plain refusal, so the
    // caller can name the line.
    return false;
  }
}

}  // namespace

Ownership androidDefault(const std::string& path, bool isDirectory) {
  std::string p = trimSlashes(path);
  // The tables differ in length, so both are turned into spans to give the conditional one type.
  for (const Rule& r : isDirectory ? std::span<const Rule>(kDirRules) : std::span<const Rule>(kFileRules))
    if (!r.path || matches(r.path, p)) return {r.uid, r.gid, r.mode, r.caps};
  return {};  // unreachable: both tables end in a catch-all
}

FsConfigFile FsConfigFile::load(const std::string& file) {
  return parse(file, readSmallFile(file, "fs_config file", kMaxFileBytes));
}

FsConfigFile FsConfigFile::parse(const std::string& file, const std::string& text) {
  FsConfigFile cfg;
  std::istringstream lines(text);
  std::string line;
  int lineNo = 0;
  while (std::getline(lines, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string path, uid, gid, mode, extra;
    if (!(words >> path) || path[0] == '#') continue;
    auto bad = [&](const std::string& what) { fail(file, "line " + std::to_string(lineNo) + ": " + what); };
    if (!(words >> uid >> gid >> mode)) bad("expected \"path uid gid mode\"");
    Ownership o;
    uint64_t v;
    if (!parseNumber(uid, 10, 0xFFFFFFFFu, v)) bad("bad uid \"" + uid + "\"");
    o.uid = static_cast<uint32_t>(v);
    if (!parseNumber(gid, 10, 0xFFFFFFFFu, v)) bad("bad gid \"" + gid + "\"");
    o.gid = static_cast<uint32_t>(v);
    // Read as octal with or without a leading zero: "0755" and "755" both give 493.
    if (!parseNumber(mode, 8, 07777, v)) bad("bad mode \"" + mode + "\" (octal, at most 07777)");
    o.mode = static_cast<uint32_t>(v);
    // Fields after the mode are optional, and when capabilities= is repeated the last one stands.
    while (words >> extra) {
      const std::string key = "capabilities=";
      if (extra.compare(0, key.size(), key) != 0) bad("unknown field \"" + extra + "\"");
      std::string num = extra.substr(key.size());
      int base = 10;
      // Without the prefix the number is decimal: "0xC0" and "192" give the same mask. A bare "0x"
      // stays in base 10 and is refused at the 'x'.
      if (num.size() > 2 && num[0] == '0' && (num[1] == 'x' || num[1] == 'X')) {
        num = num.substr(2);
        base = 16;
      }
      if (!parseNumber(num, base, ~0ull, o.capabilities)) bad("bad capabilities \"" + extra + "\"");
    }
    // A later line for the same path replaces the earlier one, with or without a leading slash.
    cfg.entries_[trimSlashes(path)] = o;
  }
  return cfg;
}

// No wildcards or parent folders are tried; nullopt tells the caller that the file says nothing
// about this path.
std::optional<Ownership> FsConfigFile::find(const std::string& path) const {
  auto it = entries_.find(trimSlashes(path));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::string capabilityXattr(uint64_t caps) {
  if (caps == 0) return {};
  // struct vfs_cap_data, revision 2 with the effective flag, as Android writes it.
  uint32_t words[5] = {0x02000000u | 0x1u, static_cast<uint32_t>(caps), 0, static_cast<uint32_t>(caps >> 32),
                       0};
  std::string out(20, '\0');
  // Shifting out the low byte first gives little-endian output on any host. For mask 0xC0 the
  // value is 01 00 00 02 C0 and then fifteen zero bytes; a capability above bit 31 lands in the
  // fourth word.
  for (int i = 0; i < 5; ++i)
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((words[i] >> (8 * b)) & 0xFF);
  return out;
}

}  // namespace brelvane::fsmeta
