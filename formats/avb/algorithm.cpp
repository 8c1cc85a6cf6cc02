/*
 * Finds AVB signing algorithms in one fixed table, by number or by key size and hash.
 */
#include "formats/avb/algorithm.h"

namespace brelvane::avb {

namespace {

constexpr Algorithm kAlgorithms[] = {
    {0, "NONE", Digest::Kind::Sha256, 0, 0},
    {1, "SHA256_RSA2048", Digest::Kind::Sha256, 32, 2048},
    {2, "SHA256_RSA4096", Digest::Kind::Sha256, 32, 4096},
    {3, "SHA256_RSA8192", Digest::Kind::Sha256, 32, 8192},
    {4, "SHA512_RSA2048", Digest::Kind::Sha512, 64, 2048},
    {5, "SHA512_RSA4096", Digest::Kind::Sha512, 64, 4096},
    {6, "SHA512_RSA8192", Digest::Kind::Sha512, 64, 8192},
};

}  // namespace

std::optional<Algorithm> algorithmById(uint32_t id) {
  for (const Algorithm& a : kAlgorithms)
    if (a.id == id) return a;
  return std::nullopt;
}

// Without the test for a zero keyBits, (0, false) would match the unsigned NONE row, which also
// has size 0 and SHA-256. For example, (4096, true) gives number 5.
std::optional<Algorithm> algorithmFor(uint32_t keyBits, bool sha512) {
  for (const Algorithm& a : kAlgorithms)
    if (a.keyBits == keyBits && keyBits && (a.hash == Digest::Kind::Sha512) == sha512) return a;
  return std::nullopt;
}

}  // namespace brelvane::avb
