#pragma once
// Fixed-endian integer fields for on-disk structs. A field is a byte array that converts on
// access, so a struct of them has alignment 1 and can be copied over raw bytes on any host.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brelvane {

template <typename T>
struct Le {
  uint8_t b[sizeof(T)];
  T get() const {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | (static_cast<T>(b[i]) << (8 * i)));
    return v;
  }
  void set(T v) {
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  operator T() const { return get(); }
  Le& operator=(T v) {
    set(v);
    return *this;
  }
};
template <typename T>
struct Be {
  uint8_t b[sizeof(T)];
  T get() const {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | b[i]);
    return v;
  }
  void set(T v) {
    for (size_t i = 0; i < sizeof(T); ++i) b[sizeof(T) - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  }
  operator T() const { return get(); }
  Be& operator=(T v) {
    set(v);
    return *this;
  }
};
using le16 = Le<uint16_t>;
using le32 = Le<uint32_t>;
using le64 = Le<uint64_t>;
using be32 = Be<uint32_t>;
using be64 = Be<uint64_t>;

// A struct of such fields read from `p` (which need not be aligned).
template <typename T>
T loadAs(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint16_t loadLe16(const uint8_t* p) { return loadAs<le16>(p); }
inline uint32_t loadLe32(const uint8_t* p) { return loadAs<le32>(p); }
inline uint64_t loadLe64(const uint8_t* p) { return loadAs<le64>(p); }
// `v` written over the struct's bytes at `p`.
template <typename T>
void storeAs(uint8_t* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

inline void storeLe16(uint8_t* p, uint16_t v) { storeAs(p, le16{} = v); }
inline void storeLe32(uint8_t* p, uint32_t v) { storeAs(p, le32{} = v); }

}  // namespace brelvane
