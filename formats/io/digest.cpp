/*
 * Feeds bytes to one OpenSSL context per Digest: the constructor starts it, update() adds to it
 * and finish() ends it.
 */
#include "formats/io/digest.h"

#include <openssl/evp.h>

#include "formats/io/error.h"

namespace brelvane {

struct Digest::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Digest::Digest(Kind kind) : ctx_(std::make_unique<Context>()) {
  const EVP_MD* type = kind == Kind::Sha1 ? EVP_sha1() : kind == Kind::Sha256 ? EVP_sha256() : EVP_sha512();
  // A failed allocation is caught here, since update() and finish() use the context without a
  // check.
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, type, nullptr) != 1)
    fail("OpenSSL", std::string("cannot start ") + EVP_MD_get0_name(type));
}

// Defined here because unique_ptr can delete Context only where the type is complete.
Digest::~Digest() = default;

void Digest::update(const void* p, size_t n) { EVP_DigestUpdate(ctx_->md, p, n); }

std::vector<uint8_t> Digest::finish() {
  // Sized for the longest digest, then cut to the length OpenSSL reports, 32 bytes for SHA-256.
  std::vector<uint8_t> md(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, md.data(), &len);
  md.resize(len);
  return md;
}

std::string Digest::finishHex() {
  std::vector<uint8_t> md = finish();
  return hexBytes(md.data(), md.size());
}

std::string hexBytes(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

std::string sha256Hex(const std::string& bytes) {
  Digest d(Digest::Kind::Sha256);
  d.update(bytes.data(), bytes.size());
  return d.finishHex();
}

}  // namespace brelvane
