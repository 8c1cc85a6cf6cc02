#pragma once
// A header's numbers as a table: where each lives in the parsed header and in the on-disk
// struct, the first header version that has it, and its bootimg.txt line. One table decodes,
// encodes and describes a layout.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>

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

// Calls visit(field, header member, raw member) for each field that `version` has.
template <typename H, typename R, typename Visit>
void visitNumbers(FieldTable<H, R> table, uint32_t version, Visit&& visit) {
  for (const auto& f : table) {
    if (version < f.since) continue;
    if (f.value32)
      visit(f, f.value32, f.raw32);
    else
      visit(f, f.value64, f.raw64);
  }
}

template <typename H, typename R>
void decodeNumbers(FieldTable<H, R> table, const R& raw, H& h) {
  visitNumbers(table, h.version, [&](const auto&, auto value, auto stored) { h.*value = raw.*stored; });
}

template <typename H, typename R>
void encodeNumbers(FieldTable<H, R> table, const H& h, R& raw) {
  visitNumbers(table, h.version, [&](const auto&, auto value, auto stored) { raw.*stored = h.*value; });
}

// The shown fields, one "key = value" line each.
template <typename H, typename R>
void describeNumbers(FieldTable<H, R> table, const H& h, std::ostream& o) {
  visitNumbers(table, h.version, [&](const auto& f, auto value, auto) {
    if (f.shown != Shown::No)
      o << f.key << " = " << (f.shown == Shown::Hex ? hex32(h.*value) : std::to_string(h.*value)) << "\n";
  });
}

// The shown fields, taken from `kv`, each within its width.
template <typename H, typename R>
void takeNumbers(FieldTable<H, R> table, KeyValues& kv, H& h) {
  visitNumbers(table, h.version, [&](const auto& f, auto value, auto) {
    using T = std::remove_reference_t<decltype(h.*value)>;
    if (f.shown != Shown::No) h.*value = static_cast<T>(kv.number(f.key, std::numeric_limits<T>::max()));
  });
}

}  // namespace brelvane::bootimg
