#pragma once
// The "key = value" text of an image description: lines read once, then each key taken
// by its reader; keys nobody took are an error.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "formats/io/digest.h"

namespace brelvane::bootimg {

class KeyValues {
 public:
  KeyValues(std::string source, const std::string& text);  // throws on a malformed line
  bool has(const std::string& key) const { return values_.count(key) != 0; }
  std::string take(const std::string& key);  // throws when missing
  std::optional<std::string> takeOptional(const std::string& key);
  uint64_t number(const std::string& key, uint64_t max);
  std::string text(const std::string& key);                  // with \xNN escapes undone
  void hex(const std::string& key, uint8_t* out, size_t n);  // exactly 2*n hex digits
  // Throws naming the first key nobody took, `what` telling what the text describes.
  void finish(const std::string& what) const;
  [[noreturn]] void fail(const std::string& what) const;

 private:
  std::string source_;
  std::map<std::string, std::string> values_;
};

// Text values: printable ASCII as is, everything else (and edge blanks) as \xNN.
std::string escapeText(const std::string& s);
bool unescapeText(const std::string& s, std::string& out);

bool parseHex(const std::string& s, size_t n, uint8_t* out);
std::string hex32(uint64_t v);  // 0x%08x, wider when needed

}  // namespace brelvane::bootimg
