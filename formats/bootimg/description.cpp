#include "formats/bootimg/description.h"

#include <cstdio>
#include <map>
#include <optional>
#include <sstream>

#include "formats/io/error.h"

namespace brelvane::bootimg {

namespace {

std::string hex32(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%08llx", static_cast<unsigned long long>(v));
  return b;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseNumber(const std::string& s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  size_t used = 0;
  try {
    out = std::stoull(s, &used, 0);
  } catch (...) {
    return false;
  }
  return used == s.size() && s[0] != '-' && out <= max;
}

// Exactly 2*n hex digits into `out`.
bool parseHex(const std::string& s, size_t n, uint8_t* out) {
  if (s.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    int hi = hexDigit(s[2 * i]), lo = hexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

const char* const kDigestedParts[6] = {"kernel", "ramdisk", "second", "recovery_dtbo", "dtb", "boot_signature"};

std::string hexBytes(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string escapeText(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool edgeBlank = c == ' ' && (i == 0 || i + 1 == s.size());
    if (c < 0x20 || c >= 0x7f || c == '\\' || edgeBlank) {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool unescapeText(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 3 >= s.size() || s[i + 1] != 'x') return false;
    int hi = hexDigit(s[i + 2]), lo = hexDigit(s[i + 3]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 3;
  }
  return true;
}

std::string osVersionText(uint32_t field) {
  uint32_t v = field >> 11;
  return std::to_string(v >> 14) + "." + std::to_string((v >> 7) & 0x7f) + "." + std::to_string(v & 0x7f);
}

std::string patchLevelText(uint32_t field) {
  uint32_t p = field & 0x7ff;
  char b[16];
  std::snprintf(b, sizeof b, "%04u-%02u", 2000 + (p >> 4), p & 0xf);
  return b;
}

bool encodeOsVersion(const std::string& version, const std::string& patch, uint32_t& field) {
  unsigned a, b, c, y, m;
  char tail;
  if (std::sscanf(version.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3) return false;
  if (std::sscanf(patch.c_str(), "%u-%u%c", &y, &m, &tail) != 2) return false;
  if (a > 127 || b > 127 || c > 127 || y < 2000 || y > 2127 || m > 15) return false;
  field = ((a << 14 | b << 7 | c) << 11) | ((y - 2000) << 4 | m);
  return true;
}

std::string formatDescription(const Description& d) {
  const Header& h = d.header;
  std::ostringstream o;
  o << "# Android boot image description, read back by bootimg.exe --repack-bootimg.\n"
    << "# Edit the values; part sizes come from the part files. Addresses are absolute\n"
    << "# load addresses (base + offset). Text uses \\xNN for bytes that are not plain ASCII.\n"
    << "header_version = " << h.version << "\n"
    << "page_size = " << h.pageSize << "\n";
  if (h.version <= 2) {
    o << "kernel_addr = " << hex32(h.kernelAddr) << "\n"
      << "ramdisk_addr = " << hex32(h.ramdiskAddr) << "\n"
      << "second_addr = " << hex32(h.secondAddr) << "\n"
      << "tags_addr = " << hex32(h.tagsAddr) << "\n";
    if (h.version == 2) o << "dtb_addr = " << hex32(h.dtbAddr) << "\n";
  }
  if (h.version == 1 || h.version == 2) o << "recovery_dtbo_offset = " << hex32(h.recoveryDtboOffset) << "\n";
  if (h.version >= 1) o << "header_size = " << h.headerSize << "\n";
  o << "os_version = " << osVersionText(h.osVersion) << "\n"
    << "os_patch_level = " << patchLevelText(h.osVersion) << "\n";
  if (h.version <= 2) o << "board = " << escapeText(h.board) << "\n";
  o << "cmdline = " << escapeText(h.cmdline) << "\n";
  if (h.version <= 2) {
    o << "extra_cmdline = " << escapeText(h.extraCmdline) << "\n"
      << "id_type = " << d.idType << "\n"
      << "id = " << hexBytes(h.id.data(), h.id.size()) << "\n";
  }
  if (h.version >= 3) o << "reserved = " << hexBytes(h.reserved.data(), h.reserved.size()) << "\n";
  o << "ramdisk_compression = " << d.ramdiskCompression << "\n";
  if (!d.bodySha256.empty()) o << "body_sha256 = " << d.bodySha256 << "\n";
  for (const char* name : kDigestedParts)
    if (auto it = d.partSha256.find(name); it != d.partSha256.end()) o << name << "_sha256 = " << it->second << "\n";
  return o.str();
}

Description parseDescription(const std::string& source, const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  size_t lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) fail(source, "line " + std::to_string(lineNo) + ": expected \"key = value\"");
    std::string key = line.substr(first, eq - first);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string value = line.substr(eq + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (kv.count(key)) fail(source, "line " + std::to_string(lineNo) + ": " + key + " given twice");
    kv[key] = value;
  }
  auto take = [&](const std::string& key, bool required) -> std::optional<std::string> {
    auto it = kv.find(key);
    if (it == kv.end()) {
      if (required) fail(source, "missing " + key);
      return std::nullopt;
    }
    std::string v = it->second;
    kv.erase(it);
    return v;
  };
  auto number = [&](const std::string& key, uint64_t max) -> uint64_t {
    std::string v = *take(key, true);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    uint64_t n;
    if (!parseNumber(v, max, n)) fail(source, key + ": \"" + v + "\" is not a number up to " + std::to_string(max));
    return n;
  };
  auto textValue = [&](const std::string& key) {
    std::string out;
    if (!unescapeText(*take(key, true), out)) fail(source, key + ": bad \\x escape");
    return out;
  };

  Description d;
  Header& h = d.header;
  h.version = static_cast<uint32_t>(number("header_version", kMaxHeaderVersion));
  h.pageSize = static_cast<uint32_t>(number("page_size", kMaxPageSize));
  if (h.version >= 3 && h.pageSize != kV3PageSize)
    fail(source, "page_size must be 4096 for header version " + std::to_string(h.version));
  if (h.pageSize < kMinPageSize || (h.pageSize & (h.pageSize - 1)) != 0)
    fail(source, "page_size " + std::to_string(h.pageSize) + " is not a power of two from 2048");
  if (h.version <= 2) {
    h.kernelAddr = static_cast<uint32_t>(number("kernel_addr", 0xffffffff));
    h.ramdiskAddr = static_cast<uint32_t>(number("ramdisk_addr", 0xffffffff));
    h.secondAddr = static_cast<uint32_t>(number("second_addr", 0xffffffff));
    h.tagsAddr = static_cast<uint32_t>(number("tags_addr", 0xffffffff));
    if (h.version == 2) h.dtbAddr = number("dtb_addr", UINT64_MAX);
  }
  if (h.version == 1 || h.version == 2) h.recoveryDtboOffset = number("recovery_dtbo_offset", UINT64_MAX);
  if (h.version >= 1) h.headerSize = static_cast<uint32_t>(number("header_size", 0xffffffff));
  std::string osv = *take("os_version", true), patch = *take("os_patch_level", true);
  if (!encodeOsVersion(osv, patch, h.osVersion))
    fail(source, "os_version \"" + osv + "\" / os_patch_level \"" + patch +
                     "\": expected A.B.C (each 0-127) and YYYY-MM (2000-2127, month 0-15)");
  if (h.version <= 2) {
    h.board = textValue("board");
    if (h.board.size() > 16) fail(source, "board is longer than 16 bytes");
  }
  h.cmdline = textValue("cmdline");
  if (h.version <= 2) {
    h.extraCmdline = textValue("extra_cmdline");
    if (h.cmdline.size() > 512 && h.extraCmdline.empty()) {  // spill over as mkbootimg does
      h.extraCmdline = h.cmdline.substr(512);
      h.cmdline.resize(512);
    }
    if (h.cmdline.size() > 512) fail(source, "cmdline is longer than 512 bytes");
    if (h.extraCmdline.size() > 1024) fail(source, "extra_cmdline is longer than 1024 bytes");
    d.idType = *take("id_type", true);
    if (d.idType != "sha1" && d.idType != "sha256" && d.idType != "fixed")
      fail(source, "id_type must be sha1, sha256 or fixed");
    if (!parseHex(*take("id", true), 32, h.id.data())) fail(source, "id must be 64 hexadecimal digits");
  } else {
    if (h.cmdline.size() > 1536) fail(source, "cmdline is longer than 1536 bytes");
    if (!parseHex(*take("reserved", true), 16, h.reserved.data()))
      fail(source, "reserved must be 32 hexadecimal digits");
  }
  d.ramdiskCompression = *take("ramdisk_compression", true);
  if (auto b = take("body_sha256", false)) d.bodySha256 = *b;
  for (const char* name : kDigestedParts) {
    auto v = take(std::string(name) + "_sha256", false);
    if (!v) continue;
    uint8_t md[32];
    if (!parseHex(*v, 32, md)) fail(source, std::string(name) + "_sha256 must be 64 hexadecimal digits");
    d.partSha256[name] = hexBytes(md, 32);
  }
  if (!kv.empty()) fail(source, "unknown key \"" + kv.begin()->first + "\" for header version " + std::to_string(h.version));
  return d;
}

}  // namespace brelvane::bootimg
