#pragma once
// The signing algorithms a vbmeta header names by number.
#include <cstdint>
#include <optional>
#include <string>

#include "formats/io/digest.h"

namespace brelvane::avb {

struct Algorithm {
  uint32_t id;
  const char* name;
  Digest::Kind hash;
  uint32_t hashSize;  // bytes
  uint32_t keyBits;   // 0: unsigned
};

// The algorithm numbered `id`, or nothing when AVB has no such number.
std::optional<Algorithm> algorithmById(uint32_t id);
// The algorithm for a key of `keyBits` with the hash of `sha512` or SHA-256; nothing when AVB
// signs with no such key size.
std::optional<Algorithm> algorithmFor(uint32_t keyBits, bool sha512);

}  // namespace brelvane::avb
