/*
 * Splits a text of "key = value" lines into a map and hands the values out as text, numbers or
 * bytes. Each take removes its key, so once the caller has taken all it knows, finish can report
 * whatever is left as unknown. The escape functions keep texts with control characters or outer
 * blanks intact on one line.
 */
#include "formats/bootimg/key_values.h"

#include <cstdio>
#include <sstream>

#include "formats/io/error.h"

namespace brelvane::bootimg {

namespace {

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
    // Base 0 goes by the prefix: "0x10" is 16, "16" is 16 and "010" is octal 8.
    out = std::stoull(s, &used, 0);
  } catch (...) {
    return false;
  }
  // Comparing `used` with the length refuses trailing characters: of "12k" only 2 of 3 are read.
  return used == s.size() && s[0] != '-' && out <= max;
}

}  // namespace

KeyValues::KeyValues(std::string source, const std::string& text) : source_(std::move(source)) {
  std::istringstream in(text);
  std::string line;
  size_t lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    // A '#' starts a comment only as the first non-blank character; within a value it is kept.
    if (first == std::string::npos || line[first] == '#') continue;
    // The first '=' splits the line, so a value such as "a=b c=d" keeps its own.
    size_t eq = line.find('=');
    if (eq == std::string::npos) fail("line " + std::to_string(lineNo) + ": expected \"key = value\"");
    std::string key = line.substr(first, eq - first);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string value = line.substr(eq + 1);
    // Drops just the one blank that belongs to " = "; further blanks are part of the value.
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (values_.count(key)) fail("line " + std::to_string(lineNo) + ": " + key + " given twice");
    values_[key] = value;
  }
}

void KeyValues::fail(const std::string& what) const { brelvane::fail(source_, what); }

// Erasing the key also means that a second take of it finds nothing.
std::optional<std::string> KeyValues::takeOptional(const std::string& key) {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  std::string v = it->second;
  values_.erase(it);
  return v;
}

std::string KeyValues::take(const std::string& key) {
  auto v = takeOptional(key);
  if (!v) fail("missing " + key);
  return *v;
}

uint64_t KeyValues::number(const std::string& key, uint64_t max) {
  std::string v = take(key);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  uint64_t n;
  if (!parseNumber(v, max, n)) fail(key + ": \"" + v + "\" is not a number up to " + std::to_string(max));
  return n;
}

std::string KeyValues::text(const std::string& key) {
  std::string out;
  if (!unescapeText(take(key), out)) fail(key + ": bad \\x escape");
  return out;
}

void KeyValues::hex(const std::string& key, uint8_t* out, size_t n) {
  if (!parseHex(take(key), n, out)) fail(key + " must be " + std::to_string(2 * n) + " hexadecimal digits");
}

// Call it after every expected key has been taken, or a valid one is reported as unknown.
void KeyValues::finish(const std::string& what) const {
  if (!values_.empty()) fail("unknown key \"" + values_.begin()->first + "\" for " + what);
}

bool parseHex(const std::string& s, size_t n, uint8_t* out) {
  // The length check keeps the indexes below in range. On a bad digit, `out` may already be partly
  // filled.
  if (s.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    int hi = hexDigit(s[2 * i]), lo = hexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

std::string hex32(uint64_t v) {
  char b[32];
  // Pads to 8 digits, so 4096 gives 0x00001000; larger 64-bit values grow to as many as 16.
  std::snprintf(b, sizeof b, "0x%08llx", static_cast<unsigned long long>(v));
  return b;
}

std::string escapeText(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A blank at either end becomes \x20, since the parser would drop a leading one and an editor
    // might strip a trailing one.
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
    // An escape takes four characters, and i + 3 is the index of its last digit.
    if (i + 3 >= s.size() || s[i + 1] != 'x') return false;
    int hi = hexDigit(s[i + 2]), lo = hexDigit(s[i + 3]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    // The loop's own ++i steps over the fourth character.
    i += 3;
  }
  return true;
}

}  // namespace brelvane::bootimg
