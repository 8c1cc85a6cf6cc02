#pragma once
// A header's numbers as a table: where each lives in the parsed header and in the on-disk
// struct, and the first header version that has it. One table decodes and encodes a layout.
#include <cstddef>
#include <cstdint>

#include "formats/io/le.h"

namespace brelvane::bootimg {

template <typename H, typename R>
struct NumberField {
  uint32_t H::*value32 = nullptr;
  le32 R::*raw32 = nullptr;
  uint64_t H::*value64 = nullptr;
  le64 R::*raw64 = nullptr;
  uint32_t since = 0;
};

template <typename H, typename R>
constexpr NumberField<H, R> field(uint32_t H::*value, le32 R::*raw, uint32_t since = 0) {
  return {value, raw, nullptr, nullptr, since};
}
template <typename H, typename R>
constexpr NumberField<H, R> field(uint64_t H::*value, le64 R::*raw, uint32_t since = 0) {
  return {nullptr, nullptr, value, raw, since};
}

// The fields that `h.version` has, from `raw` into `h`.
template <typename H, typename R, size_t N>
void decodeNumbers(const NumberField<H, R> (&table)[N], const R& raw, H& h) {
  for (const auto& f : table) {
    if (h.version < f.since) continue;
    if (f.value32)
      h.*f.value32 = raw.*f.raw32;
    else
      h.*f.value64 = raw.*f.raw64;
  }
}

// The fields that `h.version` has, from `h` into `raw`.
template <typename H, typename R, size_t N>
void encodeNumbers(const NumberField<H, R> (&table)[N], const H& h, R& raw) {
  for (const auto& f : table) {
    if (h.version < f.since) continue;
    if (f.value32)
      raw.*f.raw32 = h.*f.value32;
    else
      raw.*f.raw64 = h.*f.value64;
  }
}

}  // namespace brelvane::bootimg
