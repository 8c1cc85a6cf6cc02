#pragma once
// RSA keys for AVB through OpenSSL: a private key from a PEM file for signing, and the
// public key AVB embeds (its own layout) for checking a signature.
#include <memory>
#include <string>

#include "formats/avb/algorithm.h"

namespace brelvane::avb {

class SigningKey {
 public:
  // The RSA private key in the PEM file PATH. Refuses (FormatError naming PATH) anything
  // else, and RSA keys AVB cannot use: sizes other than 2048, 4096 and 8192 bits, or a
  // public exponent other than 65537.
  static SigningKey load(const std::string& path);
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) = delete;
  uint32_t bits() const { return bits_; }
  // The public key in AVB's layout (key size, n0inv, modulus, R^2 mod n).
  std::string publicKeyBlob() const;
  // The PKCS#1 v1.5 signature of DATA with ALG's hash.
  std::string sign(const Algorithm& alg, const std::string& data) const;

 private:
  struct Pkey;
  SigningKey(std::unique_ptr<Pkey> key, uint32_t bits, std::string path);
  std::unique_ptr<Pkey> key_;
  uint32_t bits_;
  std::string path_;
};

// Whether SIGNATURE is ALG's PKCS#1 v1.5 signature of DATA by the AVB public key BLOB. A blob
// that is no AVB public key of ALG's size answers false, with the reason in WHY.
bool verifySignature(const std::string& blob, const Algorithm& alg, const std::string& data,
                     const std::string& signature, std::string& why);

}  // namespace brelvane::avb
