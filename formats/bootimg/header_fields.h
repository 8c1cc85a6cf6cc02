#pragma once
// A header's numbers as a table: where each lives in the parsed header and in the on-disk
// struct, the first header version that has it, and its bootimg.txt line. One table decodes,
// encodes and describes a layout.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "formats/bootimg/key_values.h"
#include "formats/io/le.h"

namespace brelvane::bootimg {

enum class Shown { No, Decimal, Hex };  // No: a part size or a value described on its own

template <typename H, typename R>
struct NumberField {
  uint32_t H::*value32 = nullptr;
  le32 R::*raw32 = nullptr;
  uint64_t H::*value64 = nullptr;
  le64 R::*raw64 = nullptr;
  uint32_t since = 0;
  const char* key = nullptr;
  Shown shown = Shown::No;

  uint64_t get(const H& h) const { return value32 ? h.*value32 : h.*value64; }
};

template <typename H, typename R>
constexpr NumberField<H, R> field(uint32_t H::*value, le32 R::*raw, uint32_t since = 0,
                                  const char* key = nullptr, Shown shown = Shown::No) {
  return {value, raw, nullptr, nullptr, since, key, shown};
}
template <typename H, typename R>
constexpr NumberField<H, R> field(uint64_t H::*value, le64 R::*raw, uint32_t since = 0,
                                  const char* key = nullptr, Shown shown = Shown::No) {
  return {nullptr, nullptr, value, raw, since, key, shown};
}

template <typename H, typename R>
using FieldTable = std::span<const NumberField<H, R>>;

// The fields that `h.version` has, from `raw` into `h`.
template <typename H, typename R>
void decodeNumbers(FieldTable<H, R> table, const R& raw, H& h) {
  for (const auto& f : table) {
    if (h.version < f.since) continue;
    if (f.value32)
      h.*f.value32 = raw.*f.raw32;
    else
      h.*f.value64 = raw.*f.raw64;
  }
}

// The fields that `h.version` has, from `h` into `raw`.
template <typename H, typename R>
void encodeNumbers(FieldTable<H, R> table, const H& h, R& raw) {
  for (const auto& f : table) {
    if (h.version < f.since) continue;
    if (f.value32)
      raw.*f.raw32 = h.*f.value32;
    else
      raw.*f.raw64 = h.*f.value64;
  }
}

// The shown fields that `h.version` has, one "key = value" line each.
template <typename H, typename R>
void describeNumbers(FieldTable<H, R> table, const H& h, std::ostream& o) {
  for (const auto& f : table) {
    if (f.shown == Shown::No || h.version < f.since) continue;
    o << f.key << " = " << (f.shown == Shown::Hex ? hex32(f.get(h)) : std::to_string(f.get(h))) << "\n";
  }
}

// The shown fields that `h.version` has, taken from `kv`, each within its width.
template <typename H, typename R>
void takeNumbers(FieldTable<H, R> table, KeyValues& kv, H& h) {
  for (const auto& f : table) {
    if (f.shown == Shown::No || h.version < f.since) continue;
    if (f.value32)
      h.*f.value32 = static_cast<uint32_t>(kv.number(f.key, UINT32_MAX));
    else
      h.*f.value64 = kv.number(f.key, UINT64_MAX);
  }
}

}  // namespace brelvane::bootimg
